// The measuring side itself: every estimator the field tests rely on,
// on ears whose delays and levels are known exactly.
#include "hrtf_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "vellmix_host/kernel_set.h"

namespace {

using hrtf_metrics::cd;
constexpr double kPi = std::numbers::pi;

// Noise with ear e delayed by delay[e] samples and scaled by gain[e][octave]
// (a flat gain per octave band, 1 outside 125 Hz..16 kHz octaves).
hrtf_metrics::EarSpectra ears(const std::vector<double>& in, const double delay[2],
                              const double gain_db[2][hrtf_metrics::kOctaves], std::size_t size) {
  const double unit = 1.0;
  hrtf_metrics::EarSpectra s = hrtf_metrics::convolve(in, &unit, &unit, 1, delay, size);
  for (int e = 0; e < 2; ++e)
    for (std::size_t k = 0; k < s.ear[e].size(); ++k) {
      const double f = hrtf_metrics::kRate * static_cast<double>(k) / static_cast<double>(size);
      for (int o = 0; o < hrtf_metrics::kOctaves; ++o) {
        const double fc = hrtf_metrics::octave_centre(o);
        if (f >= fc / std::sqrt(2.0) && f < fc * std::sqrt(2.0))
          s.ear[e][k] *= std::pow(10.0, gain_db[e][o] / 20.0);
      }
    }
  return s;
}

TEST(HrtfMetrics, EstimatorsRecoverKnownDelaysAndLevels) {
  struct Case {
    double delay[2];  // samples, fractional
    double left_db;   // left ear gain in every octave
    double step_db;   // added to the right ear per octave index
  };
  const Case cases[] = {
      {{0.0, 0.0}, 0.0, 0.0},
      {{5.5, 5.5}, -3.0, 0.0},
      {{30.25, 3.0}, -6.0, 0.5},   // left late by 27.25 samples, quieter
      {{2.0, 37.7}, 3.0, -1.0},    // right late, level falling with frequency
      {{100.4, 100.0}, 0.0, 2.0},  // large common delay
  };
  const std::vector<double> in = hrtf_metrics::noise(16384, 5);
  const std::size_t size = hrtf_metrics::transform_size(in.size() + 1024);
  const double none[2] = {0.0, 0.0}, flat[2][hrtf_metrics::kOctaves] = {};
  const auto base = ears(in, none, flat, size);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay[0] << " " << c.delay[1] << " " << c.left_db);
    double g[2][hrtf_metrics::kOctaves];
    for (int o = 0; o < hrtf_metrics::kOctaves; ++o) {
      g[0][o] = c.left_db;
      g[1][o] = c.step_db * o;
    }
    const auto s = ears(in, c.delay, g, size);
    // Time difference, positive when the left ear is late.
    EXPECT_NEAR(hrtf_metrics::itd(s) * 1e6, (c.delay[0] - c.delay[1]) / 48000.0 * 1e6, 0.5);
    double ild[hrtf_metrics::kOctaves];
    hrtf_metrics::ild(s, ild);
    for (int o = 0; o < hrtf_metrics::kOctaves; ++o)
      EXPECT_NEAR(ild[o], g[0][o] - g[1][o], 1e-9) << "octave " << o;
    // Arrival lag per ear against the undelayed ears, and spectral distance:
    // a flat level offset of d dB is an LSD of |d|.
    for (int e = 0; e < 2; ++e) {
      EXPECT_NEAR(hrtf_metrics::lag(s, base, e), c.delay[e], 0.02) << "ear " << e;
    }
    if (c.step_db == 0.0) {
      EXPECT_NEAR(hrtf_metrics::lsd(s, base, 0), std::fabs(c.left_db), 1e-9);
    }
    // compare() carries all of them as differences.
    const auto m = hrtf_metrics::compare(s, base);
    EXPECT_NEAR(m.itd_error * 48000.0, c.delay[0] - c.delay[1], 0.03);
    EXPECT_NEAR(m.ild_error[3], g[0][3] - g[1][3], 1e-9);
  }
}

TEST(HrtfMetrics, BandEstimatorsReadDelaysAndLevelsOffFieldValues) {
  // A field value with pure delays and flat levels per ear: the band
  // estimators recover them on the kernel set's bands, mirrored bands
  // included.
  const std::vector<double>& f = vell::host::default_kernel_set().band_frequencies;
  struct Case {
    double delay[2];
    double left_db, right_db;
  };
  const Case cases[] = {{{0.0, 0.0}, 0.0, 0.0}, {{31.2, 2.5}, -4.0, 1.0}, {{0.3, 20.0}, 6.0, 0.0}};
  for (const Case& c : cases) {
    vell::host::FieldValue v;
    const double level[2] = {std::pow(10.0, c.left_db / 20), std::pow(10.0, c.right_db / 20)};
    for (int e = 0; e < 2; ++e) {
      v.delay[e] = c.delay[e];
      for (int b = 0; b < 77; ++b) v.response[e][b] = level[e];
    }
    const auto be = hrtf_metrics::band_ears(v, f);
    EXPECT_NEAR(hrtf_metrics::band_itd(be, f) * 48000.0, c.delay[0] - c.delay[1], 0.01);
    double ild[4];
    hrtf_metrics::band_ild(be, f, ild);
    for (double x : ild) EXPECT_NEAR(x, c.left_db - c.right_db, 1e-9);
  }
}

TEST(HrtfMetrics, SummaryTakesWorstRmsMedianAndArrivalAfterTheCommonLag) {
  std::vector<hrtf_metrics::Measures> ms(3);
  ms[0].itd_error = 10e-6;
  ms[1].itd_error = -40e-6;
  ms[2].itd_error = 20e-6;
  ms[1].ild_error[0] = -3.0;  // low octave
  ms[2].ild_error[6] = 5.0;   // 8 kHz
  const double lsd[3][2] = {{1.0, 2.0}, {0.5, 4.0}, {1.5, 1.2}};
  const double lag[3][2] = {{10.0, 10.0}, {10.0, 12.4}, {9.0, 10.0}};
  for (int i = 0; i < 3; ++i)
    for (int e = 0; e < 2; ++e) {
      ms[static_cast<std::size_t>(i)].lsd[e] = lsd[i][e];
      ms[static_cast<std::size_t>(i)].lag[e] = lag[i][e];
    }
  const auto f = hrtf_metrics::summarise(ms);
  EXPECT_EQ(f.directions, 3u);
  EXPECT_NEAR(f.itd_max_us, 40.0, 1e-9);
  EXPECT_EQ(f.worst_itd, 1u);
  EXPECT_NEAR(f.itd_rms_us, std::sqrt((100.0 + 1600.0 + 400.0) / 3.0), 1e-9);
  EXPECT_NEAR(f.ild_low_max, 3.0, 1e-12);
  EXPECT_NEAR(f.ild_low_rms, std::sqrt(9.0 / 15.0), 1e-12);
  EXPECT_NEAR(f.ild_high_max, 5.0, 1e-12);
  EXPECT_NEAR(f.ild_high_rms, std::sqrt(25.0 / 9.0), 1e-12);
  EXPECT_EQ(f.worst_ild, 2u);
  EXPECT_NEAR(f.lsd_median, 1.35, 1e-12);  // of 0.5 1.0 1.2 1.5 2.0 4.0
  EXPECT_NEAR(f.lsd_max, 4.0, 1e-12);
  EXPECT_EQ(f.worst_lsd, 1u);
  EXPECT_NEAR(f.common_lag, 10.0, 1e-12);
  EXPECT_NEAR(f.arrival_max_us, 2.4 / 48000.0 * 1e6, 1e-9);
  EXPECT_EQ(f.worst_arrival, 1u);
}

}  // namespace
