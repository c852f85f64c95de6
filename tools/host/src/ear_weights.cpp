#include "vellmix_host/ear_weights.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "phase_loss.h"
#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"

namespace vell::host {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kBandCount = 77;
constexpr double kSlot = 64.0;

// The level table, or nullptr where it cannot be measured (no memory):
// then ears in different slots get the phase alone.
const PhaseLossTable* phase_level() {
  try {
    std::string error;
    return phase_loss_table(&error);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

double ear_weights_from_field(const Field& field, const double direction[3], double gain,
                              double* out) {
  const FieldValue v = evaluate_field(field, direction);
  const double early = std::fmin(v.delay[0], v.delay[1]), late = std::fmax(v.delay[0], v.delay[1]);
  // While both ears fall into one slot, the whole slots are what the SOFA
  // renderer applies as a delay and the rest is its own per-band phase: the
  // weights are its path gains. Ears in different slots cannot be matched
  // that way (a whole slot as phase wrecks the band), so both are advanced
  // by whole samples to put the earlier ear near 0, and each band is
  // rescaled from the level the SOFA renderer's phase keeps to the level
  // this smaller phase keeps.
  double base = kSlot * std::floor(early / kSlot);
  const bool one_slot = !(late - base >= kSlot);  // also true for NaN delays
  if (!one_slot) base = std::floor(early);
  const PhaseLossTable* level = one_slot ? nullptr : phase_level();
  if (!std::isfinite(base)) base = 0.0;
  for (int e = 0; e < kFieldEars; ++e) {
    const double rest = v.delay[e] - base;
    const double frac = v.delay[e] - kSlot * std::floor(v.delay[e] / kSlot);
    for (int b = 0; b < kBandCount; ++b) {
      // Bands with a negative centre take the phase of a negative frequency,
      // which delays their mirrored content the right way.
      const double f = field.band_frequencies[static_cast<std::size_t>(b)];
      double g = gain;
      if (level != nullptr && rest < kSlot)
        g *= phase_loss_at(*level, b, frac) / phase_loss_at(*level, b, rest);
      const std::complex<double> w =
          g * v.response[e][b] * std::polar(1.0, -2.0 * kPi * f * rest / kSampleRate);
      out[2 * (77 * e + b)] = w.real();
      out[2 * (77 * e + b) + 1] = w.imag();
    }
  }
  return base;
}

}  // namespace vell::host
