// Speaker renderer: 15 moving objects on the 16-channel layout, one
// metadata event per 1536-sample frame with gain ramps.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vellmix_core.h"

namespace {

constexpr std::uint32_t kFrame = 1536;
constexpr int kObjects = 15;

// One event per frame: every object moves along its own circle, so gains
// change each frame and every event starts ramps.
struct Motion {
  std::uint32_t offsets[1] = {0};
  std::uint32_t durations[1] = {512};  // 16-block ramps
  std::uint16_t coords[3 * kObjects] = {};
  std::uint8_t regions[kObjects] = {};
  std::uint8_t flags[kObjects] = {};
  double gains[kObjects] = {};

  void at_frame(std::uint64_t frame) {
    for (int o = 0; o < kObjects; ++o) {
      const double a = 0.05 * static_cast<double>(frame) + 0.4 * o;
      coords[3 * o] = static_cast<std::uint16_t>(16383.5 + 16383.0 * std::cos(a));
      coords[3 * o + 1] = static_cast<std::uint16_t>(16383.5 + 16383.0 * std::sin(a));
      coords[3 * o + 2] = static_cast<std::uint16_t>(o % 3 == 0 ? 0 : 8000 * (o % 4));
      regions[o] = 0;
      flags[o] = 1;
      gains[o] = 0.5 + 0.03 * o;
    }
  }
};

void BM_SpeakerRender15Moving16Channels(benchmark::State& state) {
  vell_speaker_renderer* h = vell_speaker_renderer_create(0xE9F);
  std::vector<float> pcm(16 * kFrame);
  std::vector<double> out(16 * kFrame);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (float& v : pcm) v = u(rng);
  // Metadata for a cycle of frames, made ahead so only rendering is timed.
  std::vector<Motion> cycle(256);
  for (std::size_t f = 0; f < cycle.size(); ++f) cycle[f].at_frame(f);
  std::size_t frame = 0;
  for (auto _ : state) {
    const Motion& m = cycle[frame++ % cycle.size()];
    const int rc = vell_speaker_renderer_process(h, pcm.data(), kFrame, 1, m.offsets, m.durations,
                                                 m.coords, m.regions, m.flags, m.gains,
                                                 out.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  // Sample frames (16 input values each) rendered per second of wall time,
  // and seconds of 48 kHz audio per second.
  const double frames = static_cast<double>(state.iterations()) * kFrame;
  state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] =
      benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
  vell_speaker_renderer_destroy(h);
}

}  // namespace

BENCHMARK(BM_SpeakerRender15Moving16Channels)->UseRealTime();
