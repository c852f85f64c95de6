/*
 * Builds the lookup tables, then transforms in place: bit-reversed reordering first, then six
 * butterfly stages that double the block length from 2 to 64.
 */
#include "common/fft64.h"

#include <cmath>

namespace vell {

void fft64_init(Fft64Tables* t) {
  for (int i = 0; i < 64; ++i) {
    int r = 0;
    // Index 1 (000001) becomes 32 (100000).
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
}

void fft64_forward(const Fft64Tables& t, Complex* y) {
  for (int i = 0; i < 64; ++i) {
    int r = t.bitrev[i];
    // Swaps from the lower index only: the reversal is its own inverse, so a second swap would
    // undo the first.
    if (r > i) {
      Complex tmp = y[i];
      y[i] = y[r];
      y[r] = tmp;
    }
  }
  for (int h = 2; h <= 64; h <<= 1) {
    const int half = h >> 1;
    const int stride = 64 / h;
    for (int g = 0; g < 64; g += h) {
      for (int m = 0; m < half; ++m) {
        const Complex w = t.twiddle[m * stride];
        Complex& a = y[g + m];
        Complex& b = y[g + m + half];
        const Complex p{b.re * w.re - b.im * w.im, b.re * w.im + b.im * w.re};
        // b is written first because it needs the old a.
        b = {a.re - p.re, a.im - p.im};
        a = {a.re + p.re, a.im + p.im};
      }
    }
  }
}

}  // namespace vell
