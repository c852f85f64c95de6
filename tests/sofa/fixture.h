// Small configurations for the SOFA renderer tests: random kernel sets,
// simple fields and rooms, all made here so the tests stand on their own.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sofa/renderer.h"
#include "vellmix_core.h"

namespace sofa_test {

// The tables handed to configure_kernels. That call passes bare pointers and only the length of
// the weight list, so the fixed tables must keep the sizes given here, and entries must hold four
// values for each weight.
struct KernelSet {
  std::vector<double> analysis_window = std::vector<double>(640);
  std::vector<double> hybrid_matrix = std::vector<double>(2496);
  std::vector<std::int16_t> entries;
  std::vector<double> weights;
  std::vector<double> synthesis_matrix = std::vector<double>(32768);
  std::vector<double> synthesis_window = std::vector<double>(2560);
};

// Random tables with a synthesis list that covers every band of both parts.
inline KernelSet random_kernels(unsigned seed) {
  // One generator feeds all the tables in turn. Adding, removing or reordering draws changes every
  // table after that point, and with them the digests in the golden test.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  KernelSet k;
  for (double& v : k.analysis_window) v = u(rng);
  for (double& v : k.hybrid_matrix) v = 0.2 * u(rng);
  for (double& v : k.synthesis_matrix) v = 0.1 * u(rng);
  for (double& v : k.synthesis_window) v = u(rng);
  for (int b = 0; b < 77; ++b) {
    for (int part = 0; part < 2; ++part) {
      // Maps the 77 bands onto 64 targets: bands 0 to 15 share targets 0 to 2, and band b from 16
      // up goes to b - 13, so 16 gives 3 and 76 gives 63. No target is left out.
      const int target = b < 16 ? b % 3 : b - 13;
      // One entry is band, part, target, part, with its weight in the parallel list. The loops
      // produce 154 weights and 616 entry values.
      k.entries.insert(k.entries.end(), {static_cast<std::int16_t>(b),
                                         static_cast<std::int16_t>(part),
                                         static_cast<std::int16_t>(target),
                                         static_cast<std::int16_t>(part)});
      k.weights.push_back(u(rng));
    }
  }
  return k;
}

// A kernel set whose synthesis produces silence: isolates the reverberation.
inline KernelSet silent_kernels() {
  KernelSet k = random_kernels(7);
  // Only the weights are cleared. The list keeps its length and its entries, so it is configured
  // like any other.
  for (double& w : k.weights) w = 0.0;
  return k;
}

inline int configure_kernels(vell_sofa_binaural* h, const KernelSet& k) {
  return vell_sofa_binaural_configure_kernels(
      h, k.analysis_window.data(), k.hybrid_matrix.data(), k.entries.data(), k.weights.data(),
      static_cast<std::uint32_t>(k.weights.size()), k.synthesis_matrix.data(),
      k.synthesis_window.data());
}

// Coefficients are complex pairs ordered by coefficient, ear and band: 36 * 2 * 77 * 2 = 11088
// values. The delay coefficients are real, two ears for each of the 36. The limits are a lower and
// an upper bound for the left ear, then the same for the right.
struct FieldSpec {
  std::vector<double> coefficients = std::vector<double>(11088);
  std::vector<double> delay_coefficients = std::vector<double>(72);
  double delay_limits[4] = {0.0, 0.0, 0.0, 0.0};
  std::vector<double> band_frequencies = std::vector<double>(77);
  double reference_distance = 1.0;
};

inline std::vector<double> default_band_frequencies() {
  std::vector<double> f(77);
  // Spaces all 77 bands 24000 / 77, about 311.7 Hz, apart, from about 156 Hz to 23844 Hz. This is
  // not the 375 Hz grid of even_band_frequencies.
  for (int b = 0; b < 77; ++b) f[b] = 24000.0 * (b + 0.5) / 77.0;
  return f;
}

// The filter bank's band centres: bands 16..76 exactly 375 Hz apart, the
// sixteen split bands below them spread over the lowest three.
inline std::vector<double> even_band_frequencies() {
  std::vector<double> f(77);
  for (int b = 0; b < 16; ++b) f[b] = 1125.0 * (b + 0.5) / 16.0;
  // Band 16 lies at 375 * 3.5 = 1312.5 Hz and band 76 at 23812.5 Hz. The split bands stay below
  // 1125 Hz, which is three spacings of 375 Hz.
  for (int b = 16; b < 77; ++b) f[b] = 375.0 * (b - 13 + 0.5);
  return f;
}

// Omnidirectional field: only coefficient 0 is non-zero, with the given
// complex value per ear, so every direction gets the same response.
inline FieldSpec omni_field(double left = 1.0, double right = 0.5) {
  FieldSpec f;
  for (int b = 0; b < 77; ++b) {
    // The even index is the real part, and the imaginary part after it stays zero. For the right
    // ear, band 0 is at index 154. The unequal defaults make swapped ears show up in the output.
    f.coefficients[2 * ((0 * 2 + 0) * 77 + b)] = left;
    f.coefficients[2 * ((0 * 2 + 1) * 77 + b)] = right;
  }
  f.band_frequencies = default_band_frequencies();
  return f;
}

// Random field with ear delays spread over 0..upper samples.
inline FieldSpec random_field(unsigned seed, double upper = 100.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  FieldSpec f;
  for (double& v : f.coefficients) v = u(rng);
  for (int c = 0; c < 36; ++c) {
    // Coefficient 0 is the same for every direction, so it sets a common delay that the other 35
    // vary. The upper argument changes only the limits below, never these values.
    for (int e = 0; e < 2; ++e) f.delay_coefficients[2 * c + e] = c == 0 ? 100.0 : 20.0 * u(rng);
  }
  f.delay_limits[0] = 0.0;
  f.delay_limits[1] = upper;
  f.delay_limits[2] = 0.0;
  f.delay_limits[3] = upper;
  f.band_frequencies = default_band_frequencies();
  return f;
}

inline int configure_field(vell_sofa_binaural* h, const FieldSpec& f) {
  return vell_sofa_binaural_configure_field(h, f.coefficients.data(), f.delay_coefficients.data(),
                                            f.delay_limits, f.band_frequencies.data(),
                                            f.reference_distance);
}

struct RoomSpec {
  double size[3] = {6.0, 8.0, 3.0};
  double listener[3] = {2.0, 3.0, 1.5};
  double wall_gains[6] = {0.9, 0.8, 0.7, 0.6, 0.5, 0.4};
  // Four different primes, so multiples of any two first meet at their product.
  std::uint32_t late_lengths[4] = {1013, 1237, 1459, 1601};
  double late_gains[4] = {0.8, 0.78, 0.76, 0.74};
  double speed_of_sound = 343.3;
  double damping = 0.32;
  double late_output_gain = 0.22;
  std::uint32_t allpass_lengths[2] = {142, 379};
  double allpass_coefficients[2] = {0.7, 0.6};
  std::int32_t reflections = 1;
  std::int32_t late = 1;
};

inline int configure_room(vell_sofa_binaural* h, const RoomSpec& r) {
  return vell_sofa_binaural_configure_room(h, r.size, r.listener, r.wall_gains, r.late_lengths,
                                           r.late_gains, r.speed_of_sound, r.damping,
                                           r.late_output_gain, r.allpass_lengths,
                                           r.allpass_coefficients, r.reflections, r.late);
}

// The C handle is the renderer's own address under an opaque type. The cast lets tests set the
// level or read internal buffers that the C interface does not offer.
inline vell::sofa_binaural::Renderer* state(vell_sofa_binaural* h) {
  return reinterpret_cast<vell::sofa_binaural::Renderer*>(h);
}

// Owns a handle; configured with the given parts.
struct Handle {
  vell_sofa_binaural* h = vell_sofa_binaural_create();
  Handle() = default;
  Handle(const KernelSet& k, const FieldSpec& f, const RoomSpec& r) {
    // EXPECT is used because ASSERT cannot return from a constructor. A refused configuration is
    // recorded as a failure, and the test goes on with the handle.
    EXPECT_EQ(configure_kernels(h, k), 0);
    EXPECT_EQ(configure_field(h, f), 0);
    EXPECT_EQ(configure_room(h, r), 0);
  }
  ~Handle() { vell_sofa_binaural_destroy(h); }
  // A copy would hold the same pointer, and both destructors would destroy it.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  vell::sofa_binaural::Renderer* operator->() { return state(h); }
  // Lets a Handle be passed straight to the C functions, while the arrow operator reaches the
  // renderer's members.
  operator vell_sofa_binaural*() { return h; }
};

inline std::vector<double> random_input(unsigned seed, std::size_t frames) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Channel j of frame n is at 16 * n + j.
  std::vector<double> x(frames * 16);
  for (double& v : x) v = u(rng);
  return x;
}

inline int set_source(vell_sofa_binaural* h, std::uint32_t j, double x, double y, double z,
                      std::uint32_t scale = 1, double gain = 1.0, std::uint32_t active = 1,
                      std::uint32_t lfe = 0, std::uint32_t smooth = 0) {
  const double p[3] = {x, y, z};
  return vell_sofa_binaural_set_source(h, j, p, scale, gain, active, lfe, smooth);
}

// Places all sixteen sources around the listener.
inline void place_all(vell_sofa_binaural* h, std::uint32_t smooth = 0, double turn = 0.0) {
  for (std::uint32_t j = 0; j < 16; ++j) {
    // Sixteen steps of 0.39 make 6.24 radians, just short of a full circle, so no two sources
    // share a direction. Source 0 is straight ahead when turn is 0, and a positive turn moves the
    // sources to the right.
    const double a = 0.39 * j + turn;
    // Scale, gain, height and the single LFE source vary with j so that one render covers many
    // settings. ASSERT_EQ needs this function to return void.
    ASSERT_EQ(set_source(h, j, 2.0 * std::sin(a), 2.0 * std::cos(a), 0.1 * j - 0.5, j % 3,
                         0.5 + 0.05 * j, 1, j == 15 ? 1 : 0, smooth),
              0);
  }
}

// Runs the input through calls of `call` frames; returns every delivered frame.
inline std::vector<double> run(vell_sofa_binaural* h, const std::vector<double>& input,
                               std::uint32_t call, double gain = 1.0) {
  std::vector<double> out;
  std::vector<double> buf(2 * call);
  const std::size_t frames = input.size() / 16;
  // Each call passes a full `call` frames, so the number of input frames must be a multiple of it.
  for (std::size_t f = 0; f < frames; f += call) {
    const int n = vell_sofa_binaural_process(h, input.data() + 16 * f, call, buf.data(), gain);
    EXPECT_GE(n, 0);
    // A call may deliver fewer frames than it takes in, so only the first n stereo frames are
    // kept. The golden test counts 961 fewer frames out than in over a whole render. A negative n
    // is recorded as a failure and adds nothing.
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
  }
  return out;
}

}  // namespace sofa_test
