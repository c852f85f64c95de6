// Simple analytic head-related field for the SOFA renderer: a rigid sphere
// with a one-pole head shadow per ear and a Woodworth-style ear delay,
// projected onto real spherical harmonics of orders 0..5.
#pragma once
#include <vector>

namespace vell::host {

// Real spherical harmonics of orders 0..5 at unit direction u, index
// l*l + l + m; azimuth atan2(-x, y) (x right, y ahead, z up),
// Condon-Shortley phase.
void sh_basis(const double u[3], double Y[36]);

struct SphericalHeadField {
  std::vector<double> coefficients = std::vector<double>(36 * 2 * 77 * 2);  // [coef][ear][band] complex
  std::vector<double> delays = std::vector<double>(36 * 2);                 // [coef][ear], samples
  double limits[4] = {0.0, 40.0, 0.0, 40.0};                                // per ear, samples
};

// The field of a sphere of radius 8.75 cm for the 77 band centre
// frequencies (Hz), by quadrature over 12 Gauss-Legendre rings x 24 azimuths.
SphericalHeadField spherical_head(const std::vector<double>& band_frequencies);

}  // namespace vell::host
