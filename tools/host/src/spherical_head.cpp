/*
 * Builds a synthetic head-related field as coefficients of the 36 real spherical harmonics up to
 * degree 5. spherical_head samples a sphere model on a grid of directions, has sh_basis evaluate
 * the harmonics for each one, and adds weight times harmonic times response into per-ear delay and
 * per-band response tables. The order in which sh_basis fills Y is therefore also the order of the
 * stored coefficients, so the two must change together.
 */
#include "vellmix_host/spherical_head.h"

#include <cmath>
#include <complex>

namespace vell::host {
namespace {
constexpr double kPi = 3.14159265358979323846;

}  // namespace

void sh_basis(const double u[3], double Y[36]) {
  // Azimuth is zero along +u[1] and grows toward -u[0]. At a pole the angle is arbitrary, but rho
  // is zero there, so the terms that use it vanish.
  const double phi = std::atan2(-u[0], u[1]);
  const double s = std::fmax(-1.0, std::fmin(1.0, u[2]));
  const double rho = std::sqrt(std::fmax(0.0, 1.0 - s * s));
  for (int am = 0; am <= 5; ++am) {
    double P[6] = {};
    double pmm = 1.0;
    for (int i = 1; i <= am; ++i) pmm *= -(2.0 * i - 1.0) * rho;
    P[am] = pmm;
    if (am < 5) P[am + 1] = (2.0 * am + 1.0) * s * pmm;
    for (int k = am + 2; k <= 5; ++k)
      P[k] = ((2.0 * k - 1.0) * s * P[k - 1] - (k + am - 1.0) * P[k - 2]) / (k - am);
    for (int l = am; l <= 5; ++l) {
      double ratio = 1.0;
      // Forms (l-am)!/(l+am)! without computing factorials: l=2, am=1 divides by 2 and 3, giving
      // 1/6.
      for (int i = l - am + 1; i <= l + am; ++i) ratio /= i;
      const double N = std::sqrt((2.0 * l + 1.0) / (4.0 * kPi) * ratio);
      if (am == 0) {
        Y[l * l + l] = N * P[l];
      } else {
        Y[l * l + l + am] = std::sqrt(2.0) * N * P[l] * std::cos(am * phi);
        Y[l * l + l - am] = std::sqrt(2.0) * N * P[l] * std::sin(am * phi);
      }
    }
  }
}

// A rigid sphere of radius 8.75 cm: one-pole head shadow per ear and a
// Woodworth-style ear delay, projected onto the harmonics by quadrature
// (12 Gauss-Legendre rings x 24 azimuths).
SphericalHeadField spherical_head(const std::vector<double>& band_frequencies) {
  SphericalHeadField f;
  const double a = 0.0875, c = 343.3, w0 = c / a;
  const double ears[2][3] = {{-1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};  // left, right
  const int rings = 12, azimuths = 24;
  for (int i = 0; i < rings; ++i) {
    // Gauss-Legendre node and weight by Newton iteration.
    double z = std::cos(kPi * (i + 0.75) / (rings + 0.5)), dp = 1.0;
    for (int it = 0; it < 60; ++it) {
      double p0 = 1.0, p1 = z;
      for (int k = 2; k <= rings; ++k) {
        const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = rings * (z * p1 - p0) / (z * z - 1.0);
      z -= p1 / dp;
    }
    // Ring weight times azimuth step; over the whole grid these weights sum to 4 pi.
    const double w = 2.0 / ((1.0 - z * z) * dp * dp) * 2.0 * kPi / azimuths;
    for (int j = 0; j < azimuths; ++j) {
      const double phi = 2.0 * kPi * (j + 0.5) / azimuths;
      const double rho = std::sqrt(1.0 - z * z);
      const double u[3] = {rho * std::cos(phi), rho * std::sin(phi), z};
      double Y[36];
      sh_basis(u, Y);
      for (int e = 0; e < 2; ++e) {
        const double cos_t = u[0] * ears[e][0] + u[1] * ears[e][1] + u[2] * ears[e][2];
        const double theta = std::acos(std::fmax(-1.0, std::fmin(1.0, cos_t)));
        // Gain reached at high frequency: 2.0 facing the ear, 0.1 at 150 degrees, back up to about
        // 0.28 at 180.
        const double alpha = 1.05 + 0.95 * std::cos(theta * 180.0 / 150.0);
        const double t = theta <= kPi / 2 ? 1.0 - cos_t : 1.0 + theta - kPi / 2;
        const double delay = 48000.0 * a / c * t;  // samples, 0 .. about 31
        // The sums use +=, so a default SphericalHeadField must start sized and zeroed, and
        // band_frequencies needs at least 77 entries.
        for (int n = 0; n < 36; ++n) f.delays[2 * n + e] += w * Y[n] * delay;
        for (int b = 0; b < 77; ++b) {
          const double x = 2.0 * kPi * band_frequencies[b] / (2.0 * w0);
          const std::complex<double> h =
              std::complex<double>(1.0, alpha * x) / std::complex<double>(1.0, x);
          for (int n = 0; n < 36; ++n) {
            double* p = &f.coefficients[2 * ((2 * n + e) * 77 + b)];
            p[0] += w * Y[n] * h.real();
            p[1] += w * Y[n] * h.imag();
          }
        }
      }
    }
  }
  return f;
}

}  // namespace vell::host
