// Direction weights against closed forms and numerical orthonormality.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sofa/harmonics.h"

namespace {

using vell::sofa_binaural::direction_weights;

constexpr double kPi = 3.14159265358979323846;

// Closed forms of orders 0..2 in Cartesian coordinates (x right, y ahead,
// z up, azimuth positive to the left, Condon-Shortley phase).
void closed_form(double x, double y, double z, double Y[9]) {
  const double c0 = 1.0 / std::sqrt(4.0 * kPi);
  const double c1 = std::sqrt(3.0 / (4.0 * kPi));
  const double c2 = std::sqrt(15.0 / (4.0 * kPi));
  const double c20 = std::sqrt(5.0 / (4.0 * kPi));
  Y[0] = c0;
  Y[1] = c1 * x;   // m = -1: sin(phi) with phi = atan2(-x, y)
  Y[2] = c1 * z;
  Y[3] = -c1 * y;  // m = +1
  Y[4] = -c2 * x * y;
  Y[5] = c2 * z * x;
  Y[6] = c20 * 0.5 * (3.0 * z * z - 1.0);
  Y[7] = -c2 * z * y;
  Y[8] = 0.5 * c2 * (y * y - x * x);
}

TEST(SofaHarmonics, MatchClosedFormsUpToOrderTwo) {
  const double dirs[][3] = {{0, 1, 0},  {1, 0, 0},      {0, 0, 1},     {0, 0, -1},
                            {-1, 0, 0}, {0.6, 0.8, 0},  {0.3, -0.4, 0.866}, {-0.5, -0.5, -0.7071}};
  for (const auto& d0 : dirs) {
    const double n = std::sqrt(d0[0] * d0[0] + d0[1] * d0[1] + d0[2] * d0[2]);
    const double u[3] = {d0[0] / n, d0[1] / n, d0[2] / n};
    double Y[36];
    double ref[9];
    direction_weights(u, Y);
    closed_form(u[0], u[1], u[2], ref);
    for (int c = 0; c < 9; ++c) {
      EXPECT_NEAR(Y[c], ref[c], 1e-14) << "c=" << c << " dir=" << u[0] << "," << u[1] << "," << u[2];
    }
  }
}

// Gauss-Legendre nodes in z times a uniform azimuth grid integrate products
// of degree <= 10 exactly.
TEST(SofaHarmonics, OrthonormalOverTheSphereUpToOrderFive) {
  constexpr int kNodes = 12;
  double nodes[kNodes];
  double weights[kNodes];
  for (int i = 0; i < kNodes; ++i) {
    double x = std::cos(kPi * (i + 0.75) / (kNodes + 0.5));
    double dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= kNodes; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = kNodes * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-16) break;
    }
    nodes[i] = x;
    weights[i] = 2.0 / ((1.0 - x * x) * dp * dp);
  }
  constexpr int kAzimuths = 24;
  std::vector<double> gram(36 * 36, 0.0);
  for (int i = 0; i < kNodes; ++i) {
    const double z = nodes[i];
    const double rho = std::sqrt(1.0 - z * z);
    for (int a = 0; a < kAzimuths; ++a) {
      const double phi = 2.0 * kPi * (a + 0.3) / kAzimuths;
      const double u[3] = {rho * std::cos(phi), rho * std::sin(phi), z};
      double Y[36];
      direction_weights(u, Y);
      const double w = weights[i] * 2.0 * kPi / kAzimuths;
      for (int p = 0; p < 36; ++p)
        for (int q = 0; q < 36; ++q) gram[36 * p + q] += w * Y[p] * Y[q];
    }
  }
  for (int p = 0; p < 36; ++p)
    for (int q = 0; q < 36; ++q)
      EXPECT_NEAR(gram[36 * p + q], p == q ? 1.0 : 0.0, 1e-12) << p << "," << q;
}

TEST(SofaHarmonics, PolesAndAzimuthSign) {
  double Y[36];
  // Straight up: only the m = 0 terms survive, each sqrt((2l+1)/4pi).
  const double up[3] = {0.0, 0.0, 1.0};
  direction_weights(up, Y);
  for (int l = 0; l <= 5; ++l) {
    for (int m = -l; m <= l; ++m) {
      const double expect = m == 0 ? std::sqrt((2.0 * l + 1.0) / (4.0 * kPi)) : 0.0;
      EXPECT_NEAR(Y[l * l + l + m], expect, 1e-14);
    }
  }
  // A source on the left (-x) has azimuth +90 degrees: sin(phi) = 1, so the
  // m = -1 weight is negative (Condon-Shortley) and the m = +1 weight zero.
  const double left[3] = {-1.0, 0.0, 0.0};
  direction_weights(left, Y);
  EXPECT_NEAR(Y[1], -std::sqrt(3.0 / (4.0 * kPi)), 1e-15);
  EXPECT_NEAR(Y[3], 0.0, 1e-15);
}

}  // namespace
