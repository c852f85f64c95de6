// Orthonormal real spherical harmonics via the associated Legendre
// recurrence (Condon-Shortley phase included in P).
#include "sofa/harmonics.h"

#include <cmath>

namespace vell::sofa_binaural {

namespace {

constexpr int kOrder = 5;
constexpr double kFourPi = 12.566370614359172;

double factorial(int n) {
  double f = 1.0;
  for (int i = 2; i <= n; ++i) f *= static_cast<double>(i);
  return f;
}

double double_factorial(int n) {  // (-1)!! = 1
  double f = 1.0;
  for (int i = n; i > 1; i -= 2) f *= static_cast<double>(i);
  return f;
}

// N[l][am], the normalisation of each order and degree, the same
// expression as written out per direction, made once when the library loads.
struct Normalisation {
  double N[kOrder + 1][kOrder + 1] = {};
  double start[kOrder + 1] = {};  // (-1)^am (2 am - 1)!!
  Normalisation() {
    for (int am = 0; am <= kOrder; ++am) {
      start[am] = ((am & 1) ? -1.0 : 1.0) * double_factorial(2 * am - 1);
      for (int l = am; l <= kOrder; ++l)
        N[l][am] = std::sqrt((2.0 * l + 1.0) / kFourPi * factorial(l - am) / factorial(l + am));
    }
  }
};

const Normalisation kNormalisation;

}  // namespace

void direction_weights(const double u[3], double Y[36]) {
  const double phi = std::atan2(-u[0], u[1]);
  double s = u[2];
  if (s < -1.0) s = -1.0;
  if (s > 1.0) s = 1.0;
  const double one_minus = 1.0 - s * s;
  for (int am = 0; am <= kOrder; ++am) {
    // P[l] = P_l^am(s) for l = am..5.
    double P[kOrder + 1] = {};
    double base = 1.0;  // (1 - s^2)^0, also at the poles
    if (am != 0) base = one_minus > 0.0 ? std::pow(one_minus, 0.5 * am) : 0.0;
    P[am] = kNormalisation.start[am] * base;
    if (am + 1 <= kOrder) P[am + 1] = (2.0 * am + 1.0) * s * P[am];
    for (int k = am + 2; k <= kOrder; ++k) {
      P[k] = ((2.0 * k - 1.0) * s * P[k - 1] - (k + am - 1.0) * P[k - 2]) /
             static_cast<double>(k - am);
    }
    // Once per degree: the calls may set errno, so they are not merged.
    const double c = am == 0 ? 0.0 : std::cos(am * phi);
    const double sn = am == 0 ? 0.0 : std::sin(am * phi);
    for (int l = am; l <= kOrder; ++l) {
      const double N = kNormalisation.N[l][am];
      if (am == 0) {
        Y[l * l + l] = N * P[l];
      } else {
        const double w = std::sqrt(2.0) * N * P[l];
        Y[l * l + l + am] = w * c;
        Y[l * l + l - am] = w * sn;
      }
    }
  }
}

}  // namespace vell::sofa_binaural
