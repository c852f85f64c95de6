// One block of 512 frames: analysis and hybrid split per object, ear and
// mono mixing, room, synthesis list, synthesis matrix and window per ear.
#include <cmath>

#include "binaural/renderer.h"

namespace vell::binaural {

std::int32_t Renderer::process(const double* objects, const double* ear_weights,
                               const double* room_sends, double output_gain,
                               double* output) noexcept {
  if (!kernels_configured || !room_configured) {
    set_error(error, "binaural renderer is not configured");
    return -1;
  }
  if (objects == nullptr || ear_weights == nullptr || room_sends == nullptr ||
      output == nullptr || !std::isfinite(output_gain)) {
    set_error(error, "invalid binaural process arguments");
    return -1;
  }

  Complex bands[kFilterBands];
  Complex frames[kObjects][kHybridBands];
  Complex ears[kEars][kHybridBands];
  Complex mono[kHybridBands];
  Complex room_out[kEars][kHybridBands];
  Complex folded[kFilterBands];
  double samples[kSlotSamples];

  for (int n = 0; n < kSlotsPerBlock; ++n) {
    const double* block = objects + static_cast<std::size_t>(kObjects) * kSlotSamples * n;
    for (int k = 0; k < kObjects; ++k) {
      band_analysis_slot(tables, kernels, &analysis[k], block + k, kObjects, bands, frames[k]);
    }

    for (int b = 0; b < kHybridBands; ++b) {
      Complex e0{0.0, 0.0};
      Complex e1{0.0, 0.0};
      Complex m{0.0, 0.0};
      for (int k = 0; k < kObjects; ++k) {
        const Complex h = frames[k][b];
        const double* w0p = ear_weights + 2 * ((2 * k) * kHybridBands + b);
        const double* w1p = ear_weights + 2 * ((2 * k + 1) * kHybridBands + b);
        const Complex w0{w0p[0], w0p[1]};
        const Complex w1{w1p[0], w1p[1]};
        e0.re += w0.re * h.re - w0.im * h.im;
        e0.im += w0.re * h.im + w0.im * h.re;
        e1.re += w1.re * h.re - w1.im * h.im;
        e1.im += w1.re * h.im + w1.im * h.re;
        m.re += room_sends[k] * h.re;
        m.im += room_sends[k] * h.im;
      }
      ears[0][b] = e0;
      ears[1][b] = e1;
      mono[b] = m;
    }

    process_room(mono, room_out[0], room_out[1]);

    for (int e = 0; e < kEars; ++e) {
      for (int b = 0; b < kHybridBands; ++b) {
        ears[e][b].re += room_out[e][b].re;
        ears[e][b].im += room_out[e][b].im;
      }
      band_synthesis_slot(kernels, &synthesis[e], ears[e], folded, samples);
      double* out = output + 2 * kSlotSamples * n + e;
      for (int i = 0; i < kSlotSamples; ++i) out[2 * i] = output_gain * samples[i];
    }
  }
  return 0;
}

}  // namespace vell::binaural
