// The decoder's 64-point transform in its plain form, one transform at a
// time: swaps for the bit reversal, then six radix-2 passes, each product
// written out as four multiplies. The operation order is the library's, so
// its results must match bit for bit.
#pragma once
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/complex.h"

namespace vell_test {

struct PlainFft64 {
  std::uint8_t rev[64];
  vell::Complex tw[32];

  // Tables of its own, from the system sincos at angle j * (-2 pi) / 64.
  PlainFft64() {
    for (int i = 0; i < 64; ++i) {
      int r = 0;
      for (int b = 0; b < 6; ++b) r |= ((i >> b) & 1) << (5 - b);
      rev[i] = static_cast<std::uint8_t>(r);
    }
    tw[0] = {1.0, -0.0};
    for (int j = 1; j < 32; ++j) {
      double s, c;
      ::sincos(static_cast<double>(j) * (-2.0 * M_PI) / 64.0, &s, &c);
      tw[j] = {c, s};
    }
  }

  // Given tables (bit reversal of 64, the first 32 twiddles).
  PlainFft64(const std::uint8_t* bitrev, const vell::Complex* twiddle) {
    for (int i = 0; i < 64; ++i) rev[i] = bitrev[i];
    for (int j = 0; j < 32; ++j) tw[j] = twiddle[j];
  }

  void operator()(vell::Complex* y) const {
    for (int i = 0; i < 64; ++i) {
      if (rev[i] > i) std::swap(y[i], y[rev[i]]);
    }
    for (int h = 2; h <= 64; h <<= 1) {
      for (int g = 0; g < 64; g += h) {
        for (int m = 0; m < h / 2; ++m) {
          const vell::Complex w = tw[m * (64 / h)];
          vell::Complex& a = y[g + m];
          vell::Complex& b = y[g + m + h / 2];
          const vell::Complex p{b.re * w.re - b.im * w.im, b.re * w.im + b.im * w.re};
          b = {a.re - p.re, a.im - p.im};
          a = {a.re + p.re, a.im + p.im};
        }
      }
    }
  }
};

}  // namespace vell_test
