// Short vectors of doubles for the kernels, and the few operations whose
// form depends on the lane count. Kernels are written once as templates on
// the lane type and instantiated twice: with Lanes2 in a plain function
// (every x86-64) and with Lanes4 in a function compiled for AVX2, which is
// the only place four-lane code may run. Each lane adds its terms in the
// order of the plain sums and contraction is off, so both forms round
// identically.
#pragma once
#include <cstring>

#include "common/complex.h"

namespace vell {

using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));

template <typename V>
inline constexpr int kLanes = sizeof(V) / sizeof(double);

// Single-precision vectors with as many lanes as V, for the float output
// stages.
template <typename V>
struct FloatLanes;
template <>
struct FloatLanes<Lanes2> {
  using type = float __attribute__((vector_size(8)));
};
template <>
struct FloatLanes<Lanes4> {
  using type = float __attribute__((vector_size(16)));
};

template <typename V>
[[gnu::always_inline]] inline void lanes_load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename V>
[[gnu::always_inline]] inline void lanes_store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline void lanes_splat(Lanes2& v, double x) { v = Lanes2{x, x}; }

[[gnu::always_inline]] inline void lanes_splat(Lanes4& v, double x) { v = Lanes4{x, x, x, x}; }

// Keeps loaded values in registers where several products use them: the
// compiler would otherwise load them again for each product, as a memory
// operand, and loads are what bounds such sums.
template <typename V>
[[gnu::always_inline]] inline void lanes_hold(V& a) {
#if defined(__clang__)
  (void)a;  // clang checks a 256-bit asm operand before inlining into the AVX2 caller
#else
  asm("" : "+x"(a));
#endif
}

// Splat of *p read straight from memory as one broadcast load. Left to
// itself the compiler loads neighbouring values together and splits them
// with shuffles, which take the units the multiplies and adds need.
[[gnu::always_inline]] inline void lanes_splat_from(Lanes2& v, const double* p) {
  lanes_splat(v, *p);
}

[[gnu::always_inline]] inline void lanes_splat_from(Lanes4& v, const double* p) {
#if defined(__clang__)
  // clang checks a 256-bit asm operand before inlining into the AVX2 caller.
  lanes_splat(v, *p);
#else
  asm("vbroadcastsd %1, %0" : "=x"(v) : "m"(*p));
#endif
}

// Lane l = p[l * stride].
[[gnu::always_inline]] inline void lanes_gather(Lanes2& v, const double* p, int stride) {
  v = Lanes2{p[0], p[stride]};
}

[[gnu::always_inline]] inline void lanes_gather(Lanes4& v, const double* p, int stride) {
  v = Lanes4{p[0], p[stride], p[2 * stride], p[3 * stride]};
}

// Lanes holding complex values (re, im, re, im, ...): c in every pair.
[[gnu::always_inline]] inline void lanes_splat_complex(Lanes2& v, const Complex& c) {
  v = Lanes2{c.re, c.im};
}

[[gnu::always_inline]] inline void lanes_splat_complex(Lanes4& v, const Complex& c) {
  v = Lanes4{c.re, c.im, c.re, c.im};
}

// Pairs of lanes (one complex value each) from p[0], p[stride], ...: pair i
// holds p[i * stride] in both its lanes.
[[gnu::always_inline]] inline void lanes_splat_pairs(Lanes2& v, const double* p, int) {
  v = Lanes2{p[0], p[0]};
}

[[gnu::always_inline]] inline void lanes_splat_pairs(Lanes4& v, const double* p, int stride) {
  v = Lanes4{p[0], p[0], p[stride], p[stride]};
}

// i times each complex pair of v: (re, im) -> (-im, re).
[[gnu::always_inline]] inline void lanes_times_i(Lanes2& out, const Lanes2& v) {
  out = __builtin_shufflevector(v, -v, 3, 0);
}

[[gnu::always_inline]] inline void lanes_times_i(Lanes4& out, const Lanes4& v) {
  out = __builtin_shufflevector(v, -v, 5, 0, 7, 2);
}

// -i times each complex pair of v: (re, im) -> (im, -re).
[[gnu::always_inline]] inline void lanes_times_minus_i(Lanes2& out, const Lanes2& v) {
  out = __builtin_shufflevector(v, -v, 1, 2);
}

[[gnu::always_inline]] inline void lanes_times_minus_i(Lanes4& out, const Lanes4& v) {
  out = __builtin_shufflevector(v, -v, 1, 4, 3, 6);
}

// L complex values (interleaved re, im from p) to one lane each of re, im.
[[gnu::always_inline]] inline void lanes_deinterleave(Lanes2& re, Lanes2& im, const double* p) {
  Lanes2 q0;
  Lanes2 q1;
  lanes_load(q0, p);
  lanes_load(q1, p + 2);
  re = __builtin_shufflevector(q0, q1, 0, 2);
  im = __builtin_shufflevector(q0, q1, 1, 3);
}

[[gnu::always_inline]] inline void lanes_deinterleave(Lanes4& re, Lanes4& im, const double* p) {
  Lanes4 q0;
  Lanes4 q1;
  lanes_load(q0, p);
  lanes_load(q1, p + 4);
  re = __builtin_shufflevector(q0, q1, 0, 2, 4, 6);
  im = __builtin_shufflevector(q0, q1, 1, 3, 5, 7);
}

// The same from Complex values c[0..L-1].
template <typename V>
[[gnu::always_inline]] inline void lanes_deinterleave(V& re, V& im, const Complex* c) {
  lanes_deinterleave(re, im, &c[0].re);
}

// The inverse: lane l of re, im to c[l].
[[gnu::always_inline]] inline void lanes_interleave(Complex* c, const Lanes2& re, const Lanes2& im) {
  lanes_store(&c[0].re, Lanes2{__builtin_shufflevector(re, im, 0, 2)});
  lanes_store(&c[1].re, Lanes2{__builtin_shufflevector(re, im, 1, 3)});
}

// By in-lane unpacks and whole-half moves: cheaper than the lane-crossing
// permutes the direct shuffles compile to.
[[gnu::always_inline]] inline void lanes_interleave(Complex* c, const Lanes4& re, const Lanes4& im) {
  const Lanes4 lo = __builtin_shufflevector(re, im, 0, 4, 2, 6);
  const Lanes4 hi = __builtin_shufflevector(re, im, 1, 5, 3, 7);
  lanes_store(&c[0].re, Lanes4{__builtin_shufflevector(lo, hi, 0, 1, 4, 5)});
  lanes_store(&c[2].re, Lanes4{__builtin_shufflevector(lo, hi, 2, 3, 6, 7)});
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
