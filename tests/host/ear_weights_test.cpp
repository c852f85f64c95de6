// Both headphone engines from one field: the parametric binaural renderer
// with ear_weights_from_field against the SOFA renderer, same noise, same
// direction.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "hrtf_metrics.h"
#include "vellmix_host/ear_weights.h"
#include "vellmix_host/field.h"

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
  EXPECT_TRUE(hrtf_metrics::render_binaural(weights, in, tail, size, &r.binaural, &error)) << error;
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
    a.lag_error =
        std::fmax(a.lag_error, std::fabs(hrtf_metrics::lag(r.sofa, r.binaural, e) - r.left_out));
  }
  return a;
}

TEST(EarWeightsFromField, BothEnginesRenderTheSameHead) {
  // Limits measured here (gcc 12, x86-64): with both ear delays in one slot
  // the engines agree to rounding (ITD < 0.01 us, ILD < 0.001 dB); the limits
  // leave room for the different summation orders only. When the ears'
  // delays straddle a slot boundary the binaural engine has to turn a whole
  // slot into phase; its low-band ITD stays within 25 us and ILD below
  // 2 kHz within 1 dB, while level above 4 kHz may differ by up to 6 dB.
  struct Case {
    const char* name;
    double shift;   // samples added to every ear delay of the built-in head
    double u[3];    // direction, renderer frame
    bool straddles; // the two ears' delays fall into different slots
  };
  const Case cases[] = {
      {"ahead", 0.0, {0.0, 1.0, 0.0}, false},
      {"left", 0.0, {-1.0, 0.0, 0.0}, false},
      {"right up", 0.0, {0.6, 0.3, 0.74}, false},
      {"behind low", 0.0, {-0.3, -0.8, -0.52}, false},
      {"left, 100 samples later", 100.0, {-1.0, 0.0, 0.0}, false},
      {"right, 40 samples later", 40.0, {1.0, 0.0, 0.0}, true},
      {"left front, 50 samples later", 50.0, {-0.7, 0.7, 0.14}, true},
  };
  const std::vector<double> in = hrtf_metrics::noise(8192, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Field f = c.shift == 0.0 ? vell::host::default_field() : shifted_field(c.shift);
    const vell::host::FieldValue v = vell::host::evaluate_field(f, c.u);
    ASSERT_EQ(std::floor(v.delay[0] / 64) != std::floor(v.delay[1] / 64), c.straddles)
        << v.delay[0] << " " << v.delay[1];
    const Engines r = render_both(f, c.u, in);
    const Agreement a = agreement(r);
    std::printf("[ ear weights ] %-30s ITD %.4f us, ILD <2k %.4f dB, >4k %.4f dB, LSD %.4f dB, "
                "lag %.4f samples (slots left out %.0f)\n",
                c.name, a.itd_us, a.ild_low, a.ild_high, a.lsd, a.lag_error, r.left_out);
    if (!c.straddles) {
      EXPECT_LT(a.itd_us, 0.1);
      EXPECT_LT(a.ild_low, 0.01);
      EXPECT_LT(a.ild_high, 0.01);
      EXPECT_LT(a.lsd, 0.01);
      EXPECT_LT(a.lag_error, 0.01);
    } else {
      EXPECT_LT(a.itd_us, 25.0);
      EXPECT_LT(a.ild_low, 1.0);
      EXPECT_LT(a.ild_high, 6.0);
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
