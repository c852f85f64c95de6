// Surround post-processing: 10-slot delay and -90 degree rotation of the
// surround channels, with a band-0 DC filter along time.
#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

void Renderer::surround_post() {
  const Complex* h = tables::kDcFilterTaps;
  for (int q = 0; q < 2; ++q) {
    Complex (*spec)[kSlots] = channel_spectra[3 + q];
    Complex (*delay)[kBands] = surround_delay[q];
    Complex* hist = band0_history[q];
    for (int group = 0; group < kSlots / 4; ++group) {
      const int s0 = 4 * group;
      Complex incoming[4][kBands];
      for (int r = 0; r < 4; ++r) {
        for (int b = 0; b < kBands; ++b) {
          incoming[r][b] = spec[b][s0 + r];
          const Complex d = delay[r][b];
          spec[b][s0 + r] = {d.im, -d.re};  // -i * d
        }
      }
      Complex m[24];
      for (int k = 0; k < kBand0History; ++k) m[k] = hist[k];
      for (int r = 0; r < 4; ++r) m[kBand0History + r] = incoming[r][0];
      if (dc_filter) {
        for (int r = 0; r < 4; ++r) {
          double re = 0.0;
          double im = 0.0;
          for (int k = 0; k < 21; ++k) {
            re += h[k].re * m[r + k].re - h[k].im * m[r + k].im;
            im += h[k].re * m[r + k].im + h[k].im * m[r + k].re;
          }
          spec[0][s0 + r] = {2.0 * re, 2.0 * im};
        }
      }
      for (int k = 0; k < kBand0History; ++k) hist[k] = m[4 + k];
      for (int r = 0; r < 6; ++r) {
        for (int b = 0; b < kBands; ++b) delay[r][b] = delay[r + 4][b];
      }
      for (int r = 0; r < 4; ++r) {
        for (int b = 0; b < kBands; ++b) delay[6 + r][b] = incoming[r][b];
      }
    }
  }
}

}  // namespace vell
