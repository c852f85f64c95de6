// The decoder's fixed 64-point radix-2 decimation-in-time complex
// transform, run on several slots at once, one per vector lane. Twiddles
// and bit reversal come from tables each handle computes once at create.
#pragma once
#include <cstdint>

#include "common/complex.h"
#include "common/lanes.h"

namespace vell {

struct Fft64Tables {
  std::uint8_t bitrev[64];
  Complex twiddle[32];  // entry j = exp(-2*pi*i*j/64)
  // The twiddles again, each part repeated over four lanes: a butterfly
  // loads them as vectors instead of spreading a scalar across its lanes.
  alignas(32) double twiddle_re[32][4];
  alignas(32) double twiddle_im[32][4];
};

// Fills the tables with the system sincos, angle j*(-2*pi)/64.
void fft64_init(Fft64Tables* t);

// Lanes of independent transforms: lane l of element i lives in v[i][l].

// One radix-2 butterfly of a stage: b' = a - b w, a' = a + b w.
template <typename V>
[[gnu::always_inline]] inline void lanes_butterfly(V& ar, V& ai, V& br, V& bi, const Fft64Tables& t,
                                                   int j) {
  V wr;
  V wi;
  lanes_load(wr, t.twiddle_re[j]);
  lanes_load(wi, t.twiddle_im[j]);
  const V pr = br * wr - bi * wi;
  const V pi = br * wi + bi * wr;
  br = ar - pr;
  bi = ai - pi;
  ar = ar + pr;
  ai = ai + pi;
}

// The six radix-2 decimation-in-time stages of the forward transform
// F[q] = sum_k Y[k] exp(-2*pi*i*k*q/64) on every lane of re/im (64 vectors
// each) whose elements are already in bit-reversed order. Stages run in pairs on
// four elements held in registers: the butterflies of one stage touch
// disjoint elements, so this only changes when each is done, not how.
template <typename V>
[[gnu::always_inline]] inline void fft64_stages_lanes(const Fft64Tables& t, V* re, V* im) {
  for (int h = 2; h <= 32; h <<= 2) {
    const int half = h >> 1;
    const int stride = 64 / h;
    for (int g = 0; g < 64; g += 2 * h) {
      for (int m = 0; m < half; ++m) {
        const int a = g + m;
        const int b = a + half;
        const int c = a + h;
        const int d = c + half;
        V ar = re[a], ai = im[a], br = re[b], bi = im[b];
        V cr = re[c], ci = im[c], dr = re[d], di = im[d];
        lanes_butterfly(ar, ai, br, bi, t, m * stride);
        lanes_butterfly(cr, ci, dr, di, t, m * stride);
        lanes_butterfly(ar, ai, cr, ci, t, m * (stride / 2));
        lanes_butterfly(br, bi, dr, di, t, (m + half) * (stride / 2));
        re[a] = ar;
        im[a] = ai;
        re[b] = br;
        im[b] = bi;
        re[c] = cr;
        im[c] = ci;
        re[d] = dr;
        im[d] = di;
      }
    }
  }
}

}  // namespace vell
