// Object decoder: one 1536-sample frame with 15 objects, by participant count.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vellmix_core.h"

namespace {

// Times vell_renderer_process on one handle that is fed the same random frame in each iteration,
// so only state kept inside the handle can differ between calls. The benchmark argument sets the
// thread count before the first call.
void BM_DecoderFrame15Objects(benchmark::State& state) {
  vell_renderer* h = vell_renderer_create();
  vell_renderer_set_threads(h, static_cast<uint32_t>(state.range(0)));
  std::vector<float> pcm(5 * 1536), lfe(1536), out(16 * 1536);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (float& v : pcm) v = u(rng);
  for (float& v : lfe) v = u(rng);
  uint8_t bands[15], dpoints[15], slope[15], offsets[30] = {};
  // 15 objects x 2 dpoints x 5 channels x 23 bands, 3450 values; the counts written to dpoints and
  // bands below must stay within these extents.
  std::vector<double> matrix(15 * 2 * 5 * 23);
  for (double& m : matrix) m = u(rng);
  for (int o = 0; o < 15; ++o) {
    bands[o] = 23;
    dpoints[o] = 2;
    slope[o] = 0;
  }
  for (auto _ : state) {
    // 0x7FFF has bits 0 to 14 set, one for each of the 15 objects.
    int rc = vell_renderer_process(h, pcm.data(), lfe.data(), 0x7FFF, bands, dpoints, slope,
                                   offsets, matrix.data(), 1.0, 0.0625f, 1.0f, out.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  // Seconds of 48 kHz audio decoded per second of wall time.
  state.counters["realtime_factor"] =
      benchmark::Counter(frames * 1536.0 / 48000.0, benchmark::Counter::kIsRate);
  vell_renderer_destroy(h);
}

}  // namespace

BENCHMARK(BM_DecoderFrame15Objects)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
