// Both headphone engines from one field: the parametric binaural renderer
// with ear_weights_from_field against the SOFA renderer, same noise, same
// direction.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "hrtf_metrics.h"
#include "sofa_writer.h"
#include "vellmix_host/ear_weights.h"
#include "vellmix_host/field.h"
#include "vellmix_host/sofa.h"

namespace {

using hrtf_metrics::cd;
using hrtf_metrics::EarSpectra;
using vell::host::Field;

// The built-in head with every ear delay moved by `shift` samples.
Field shifted_field(double shift) {
  Field f = vell::host::default_field();
  const double inv_y0 = std::sqrt(4.0 * std::numbers::pi);  // order-0 basis value is 1/sqrt(4 pi)
  for (int e = 0; e < 2; ++e) {
    f.delays[static_cast<std::size_t>(e)] += shift * inv_y0;
    f.limits[2 * e] += shift;
    f.limits[2 * e + 1] += shift;
  }
  return f;
}

struct Engines {
  EarSpectra sofa, binaural;
  double left_out = 0.0;  // samples returned by ear_weights_from_field
};

Engines render_both(const Field& field, const double u[3], const std::vector<double>& in) {
  Engines r;
  const std::size_t tail = 1024, size = hrtf_metrics::transform_size(in.size() + tail);
  std::string error;
  EXPECT_TRUE(hrtf_metrics::render_sofa(field, u, in, tail, size, &r.sofa, &error)) << error;
  double w[vell::host::kEarWeightsPerObject];
  r.left_out = vell::host::ear_weights_from_field(field, u, 1.0, w);
  cd weights[2][77];
  for (int e = 0; e < 2; ++e)
    for (int b = 0; b < 77; ++b) weights[e][b] = cd(w[2 * (77 * e + b)], w[2 * (77 * e + b) + 1]);
  // The binaural input is delayed by what the weights left out, so both
  // outputs cover the same stretch of sound.
  std::vector<double> late(static_cast<std::size_t>(r.left_out), 0.0);
  late.insert(late.end(), in.begin(), in.end());
  EXPECT_TRUE(hrtf_metrics::render_binaural(weights, late, tail - late.size() + in.size(), size,
                                            &r.binaural, &error))
      << error;
  return r;
}

struct Agreement {
  double itd_us = 0, ild_low = 0, ild_high = 0, lsd = 0, lag_error = 0;
};

Agreement agreement(const Engines& r) {
  Agreement a;
  a.itd_us = std::fabs(hrtf_metrics::itd(r.binaural) - hrtf_metrics::itd(r.sofa)) * 1e6;
  double x[hrtf_metrics::kOctaves], y[hrtf_metrics::kOctaves];
  hrtf_metrics::ild(r.binaural, x);
  hrtf_metrics::ild(r.sofa, y);
  for (int o = 0; o < hrtf_metrics::kOctaves; ++o) {
    double& m = o < hrtf_metrics::kLowOctaves ? a.ild_low : a.ild_high;
    m = std::fmax(m, std::fabs(x[o] - y[o]));
  }
  for (int e = 0; e < 2; ++e) {
    a.lsd = std::fmax(a.lsd, hrtf_metrics::lsd(r.binaural, r.sofa, e));
    // The binaural ears lead the SOFA ears by the whole slots left out.
    a.lag_error = std::fmax(a.lag_error, std::fabs(hrtf_metrics::lag(r.sofa, r.binaural, e)));
  }
  return a;
}

// Directions spread over the sphere: the six axes, the eight corners of the
// cube, and a few off the grid.
std::vector<std::array<double, 3>> test_directions() {
  std::vector<std::array<double, 3>> d = {{0, 1, 0},  {0, -1, 0}, {-1, 0, 0}, {1, 0, 0},
                                          {0, 0, 1},  {0, 0, -1}, {0.6, 0.3, 0.74},
                                          {-0.3, -0.8, -0.52}, {-0.7, 0.7, 0.14}};
  for (int i = 0; i < 8; ++i)
    d.push_back({i & 1 ? 1.0 : -1.0, i & 2 ? 1.0 : -1.0, i & 4 ? 1.0 : -1.0});
  return d;
}

TEST(EarWeightsFromField, BothEnginesRenderTheSameHead) {
  // The built-in head as it is (ear delays 0..29 samples, one slot) and with
  // every delay made later, so that some directions put the two ears into
  // different slots of the SOFA renderer.
  //
  // Limits measured here (gcc 12, x86-64). Ears in one slot: the weights are
  // the SOFA renderer's own path gains, and the engines agree to rounding
  // (below 1e-4 us and 1e-4 dB). Ears in different slots: the measured worst
  // cases are ITD 7.5 us, ILD 0.39 dB up to 2 kHz and 0.17 dB above 4 kHz,
  // LSD 0.33 dB, ear lag below 1.5 kHz 0.32 samples (without rescaling the
  // bands for the smaller phase, ILD errors reach 2.5 dB). The ITD and lag
  // gaps are the SOFA renderer's: its low-band group delay depends on where
  // in a slot an ear's delay falls.
  //
  // Both engines must also show the head itself: the rendered ITD against
  // the field's own (band values with their delay phase) within 30 us, the
  // floor of the renderer's low-frequency group delay (measured up to 23 us),
  // and at least 500 us at the side, so two silent or swapped renders fail.
  const double shifts[] = {0.0, 50.0, 100.0};
  const std::vector<double> in = hrtf_metrics::noise(8192, 11);
  int straddling = 0, single = 0;
  for (double shift : shifts) {
    const Field f = shift == 0.0 ? vell::host::default_field() : shifted_field(shift);
    for (const auto& d : test_directions()) {
      const double* u = d.data();
      SCOPED_TRACE(testing::Message() << "shift " << shift << ", direction " << u[0] << " "
                                      << u[1] << " " << u[2]);
      const vell::host::FieldValue v = vell::host::evaluate_field(f, u);
      const bool straddles = std::floor(v.delay[0] / 64) != std::floor(v.delay[1] / 64);
      (straddles ? straddling : single) += 1;
      const Engines r = render_both(f, u, in);
      const Agreement a = agreement(r);
      const double sofa_itd = hrtf_metrics::itd(r.sofa) * 1e6;
      const auto& freqs = f.band_frequencies;
      const double head_itd = hrtf_metrics::band_itd(hrtf_metrics::band_ears(v, freqs), freqs) * 1e6;
      if (straddles || u[0] == -1.0)
        std::printf("[ ear weights ] shift %3.0f (%5.2f %5.2f %5.2f)%s: ITD %7.4f us, ILD <2k %.4f "
                    "dB, >4k %.4f dB, LSD %.4f dB, lag %.4f; head ITD %.1f us, SOFA %.1f us\n",
                    shift, u[0], u[1], u[2], straddles ? " two slots" : "", a.itd_us, a.ild_low,
                    a.ild_high, a.lsd, a.lag_error, head_itd, sofa_itd);
      if (!straddles) {
        EXPECT_EQ(r.left_out, 64.0 * std::floor(v.delay[0] / 64));
        EXPECT_LT(a.itd_us, 0.01);
        EXPECT_LT(a.ild_low, 0.001);
        EXPECT_LT(a.ild_high, 0.001);
        EXPECT_LT(a.lsd, 0.001);
        EXPECT_LT(a.lag_error, 0.001);
      } else {
        EXPECT_EQ(r.left_out, std::floor(std::fmin(v.delay[0], v.delay[1])));
        EXPECT_LT(a.itd_us, 10.0);
        EXPECT_LT(a.ild_low, 0.5);
        EXPECT_LT(a.ild_high, 0.25);
        EXPECT_LT(a.lsd, 0.4);
        EXPECT_LT(a.lag_error, 0.45);
      }
      EXPECT_NEAR(sofa_itd, head_itd, 30.0);
      if (std::fabs(u[0]) == 1.0 && u[1] == 0.0) {
        EXPECT_GT(std::fabs(sofa_itd), 500.0);
      }
    }
  }
  // Both kinds of direction were met.
  EXPECT_GT(straddling, 4);
  EXPECT_GT(single, 4);
}

TEST(EarWeightsFromField, ConvertedHeadRendersAlikeInBothEngines) {
  // A field made by the converter (synthetic sphere file, read and fitted)
  // has its delays advanced to start near 0: both ears stay in the first
  // slot, nothing is left out, and the engines agree to rounding.
  sofa_test::SphereSet sphere;
  sphere.sample_rate = 44100;
  sphere.per_ear_delay = true;
  sofa_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("sphere.sofa");
  std::string error;
  ASSERT_TRUE(sofa_test::write_sofa(path, sofa_test::make_sphere_set(sphere).file, &error)) << error;
  vell::host::HrirSet set;
  ASSERT_TRUE(vell::host::read_sofa(path, 48000.0, &set, &error)) << error;
  Field f;
  vell::host::FitReport report;
  ASSERT_TRUE(vell::host::fit_field(set, vell::host::FitOptions{}, &f, &report, &error)) << error;
  const std::vector<double> in = hrtf_metrics::noise(8192, 3);
  for (const auto& d : test_directions()) {
    SCOPED_TRACE(testing::Message() << d[0] << " " << d[1] << " " << d[2]);
    const Engines r = render_both(f, d.data(), in);
    const Agreement a = agreement(r);
    EXPECT_EQ(r.left_out, 0.0);
    EXPECT_LT(a.itd_us, 0.01);
    EXPECT_LT(a.ild_low, 0.001);
    EXPECT_LT(a.ild_high, 0.001);
    EXPECT_LT(a.lsd, 0.001);
    if (std::fabs(d[0]) == 1.0 && d[1] == 0.0) {
      EXPECT_GT(std::fabs(hrtf_metrics::itd(r.binaural)) * 1e6, 500.0);
    }
  }
}

TEST(EarWeightsFromField, GainScalesAndZeroDirectionIsAhead) {
  // The weights are the SOFA renderer's own: a zero-length direction is
  // straight ahead, and the gain multiplies every value.
  const Field& f = vell::host::default_field();
  const double zero[3] = {0.0, 0.0, 0.0}, ahead[3] = {0.0, 3.0, 0.0};
  double a[vell::host::kEarWeightsPerObject], b[vell::host::kEarWeightsPerObject];
  EXPECT_EQ(vell::host::ear_weights_from_field(f, zero, -0.5, a), 0.0);
  EXPECT_EQ(vell::host::ear_weights_from_field(f, ahead, 1.0, b), 0.0);
  for (std::size_t i = 0; i < vell::host::kEarWeightsPerObject; ++i)
    ASSERT_NEAR(a[i], -0.5 * b[i], 1e-15) << i;
}

}  // namespace
