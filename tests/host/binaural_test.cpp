// The builder's kernel set through the binaural renderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>

#include "binaural_model.h"
#include "engine_fixture.h"

namespace {

using cd = std::complex<double>;
using kernels_test::BinauralRun;
using kernels_test::builder_set;

constexpr double kPi = std::numbers::pi;
constexpr double kFs = 48000.0;

std::vector<cd> constant_weights(cd v) { return std::vector<cd>(77, v); }

TEST(BuilderThroughBinaural, ImpulseReturnsOnEar0After961Samples) {
  double worst_peak = 0.0, worst_other = 0.0;
  // Positions across one slot, at a block edge and deep into a later block.
  for (int pos : {0, 1, 17, 31, 32, 62, 63, 511, 512, 64 * 13 + 40}) {
    BinauralRun run;
    ASSERT_TRUE(run.ok());
    const auto w = BinauralRun::weights_for_all(constant_weights(1.0), constant_weights(0.0));
    std::vector<double> in(512 * 6, 0.0), e0, e1;
    in[static_cast<std::size_t>(pos)] = 1.0;
    ASSERT_TRUE(run.render(3, in, w, &e0, &e1));
    const std::size_t tap = static_cast<std::size_t>(pos + 961);
    double other = 0.0, ear1 = 0.0;
    for (std::size_t t = 0; t < e0.size(); ++t) {
      if (t != tap) other = std::max(other, std::abs(e0[t]));
      ear1 = std::max(ear1, std::abs(e1[t]));
    }
    EXPECT_NEAR(e0[tap], 1.0, 1e-6) << "impulse at " << pos;
    EXPECT_LT(other, 5e-4) << "impulse at " << pos;
    EXPECT_EQ(ear1, 0.0) << "impulse at " << pos;
    worst_peak = std::max(worst_peak, std::abs(e0[tap] - 1.0));
    worst_other = std::max(worst_other, other);
  }
  std::printf("reconstruction: |peak - 1| <= %.3g, other samples <= %.3g\n", worst_peak,
              worst_other);
}

// Cross-spectral estimate of the response from in to out (out aligned by the
// 961-sample latency) at DFT bin `bin` of Hann-windowed 2048-sample segments.
cd response(const std::vector<double>& in, const std::vector<double>& out, int bin) {
  constexpr int kLen = 2048;
  std::vector<cd> basis(kLen);
  for (int t = 0; t < kLen; ++t)
    basis[t] = (0.5 - 0.5 * std::cos(2 * kPi * t / kLen)) * std::polar(1.0, -2 * kPi * bin * t / kLen);
  cd sxy = 0.0;
  double sxx = 0.0;
  for (std::size_t start = 4096; start + 961 + kLen <= in.size(); start += kLen / 2) {
    cd x = 0.0, y = 0.0;
    for (int t = 0; t < kLen; ++t) {
      x += in[start + t] * basis[t];
      y += out[start + 961 + t] * basis[t];
    }
    sxy += y * std::conj(x);
    sxx += std::norm(x);
  }
  return sxy / sxx;
}

TEST(BuilderThroughBinaural, BandWeightPatternGivesLowPass) {
  // Hybrid bands whose centre frequency (in magnitude) lies below the cutoff
  // get weight 1, the others 0. The response must be flat well inside the
  // pass region and vanish well outside it: half a filter-bank band
  // (187.5 Hz) of transition for a cutoff at a band edge, and the width of
  // the hybrid sub-bands for a cutoff inside bands 0..2.
  struct Case {
    double cutoff_hz, pass_below_hz, stop_above_hz;
  };
  const Case cases[] = {{6000.0, 5800.0, 6200.0}, {300.0, 150.0, 500.0}};
  std::mt19937 rng(11);
  std::normal_distribution<double> noise;
  std::vector<double> in(512 * 96);
  for (double& v : in) v = 0.25 * noise(rng);
  for (const Case& c : cases) {
    std::vector<cd> ear0(77);
    for (int b = 0; b < 77; ++b)
      ear0[b] = std::abs(builder_set().band_frequencies[b]) < c.cutoff_hz ? 1.0 : 0.0;
    BinauralRun run;
    ASSERT_TRUE(run.ok());
    std::vector<double> e0, e1;
    ASSERT_TRUE(run.render(0, in, BinauralRun::weights_for_all(ear0, constant_weights(0.0)), &e0,
                           &e1));
    const double bin_hz = kFs / 2048.0;
    const double top = c.cutoff_hz < 1000.0 ? 2000.0 : 12000.0;
    const double step = c.cutoff_hz < 1000.0 ? 1.0 : 8.0;
    for (double bin = 0; bin * bin_hz <= top; bin += step) {
      const double f = bin * bin_hz;
      const double mag = std::abs(response(in, e0, static_cast<int>(bin)));
      if (f <= c.pass_below_hz) {
        EXPECT_NEAR(mag, 1.0, 0.01) << c.cutoff_hz << " Hz cutoff, " << f << " Hz";
      }
      if (f >= c.stop_above_hz) {
        EXPECT_LT(mag, 0.01) << c.cutoff_hz << " Hz cutoff, " << f << " Hz";
      }
    }
  }
}

TEST(BuilderThroughBinaural, BandFrequenciesGiveFractionalDelays) {
  // A phase of exp(-2 pi i f d / fs) per band, f the band's centre frequency,
  // delays narrow-band content by d samples. Band 0's mirror bands need
  // their negative frequencies for this to hold at the lowest frequencies.
  const double d = 0.5;
  std::vector<cd> ear0(77);
  for (int b = 0; b < 77; ++b)
    ear0[b] = std::polar(1.0, -2 * kPi * builder_set().band_frequencies[b] * d / kFs);
  const auto w = BinauralRun::weights_for_all(ear0, constant_weights(0.0));
  struct Case {
    double hz, tolerance;
  };
  const Case cases[] = {{20, 3e-4},    {50, 3e-4},     {100, 3e-4},   {150, 3e-4},
                        {1000, 5e-3},  {3000, 5e-3},   {10000, 5e-3}, {20000, 5e-3}};
  for (const Case& c : cases) {
    BinauralRun run;
    ASSERT_TRUE(run.ok());
    std::vector<double> in(512 * 24), e0, e1;
    for (std::size_t t = 0; t < in.size(); ++t) in[t] = std::cos(2 * kPi * c.hz * t / kFs);
    ASSERT_TRUE(run.render(0, in, w, &e0, &e1));
    double err = 0.0, ref = 0.0;
    for (std::size_t t = 512 * 8; t < in.size(); ++t) {
      const double ideal = std::cos(2 * kPi * c.hz * (t - 961.0 - d) / kFs);
      err += (e0[t] - ideal) * (e0[t] - ideal);
      ref += ideal * ideal;
    }
    EXPECT_LT(std::sqrt(err / ref), c.tolerance) << c.hz << " Hz";
  }
}

TEST(BuilderThroughBinaural, EngineMatchesDirectSumModel) {
  // The design was proven on the direct-sum model; the engine must compute
  // the same with the builder's set, for arbitrary complex band weights.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cd> ear0(77), ear1(77);
  for (int b = 0; b < 77; ++b) {
    ear0[b] = cd(u(rng), u(rng));
    ear1[b] = cd(u(rng), u(rng));
  }
  std::vector<double> in(512 * 4);
  for (double& v : in) v = u(rng);
  BinauralRun run;
  ASSERT_TRUE(run.ok());
  std::vector<double> e0, e1, m0, m1;
  ASSERT_TRUE(run.render(9, in, BinauralRun::weights_for_all(ear0, ear1), &e0, &e1));
  kernels_test::BinauralModel model(builder_set());
  model.set_weights(ear0, ear1);
  kernels_test::run_model(model, in, &m0, &m1);
  for (std::size_t t = 0; t < in.size(); ++t) {
    ASSERT_NEAR(e0[t], m0[t], 1e-12) << t;
    ASSERT_NEAR(e1[t], m1[t], 1e-12) << t;
  }
}

}  // namespace
