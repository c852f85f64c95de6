/*
 * Fills the bit-reversal and twiddle tables that the lane transforms read, and must run before any
 * of them.
 */
#include "core/fft64.h"

#include <cmath>

namespace vell {

void fft64_init(Fft64Tables* t) {
  for (int i = 0; i < 64; ++i) {
    int r = 0;
    // Bit b moves to bit 5 - b: i = 6 (000110) gives 24 (011000).
    for (int b = 0; b < 6; ++b) r |= ((i >> b) & 1) << (5 - b);
    t->bitrev[i] = static_cast<std::uint8_t>(r);
  }
  t->twiddle[0] = {1.0, -0.0};
  for (int j = 1; j < 32; ++j) {
    double s = 0.0;
    double c = 0.0;
    ::sincos(static_cast<double>(j) * (-2.0 * M_PI) / 64.0, &s, &c);
    t->twiddle[j] = {c, s};
  }
  for (int j = 0; j < 32; ++j) {
    for (int l = 0; l < 4; ++l) {
      t->twiddle_re[j][l] = t->twiddle[j].re;
      t->twiddle_im[j][l] = t->twiddle[j].im;
    }
  }
}

}  // namespace vell
