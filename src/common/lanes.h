// Short vectors of doubles for the filter-bank kernels. Each lane adds its
// terms in the order of the plain sums and no fused multiply-add is enabled,
// so vector and scalar forms round identically. Two-lane vectors build on
// every x86-64; four-lane code must only run inside functions compiled for
// 256-bit vectors.
#pragma once
#include <cstring>

namespace vell {

using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));

inline Lanes2 load(const double* p) {
  Lanes2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, Lanes2 v) { std::memcpy(p, &v, sizeof v); }

inline Lanes2 splat(double x) { return Lanes2{x, x}; }

[[gnu::target("avx2")]]
inline Lanes4 load4(const double* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::target("avx2")]]
inline void store4(double* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::target("avx2")]]
inline Lanes4 splat4(double x) { return Lanes4{x, x, x, x}; }

// Width-generic forms, for kernels written once for both vector widths.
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

}  // namespace vell
