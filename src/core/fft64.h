// Fixed 64-point radix-2 decimation-in-time complex FFT shared by the
// filter-bank engines. Twiddles and bit reversal come from caller tables so
// each engine keeps its own (computed once at create).
#pragma once
#include <cstdint>

namespace vell {

struct Complex {
  double re;
  double im;
};

struct Fft64Tables {
  std::uint8_t bitrev[64];
  Complex twiddle[32];  // entry j = exp(-2*pi*i*j/64)
};

// Fills the tables with the system sincos, angle j*(-2*pi)/64.
void fft64_init(Fft64Tables* t);

}  // namespace vell

#include "common/lanes.h"

namespace vell {

// Lanes of independent transforms: lane l of element i lives in v[i][l].

// One radix-2 butterfly of a stage: b' = a - b w, a' = a + b w.
template <typename V>
[[gnu::always_inline]] inline void lanes_butterfly(V& ar, V& ai, V& br, V& bi, const Complex& w) {
  V wr;
  V wi;
  lanes_splat(wr, w.re);
  lanes_splat(wi, w.im);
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
        lanes_butterfly(ar, ai, br, bi, t.twiddle[m * stride]);
        lanes_butterfly(cr, ci, dr, di, t.twiddle[m * stride]);
        lanes_butterfly(ar, ai, cr, ci, t.twiddle[m * (stride / 2)]);
        lanes_butterfly(br, bi, dr, di, t.twiddle[(m + half) * (stride / 2)]);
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

namespace vell {

// Complex values c[0..L-1] (interleaved re, im) to one lane each of re, im.
[[gnu::always_inline]] inline void lanes_deinterleave(Lanes2& re, Lanes2& im, const Complex* c) {
  Lanes2 q0;
  Lanes2 q1;
  lanes_load(q0, &c[0].re);
  lanes_load(q1, &c[1].re);
  re = __builtin_shufflevector(q0, q1, 0, 2);
  im = __builtin_shufflevector(q0, q1, 1, 3);
}

[[gnu::always_inline]] inline void lanes_deinterleave(Lanes4& re, Lanes4& im, const Complex* c) {
  Lanes4 q0;
  Lanes4 q1;
  lanes_load(q0, &c[0].re);
  lanes_load(q1, &c[2].re);
  re = __builtin_shufflevector(q0, q1, 0, 2, 4, 6);
  im = __builtin_shufflevector(q0, q1, 1, 3, 5, 7);
}

// The inverse: lane l of re, im to c[l].
[[gnu::always_inline]] inline void lanes_interleave(Complex* c, const Lanes2& re, const Lanes2& im) {
  lanes_store(&c[0].re, Lanes2{__builtin_shufflevector(re, im, 0, 2)});
  lanes_store(&c[1].re, Lanes2{__builtin_shufflevector(re, im, 1, 3)});
}

[[gnu::always_inline]] inline void lanes_interleave(Complex* c, const Lanes4& re, const Lanes4& im) {
  lanes_store(&c[0].re, Lanes4{__builtin_shufflevector(re, im, 0, 4, 1, 5)});
  lanes_store(&c[2].re, Lanes4{__builtin_shufflevector(re, im, 2, 6, 3, 7)});
}

// Square transpose: row i of the result holds lane i of every input, so
// in[k][l] becomes out[l] at k (out rows are `stride` doubles apart).
[[gnu::always_inline]] inline void lanes_transpose(double* out, int stride, const Lanes2* in) {
  lanes_store(out, Lanes2{__builtin_shufflevector(in[0], in[1], 0, 2)});
  lanes_store(out + stride, Lanes2{__builtin_shufflevector(in[0], in[1], 1, 3)});
}

[[gnu::always_inline]] inline void lanes_transpose(double* out, int stride, const Lanes4* in) {
  const Lanes4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
  const Lanes4 t1 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
  const Lanes4 t3 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
  lanes_store(out, Lanes4{__builtin_shufflevector(t0, t2, 0, 1, 4, 5)});
  lanes_store(out + stride, Lanes4{__builtin_shufflevector(t1, t3, 0, 1, 4, 5)});
  lanes_store(out + 2 * stride, Lanes4{__builtin_shufflevector(t0, t2, 2, 3, 6, 7)});
  lanes_store(out + 3 * stride, Lanes4{__builtin_shufflevector(t1, t3, 2, 3, 6, 7)});
}

}  // namespace vell
