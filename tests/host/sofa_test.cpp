// The builder's kernel set and band frequencies through the SOFA renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_fixture.h"

namespace {

using kernels_test::builder_set;

// Omnidirectional field that passes ear 0 at unit gain after `delay` samples
// and silences ear 1: only the order-0 coefficient is set, and the order-0
// basis value is 1 / sqrt(4 pi).
int configure_unit_field(vell_sofa_binaural* h, double delay) {
  const double inv_y0 = std::sqrt(12.566370614359172);
  std::vector<double> field(11088, 0.0), delays(72, 0.0);
  for (int b = 0; b < 77; ++b) field[2 * ((0 * 2 + 0) * 77 + b)] = inv_y0;
  delays[0] = delay * inv_y0;
  const double limits[4] = {0.0, delay, 0.0, 0.0};
  return vell_sofa_binaural_configure_field(h, field.data(), delays.data(), limits,
                                            builder_set().band_frequencies.data(), 1.0);
}

int configure_dry_room(vell_sofa_binaural* h) {
  const double size[3] = {6.0, 8.0, 3.0}, listener[3] = {2.0, 3.0, 1.5};
  const double walls[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const uint32_t late_lengths[4] = {1013, 1237, 1459, 1601};
  const double late_gains[4] = {0.8, 0.78, 0.76, 0.74};
  const uint32_t allpass_lengths[2] = {142, 379};
  const double allpass_coefficients[2] = {0.7, 0.6};
  return vell_sofa_binaural_configure_room(h, size, listener, walls, late_lengths, late_gains,
                                           343.3, 0.32, 0.22, allpass_lengths,
                                           allpass_coefficients, 0, 0);
}

TEST(BuilderThroughSofa, ImpulseLinesUpWithItsInputFrame) {
  // The renderer drops the first 961 frames, the latency of this kernel set,
  // so a direct path without delay returns the impulse on its own frame.
  struct Case {
    double ear_delay;  // samples, whole slots so the band phase stays 1
    int position;
  };
  const Case cases[] = {{0.0, 0},  {0.0, 1},  {0.0, 31}, {0.0, 63},
                        {0.0, 700}, {192.0, 5}, {192.0, 1000}};
  const auto& ks = builder_set();
  for (const Case& c : cases) {
    vell_sofa_binaural* h = vell_sofa_binaural_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vell_sofa_binaural_configure_kernels(
                  h, ks.analysis_window.data(), ks.hybrid_matrix.data(), ks.entries.data(),
                  ks.weights.data(), ks.entry_count, ks.synthesis_matrix.data(),
                  ks.synthesis_window.data()),
              0)
        << vell_sofa_binaural_last_error(h);
    ASSERT_EQ(configure_unit_field(h, c.ear_delay), 0) << vell_sofa_binaural_last_error(h);
    ASSERT_EQ(configure_dry_room(h), 0) << vell_sofa_binaural_last_error(h);
    const double position[3] = {0.0, 1.0, 0.0};
    ASSERT_EQ(vell_sofa_binaural_set_source(h, 6, position, 0, 1.0, 1, 0, 0), 0);

    const std::size_t frames = 512 * 8;
    std::vector<double> in(16 * frames, 0.0), out, buf(1024);
    in[16 * static_cast<std::size_t>(c.position) + 6] = 1.0;
    for (std::size_t f = 0; f < frames; f += 512) {
      const int n = vell_sofa_binaural_process(h, in.data() + 16 * f, 512, buf.data(), 1.0);
      ASSERT_GE(n, 0);
      out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
    }
    vell_sofa_binaural_destroy(h);

    ASSERT_GT(out.size(), 2 * (c.position + c.ear_delay + 1000));
    const auto tap = static_cast<std::size_t>(c.position + c.ear_delay);
    double other = 0.0, ear1 = 0.0;
    for (std::size_t f = 0; 2 * f < out.size(); ++f) {
      if (f != tap) other = std::max(other, std::abs(out[2 * f]));
      ear1 = std::max(ear1, std::abs(out[2 * f + 1]));
    }
    EXPECT_NEAR(out[2 * tap], 1.0, 1e-6) << c.position << " delay " << c.ear_delay;
    EXPECT_LT(other, 5e-4) << c.position << " delay " << c.ear_delay;
    EXPECT_EQ(ear1, 0.0) << c.position << " delay " << c.ear_delay;
  }
}

}  // namespace
