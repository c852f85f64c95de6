#include "vellmix_host/ear_weights.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace vell::host {

double ear_weights_from_field(const Field& field, const double direction[3], double gain,
                              double* out) {
  const FieldValue v = evaluate_field(field, direction);
  // The whole slots of the earlier ear are the part of both delays the SOFA
  // renderer applies as a delay; what remains is its per-band phase.
  const double slots = std::floor(std::fmin(v.delay[0], v.delay[1]) / 64.0);
  const double base = std::isfinite(slots) ? 64.0 * slots : 0.0;
  for (int e = 0; e < kFieldEars; ++e) {
    const double frac = v.delay[e] - base;
    for (int b = 0; b < 77; ++b) {
      // Bands with a negative centre take the phase of a negative frequency,
      // which delays their mirrored content the right way.
      const double f = field.band_frequencies[static_cast<std::size_t>(b)];
      const std::complex<double> w =
          gain * v.response[e][b] * std::polar(1.0, -2.0 * std::numbers::pi * f * frac / 48000.0);
      out[2 * (77 * e + b)] = w.real();
      out[2 * (77 * e + b) + 1] = w.imag();
    }
  }
  return base;
}

}  // namespace vell::host
