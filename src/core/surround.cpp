// Surround post-processing: 10-slot delay and -90 degree rotation of the
// surround channels, with a band-0 DC filter along time.
#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

namespace {

constexpr int kGroupSlots = 4;  // slots moved through the delay at a time
// Band-0 values the filter sees per group: the history and the group.
constexpr int kFilterWindow = kBand0History + kGroupSlots;
static_assert(kBand0History + 1 == tables::kDcFilterTapCount);

}  // namespace

void Renderer::surround_post() {
  surround_post_channel(0);
  surround_post_channel(1);
}

void Renderer::surround_post_channel(int q) {
  const Complex* h = tables::kDcFilterTaps;
  {
    Complex (*spec)[kSlots] = state.channel_spectra[kFrontChannels + q];  // the surround pair
    Complex (*delay)[kBands] = state.surround_delay[q];
    Complex* hist = state.band0_history[q];
    for (int group = 0; group < kSlots / kGroupSlots; ++group) {
      const int s0 = kGroupSlots * group;
      Complex incoming[kGroupSlots][kBands];
      for (int r = 0; r < kGroupSlots; ++r) {
        for (int b = 0; b < kBands; ++b) {
          incoming[r][b] = spec[b][s0 + r];
          const Complex d = delay[r][b];
          spec[b][s0 + r] = {d.im, -d.re};  // -i * d
        }
      }
      Complex m[kFilterWindow];
      for (int k = 0; k < kBand0History; ++k) m[k] = hist[k];
      for (int r = 0; r < kGroupSlots; ++r) m[kBand0History + r] = incoming[r][0];
      if (dc_filter) {
        for (int r = 0; r < kGroupSlots; ++r) {
          double re = 0.0;
          double im = 0.0;
          for (int k = 0; k < tables::kDcFilterTapCount; ++k) {
            re += h[k].re * m[r + k].re - h[k].im * m[r + k].im;
            im += h[k].re * m[r + k].im + h[k].im * m[r + k].re;
          }
          spec[0][s0 + r] = {2.0 * re, 2.0 * im};
        }
      }
      for (int k = 0; k < kBand0History; ++k) hist[k] = m[kGroupSlots + k];
      // The delay line moves on by one group: the oldest group has left.
      constexpr int kKept = kSurroundDelaySlots - kGroupSlots;
      for (int r = 0; r < kKept; ++r) {
        for (int b = 0; b < kBands; ++b) delay[r][b] = delay[r + kGroupSlots][b];
      }
      for (int r = 0; r < kGroupSlots; ++r) {
        for (int b = 0; b < kBands; ++b) delay[kKept + r][b] = incoming[r][b];
      }
    }
  }
}

}  // namespace vell
