// One block of 512 frames: analysis and hybrid split per object, ear and
// mono mixing, room, synthesis list, synthesis matrix and window per ear.
#include <cmath>

#include "binaural/pair.h"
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
  Complex ear_frames[kSlotsPerBlock][kEars][kHybridBands];
  Complex mono[kHybridBands];
  Complex room_out[kEars][kHybridBands];
  double samples[kSlotsPerBlock][kEars][kSlotSamples];

  for (int n = 0; n < kSlotsPerBlock; ++n) {
    Complex (&ears)[kEars][kHybridBands] = ear_frames[n];
    const double* block = objects + static_cast<std::size_t>(kObjects) * kSlotSamples * n;
    for (int k = 0; k < kObjects; ++k) {
      band_analysis_slot(tables, kernels, &analysis[k], block + k, kObjects, bands, frames[k],
                         level);
    }

    for (int b = 0; b < kHybridBands; ++b) {
      Pair e0 = {};
      Pair e1 = {};
      Pair m = {};
      for (int k = 0; k < kObjects; ++k) {
        const Pair h = load(frames[k][b]);
        const Pair hi = times_i(h);
        const double* w0 = ear_weights + 2 * ((2 * k) * kHybridBands + b);
        const double* w1 = ear_weights + 2 * ((2 * k + 1) * kHybridBands + b);
        e0 += splat(w0[0]) * h + splat(w0[1]) * hi;
        e1 += splat(w1[0]) * h + splat(w1[1]) * hi;
        m += splat(room_sends[k]) * h;
      }
      store(ears[0] + b, e0);
      store(ears[1] + b, e1);
      store(mono + b, m);
    }

    process_room(mono, room_out[0], room_out[1]);

    for (int e = 0; e < kEars; ++e) {
      for (int b = 0; b < kHybridBands; ++b) {
        store(ears[e] + b, load(ears[e][b]) + load(room_out[e][b]));
      }
    }
  }

  // Synthesis needs nothing of later slots, so all eight slots of both ears
  // go through it together.
  band_synthesis_slots(kernels, synthesis, &ear_frames[0][0][0], kSlotsPerBlock,
                       &samples[0][0][0], level);
  for (int n = 0; n < kSlotsPerBlock; ++n) {
    for (int e = 0; e < kEars; ++e) {
      double* out = output + 2 * kSlotSamples * n + e;
      for (int i = 0; i < kSlotSamples; ++i) out[2 * i] = output_gain * samples[n][e][i];
    }
  }
  return 0;
}

}  // namespace vell::binaural
