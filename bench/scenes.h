// Workloads shared by the Google Benchmark figures and bench/compare: each
// engine configured once, its input made ahead, so only render calls are
// timed. Costs do not depend on the coefficients, only on table sizes and
// on which objects are active.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/spherical_head.h"

namespace vell_bench {

// Wraps the library's four engines as self-contained workloads. A constructor creates the engine
// handle, configures it where the engine needs that, and fills the buffers; render() then passes
// those buffers to one process call and hands back its result, and the destructor frees the
// handle. Random data comes from generators with fixed seeds, so two scenes built with the same
// arguments hold equal inputs. If setup stops early or a handle is null, the constructor reports
// nothing and the failure shows as -1 from render().
inline std::vector<double> random_values(std::mt19937_64& rng, std::size_t n, double scale) {
  std::uniform_real_distribution<double> d(-scale, scale);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// SOFA renderer: 16 sources on a ring, reflections and late reverberation.
struct SofaScene {
  vell_sofa_binaural* h = nullptr;
  // Sized for the longest process call, 512 frames: 16 interleaved sources in, two ears out.
  std::vector<double> input = std::vector<double>(512 * 16);
  std::vector<double> output = std::vector<double>(512 * 2);
  std::uint32_t active_sources = 16;

  explicit SofaScene(std::uint32_t active = 16, double level = 0.5) : active_sources(active) {
    h = vell_sofa_binaural_create();
    vell::host::KernelSet ks;
    if (h == nullptr || !vell::host::build_kernel_set(&ks)) return;
    vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                         ks.entries.data(), ks.weights.data(), ks.entry_count,
                                         ks.synthesis_matrix.data(), ks.synthesis_window.data());
    // The field is computed at the band centres of this kernel set, and the same frequencies go to
    // configure_field below, so coefficients and hybrid bands line up index by index.
    const vell::host::SphericalHeadField field = vell::host::spherical_head(ks.band_frequencies);
    vell_sofa_binaural_configure_field(h, field.coefficients.data(), field.delays.data(),
                                       field.limits, ks.band_frequencies.data(), 1.0);
    const double size[3] = {5.0, 4.0, 3.0}, listener[3] = {2.5, 1.8, 1.2};
    const double walls[6] = {0.7, 0.7, 0.6, 0.6, 0.5, 0.8};
    const uint32_t lines[4] = {1601, 1867, 2053, 2251}, allpasses[2] = {225, 341};
    const double line_gains[4] = {0.82, 0.8, 0.78, 0.76}, allpass_gains[2] = {0.5, 0.5};
    vell_sofa_binaural_configure_room(h, size, listener, walls, lines, line_gains, 343.3, 0.3,
                                      0.22, allpasses, allpass_gains, 1, 1);
    // Sources come last because each successful configuration forgets them.
    place(0.0, 0);
    fill(level);
  }
  ~SofaScene() { vell_sofa_binaural_destroy(h); }
  // A copy would share h, and both destructors would free it.
  SofaScene(const SofaScene&) = delete;
  SofaScene& operator=(const SofaScene&) = delete;

  // Noise of the given peak level on the active sources, silence elsewhere.
  void fill(double level) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-level, level);
    for (std::size_t i = 0; i < input.size(); ++i) {
      // A value is drawn for silent sources too, so a source gets the same noise whatever the
      // active count. i % 16 is the source index: with 4 active, samples 0 to 3 of each frame
      // carry noise and 4 to 15 are zero.
      const double v = u(rng);
      input[i] = i % 16 < active_sources ? v : 0.0;
    }
  }

  // Spaces the sources 22.5 degrees apart and rotates the ring by turn radians; heights climb from
  // -0.4 to 0.35. Distance scale 1 makes a unit 2.19 m, so the radius of 1.5 is about 3.3 m. A
  // non-zero smooth crossfades to the new paths once output has started.
  void place(double turn, uint32_t smooth) {
    for (uint32_t j = 0; j < 16; ++j) {
      const double az = 2.0 * M_PI * j / 16.0 + turn;
      const double p[3] = {1.5 * std::sin(az), 1.5 * std::cos(az), 0.05 * j - 0.4};
      vell_sofa_binaural_set_source(h, j, p, 1, 0.5, j < active_sources ? 1 : 0, 0, smooth);
    }
  }

  // Returns a frame count, not a 0 status: after configuration 961 frames are withheld, so
  // 512-frame calls give 0, then 63, then 512. frames must be a multiple of 64 from 64 to 512.
  int render(std::uint32_t frames, bool silent = false) {
    return vell_sofa_binaural_process(h, silent ? nullptr : input.data(), frames, output.data(),
                                      1.0);
  }
};

// Binaural renderer: 16 objects through a room with 4 allpasses and 8 taps.
struct BinauralScene {
  vell_binaural_renderer* h = nullptr;
  std::vector<double> objects;
  std::vector<double> silence = std::vector<double>(16 * 512);
  std::vector<double> ear_weights;
  std::vector<double> sends;
  std::vector<double> out = std::vector<double>(2 * 512);

  explicit BinauralScene(int active = 16, double level = 0.5) {
    // One generator feeds the tables below in sequence, so adding or reordering a draw changes the
    // values of the later ones.
    std::mt19937_64 rng(7);
    h = vell_binaural_renderer_create();
    // The kernel set vellmix renders with.
    vell::host::KernelSet ks;
    if (h == nullptr || !vell::host::build_kernel_set(&ks)) return;
    vell_binaural_renderer_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                             ks.entries.data(), ks.weights.data(), ks.entry_count,
                                             ks.synthesis_matrix.data(),
                                             ks.synthesis_window.data());
    const std::uint32_t allpass_delays[4] = {3, 5, 7, 11};
    const double allpass_coefficients[4] = {0.6, -0.5, 0.4, -0.3};
    const std::uint32_t room_delays[4] = {17, 23, 29, 37};
    // Scaled Hadamard feedback: lossy and stable.
    const double f = 0.45;
    // The rows are orthogonal with norm 2f = 0.9. The line gains below have real and imaginary
    // parts within 0.7, so a magnitude of at most about 0.99, which keeps the loop gain under 0.9
    // * 0.99 = 0.891.
    const double feedback[16] = {f, f, f, f, f, -f, f, -f, f, f, -f, -f, f, -f, -f, f};
    const auto line_gains = random_values(rng, 512, 0.7);
    const auto late_gains = random_values(rng, 256, 1.0);
    const auto ear_gains = random_values(rng, 1024, 0.5);
    const std::uint32_t tap_delays[8] = {0, 2, 3, 5, 8, 11, 13, 16};
    const auto tap_gains = random_values(rng, 8 * 128, 0.5);
    const auto tap_matrices = random_values(rng, 8 * 16, 0.5);
    vell_binaural_renderer_configure_room(h, 64, 4, allpass_delays, allpass_coefficients,
                                          room_delays, feedback, 9, line_gains.data(),
                                          late_gains.data(), ear_gains.data(), 8, tap_delays,
                                          tap_gains.data(), tap_matrices.data());
    objects = random_values(rng, 16 * 512, level);
    ear_weights = random_values(rng, 2 * 16 * 2 * 77, 1.0);
    sends = random_values(rng, 16, 0.3);
    // Inactive objects: silent, with no ear weight and no room send.
    for (int k = active; k < 16; ++k) {
      for (int n = 0; n < 512; ++n) objects[16 * n + k] = 0.0;
      for (int i = 0; i < 2 * 2 * 77; ++i) ear_weights[k * 2 * 2 * 77 + i] = 0.0;
      sends[k] = 0.0;
    }
  }
  ~BinauralScene() { vell_binaural_renderer_destroy(h); }
  BinauralScene(const BinauralScene&) = delete;
  BinauralScene& operator=(const BinauralScene&) = delete;

  // Silence replaces the object samples only; weights and sends stay in force, so the room tail of
  // earlier calls still plays out.
  int render(bool silent = false) {
    return vell_binaural_renderer_process(h, silent ? silence.data() : objects.data(),
                                          ear_weights.data(), sends.data(), 1.0, out.data());
  }
};

// Object decoder: 15 objects, 23 parameter bands, 2 data points.
struct DecoderScene {
  vell_renderer* h = nullptr;
  std::vector<float> pcm = std::vector<float>(5 * 1536);
  std::vector<float> silence = std::vector<float>(5 * 1536);
  std::vector<float> lfe = std::vector<float>(1536);
  std::vector<float> out = std::vector<float>(16 * 1536);
  std::vector<double> matrix = std::vector<double>(15 * 2 * 5 * 23);
  std::uint8_t bands[15], dpoints[15], slope[15], offsets[30] = {};
  std::uint32_t mask = 0x7FFF;

  explicit DecoderScene(unsigned threads = 1, int objects = 15, float level = 0.5f) {
    h = vell_renderer_create();
    // If workers cannot be started, the handle stays usable with one participant, and the scene
    // then runs single-threaded.
    vell_renderer_set_threads(h, threads);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-level, level);
    for (float& v : pcm) v = u(rng);
    for (float& v : lfe) v = u(rng);
    std::uniform_real_distribution<float> g(-0.5f, 0.5f);
    for (double& m : matrix) m = g(rng);
    for (int o = 0; o < 15; ++o) {
      bands[o] = 23;
      // With two data points and smooth slope, gains reach point 0 at slot 11 and point 1 at slot
      // 23. The offsets stay zero because they are read for steep slope only.
      dpoints[o] = 2;
      slope[o] = 0;
    }
    // Four objects give 0xF. From 15 up the mask is pinned to 0x7FFF, since process rejects bits
    // above 14.
    mask = objects >= 15 ? 0x7FFFu : (1u << objects) - 1u;
  }
  ~DecoderScene() { vell_renderer_destroy(h); }
  DecoderScene(const DecoderScene&) = delete;
  DecoderScene& operator=(const DecoderScene&) = delete;

  int render(bool silent = false) {
    return vell_renderer_process(h, silent ? silence.data() : pcm.data(),
                                 silent ? nullptr : lfe.data(), mask, bands, dpoints, slope,
                                 offsets, matrix.data(), 1.0, 0.0625f, 1.0f, out.data());
  }
};

// Speaker renderer: moving objects on the 16-channel layout, one event per
// 1536-sample frame, each starting 16-block gain ramps.
struct SpeakerScene {
  static constexpr std::uint32_t kFrame = 1536;
  static constexpr int kObjects = 15;
  struct Motion {
    std::uint32_t offsets[1] = {0};
    std::uint32_t durations[1] = {512};
    std::uint16_t coords[3 * kObjects] = {};
    std::uint8_t regions[kObjects] = {};
    std::uint8_t flags[kObjects] = {};
    double gains[kObjects] = {};
  };

  vell_speaker_renderer* h = nullptr;
  std::vector<float> pcm = std::vector<float>(16 * kFrame);
  std::vector<double> out = std::vector<double>(16 * kFrame);
  std::vector<Motion> cycle = std::vector<Motion>(256);
  std::size_t frame = 0;

  explicit SpeakerScene(int active = kObjects) {
    h = vell_speaker_renderer_create(0xE9F);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    for (float& v : pcm) v = u(rng);
    for (std::size_t f = 0; f < cycle.size(); ++f) {
      Motion& m = cycle[f];
      for (int o = 0; o < kObjects; ++o) {
        const double a = 0.05 * static_cast<double>(f) + 0.4 * o;
        // The cosine maps to 0.5..32766.5 and truncates to 0..32766, inside the Q15 range; a
        // coordinate above 32767 would fail the whole call.
        m.coords[3 * o] = static_cast<std::uint16_t>(16383.5 + 16383.0 * std::cos(a));
        m.coords[3 * o + 1] = static_cast<std::uint16_t>(16383.5 + 16383.0 * std::sin(a));
        // Objects 1, 2 and 7 get heights 8000, 16000 and 24000; multiples of 3 or 4 stay on the
        // floor.
        m.coords[3 * o + 2] = static_cast<std::uint16_t>(o % 3 == 0 ? 0 : 8000 * (o % 4));
        m.flags[o] = 1;
        // Inactive objects still move but at gain 0; active gains run from 0.5 to 0.92.
        m.gains[o] = o < active ? 0.5 + 0.03 * o : 0.0;
      }
    }
  }
  ~SpeakerScene() { vell_speaker_renderer_destroy(h); }
  SpeakerScene(const SpeakerScene&) = delete;
  SpeakerScene& operator=(const SpeakerScene&) = delete;

  int render() {
    // Each call takes the next event and wraps after 256, so gains glide from the targets the
    // previous call left.
    const Motion& m = cycle[frame++ % cycle.size()];
    return vell_speaker_renderer_process(h, pcm.data(), kFrame, 1, m.offsets, m.durations,
                                         m.coords, m.regions, m.flags, m.gains, out.data());
  }
};

}  // namespace vell_bench
