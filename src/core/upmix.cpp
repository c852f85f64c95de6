// Object upmix: per-band real gains, interpolated over the frame, applied to
// the five core channels' filter-bank values.
#include <cstring>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

void Renderer::upmix_object(int o) {
  const std::uint8_t* map = parameter_band_map(parameter_bands_ptr[o]);
  const int dpoints = n_dpoints[o];
  const bool steep = slope_idx[o] == 1;
  const unsigned o0 = dpoint_offsets[2 * o];
  const unsigned o1 = dpoint_offsets[2 * o + 1];
  const double* m_obj = matrix + static_cast<std::size_t>(o) * 2 * kCoreChannels * kMaxParameterBands;

  Complex (*dst)[kSlots] = object_spectra[o];
  std::memset(dst, 0, sizeof(Complex) * kBands * kSlots);

  for (int c = 0; c < kCoreChannels; ++c) {
    const double* row0 = m_obj + c * kMaxParameterBands;
    const double* row1 = m_obj + (kCoreChannels + c) * kMaxParameterBands;
    for (int b = 0; b < kBands; ++b) {
      const int pb = map[b];
      const double m0 = row0[pb];
      const double m1 = dpoints == 2 ? row1[pb] : m0;
      const double p = previous_gains[o][c][b];
      const Complex* x = channel_spectra[c][b];
      Complex* y = dst[b];
      double g[kSlots];
      if (!steep) {
        if (dpoints == 1) {
          for (int k = 0; k < kSlots; ++k) {
            const double t = static_cast<double>(k + 1) / 24.0;
            g[k] = t * m0 + (1.0 - t) * p;
          }
        } else {
          for (int k = 0; k < 12; ++k) {
            const double t = static_cast<double>(k + 1) / 12.0;
            g[k] = t * m0 + (1.0 - t) * p;
          }
          for (int k = 12; k < kSlots; ++k) {
            const double t = static_cast<double>(k - 11) / 12.0;
            g[k] = t * m1 + (1.0 - t) * m0;
          }
        }
      } else {
        // Offsets compare as unsigned: 24 and above never take effect.
        for (int k = 0; k < kSlots; ++k) {
          const unsigned uk = static_cast<unsigned>(k);
          g[k] = (dpoints == 2 && uk >= o1) ? m1 : (uk >= o0 ? m0 : p);
        }
      }
      for (int k = 0; k < kSlots; ++k) {
        y[k].re += g[k] * x[k].re;
        y[k].im += g[k] * x[k].im;
      }
      previous_gains[o][c][b] = g[kSlots - 1];
    }
  }
}

}  // namespace vell
