// Two doubles side by side, for the room and mixing loops: one complex
// value (real, imaginary). Every lane adds its terms in the order of the
// plain complex arithmetic, so results equal the scalar form.
#pragma once
#include <cstring>

#include "common/complex.h"
#include "common/lanes.h"

namespace vell::binaural {

using Pair = Lanes2;

inline Pair splat(double x) { return Pair{x, x}; }

inline Pair load(const Complex& c) {
  Pair v;
  std::memcpy(&v, &c, sizeof v);
  return v;
}

inline void store(Complex* c, Pair v) { std::memcpy(c, &v, sizeof v); }

// i * v: (-im, re).
inline Pair times_i(Pair v) {
  Pair r;
  lanes_times_i(r, v);
  return r;
}

// g * v as full complex product: (g.re*v.re - g.im*v.im, g.re*v.im + g.im*v.re).
inline Pair cmul(Complex g, Pair v) { return splat(g.re) * v + splat(g.im) * times_i(v); }

}  // namespace vell::binaural
