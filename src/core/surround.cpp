// Surround post-processing: 10-slot delay and -90 degree rotation of the
// surround channels, with a band-0 DC filter along time.
#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

namespace {

// Band-0 values the filter sees in a frame: the history, then the frame's.
constexpr int kFilterWindow = kBand0History + kSlots;
static_assert(kBand0History + 1 == tables::kDcFilterTapCount);

}  // namespace

void Renderer::surround_post() {
  surround_post_channel(0);
  surround_post_channel(1);
}

void Renderer::surround_post_channel(int q) {
  Complex (*spec)[kSlots] = state.channel_spectra[kFrontChannels + q];  // the surround pair
  // The delay is a ring of slots, oldest at `pos`: slot s leaves the one
  // that entered ten slots before it, rotated, and takes its place.
  Complex (*ring)[kBands] = state.surround_delay[q];
  const int pos = state.surround_delay_pos[q];
  Complex* hist = state.band0_history[q];

  Complex m[kFilterWindow];
  for (int k = 0; k < kBand0History; ++k) m[k] = hist[k];
  for (int s = 0; s < kSlots; ++s) m[kBand0History + s] = spec[0][s];

  for (int s = 0; s < kSlots; ++s) {
    Complex* d = ring[(pos + s) % kSurroundDelaySlots];
    for (int b = 0; b < kBands; ++b) {
      const Complex in = spec[b][s];
      spec[b][s] = {d[b].im, -d[b].re};  // -i * d
      d[b] = in;
    }
  }
  state.surround_delay_pos[q] = static_cast<std::uint8_t>((pos + kSlots) % kSurroundDelaySlots);

  if (dc_filter) {
    const Complex* h = tables::kDcFilterTaps;
    for (int s = 0; s < kSlots; ++s) {
      double re = 0.0;
      double im = 0.0;
      for (int k = 0; k < tables::kDcFilterTapCount; ++k) {
        re += h[k].re * m[s + k].re - h[k].im * m[s + k].im;
        im += h[k].re * m[s + k].im + h[k].im * m[s + k].re;
      }
      spec[0][s] = {2.0 * re, 2.0 * im};
    }
  }
  for (int k = 0; k < kBand0History; ++k) hist[k] = m[kSlots + k];
}

}  // namespace vell
