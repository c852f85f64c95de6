// Frame builder shared by the decoder tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vellmix_core.h"

namespace vell_test {

// A frame holds 24 slots of 64 samples per channel: 24 * 64 = 1536.
constexpr int kN = 1536;

struct Frame {
  std::vector<float> pcm = std::vector<float>(5 * kN, 0.0f);
  std::vector<float> lfe = std::vector<float>(kN, 0.0f);
  bool with_lfe = true;
  // Bit o switches object o on. route() sets it; a matrix filled by hand needs its bit set as
  // well.
  std::uint32_t mask = 0;
  std::uint8_t bands[15];
  std::uint8_t dpoints[15];
  std::uint8_t slope[15];
  std::uint8_t offsets[30];
  std::vector<double> matrix = std::vector<double>(15 * 2 * 5 * 23, 0.0);
  double clipgain = 1.0;
  float phase_new = 0.0625f;
  float output_scale = 1.0f;

  Frame() {
    std::memset(bands, 1, sizeof bands);
    std::memset(dpoints, 1, sizeof dpoints);
    std::memset(slope, 0, sizeof slope);
    std::memset(offsets, 0, sizeof offsets);
  }
  // Flat order is object, data point, core channel, parameter band: m(1, 0, 2, 3) is ((1 * 2 + 0)
  // * 5 + 2) * 23 + 3 = 279.
  double& m(int o, int d, int c, int pb) { return matrix[((o * 2 + d) * 5 + c) * 23 + pb]; }
  // Object o takes core channel c with gain g in every band.
  void route(int o, int c, double g = 1.0) {
    mask |= 1u << o;
    // Both data points get the gain, so the routing holds whether dpoints is 1 or 2. Gains set
    // earlier for other channels stay and add up.
    for (int d = 0; d < 2; ++d)
      for (int pb = 0; pb < 23; ++pb) m(o, d, c, pb) = g;
  }
  void noise(std::uint32_t seed, float amp) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    for (float& v : pcm) v = u(rng);
    for (float& v : lfe) v = u(rng);
  }
  int run(vell_renderer* h, float* out) const {
    return vell_renderer_process(h, pcm.data(), with_lfe ? lfe.data() : nullptr, mask, bands,
                                 dpoints, slope, offsets, matrix.data(), clipgain, phase_new,
                                 output_scale, out);
  }
};

struct Output {
  // Plane 0 carries the LFE; object o lands in plane o + 1.
  std::vector<float> v = std::vector<float>(16 * kN, 0.0f);
  float* data() { return v.data(); }
  float at(int plane, int i) const { return v[static_cast<size_t>(plane * kN + i)]; }
};

}  // namespace vell_test
