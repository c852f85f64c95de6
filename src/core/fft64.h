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

// Which lane holds which slot when the transforms of L slots run side by
// side: lane kLane[l] holds slot l, and the order is its own inverse. In
// four lanes the slots sit 0 2 1 3, so that re/im pairs move between lanes
// and interleaved spectra with in-lane unpacks only (lane-crossing
// permutes run at one a cycle). The lanes of a transform are independent,
// so the order only tells which lane holds which slot.
template <typename V>
struct SlotLanes;
template <>
struct SlotLanes<Lanes2> {
  static constexpr int kLane[2] = {0, 1};
};
template <>
struct SlotLanes<Lanes4> {
  static constexpr int kLane[4] = {0, 2, 1, 3};
};
static_assert(SlotLanes<Lanes4>::kLane[SlotLanes<Lanes4>::kLane[1]] == 1 &&
                  SlotLanes<Lanes4>::kLane[SlotLanes<Lanes4>::kLane[2]] == 2,
              "the lane of a slot is also the slot of that lane");

// Complex values c[0..L-1] of L slots to one vector of re and one of im,
// the slots in the order kLane.
[[gnu::always_inline]] inline void deinterleave_in_lane(Lanes2& re, Lanes2& im, const Complex* c) {
  lanes_deinterleave(re, im, c);
}

[[gnu::always_inline]] inline void deinterleave_in_lane(Lanes4& re, Lanes4& im, const Complex* c) {
  Lanes4 q0;
  Lanes4 q1;
  lanes_load(q0, &c[0].re);
  lanes_load(q1, &c[2].re);
  re = __builtin_shufflevector(q0, q1, 0, 4, 2, 6);
  im = __builtin_shufflevector(q0, q1, 1, 5, 3, 7);
}

// The inverse: lanes of re and im (slots in the order kLane) to c[0..L-1].
[[gnu::always_inline]] inline void interleave_in_lane(Complex* c, const Lanes2& re,
                                                      const Lanes2& im) {
  lanes_interleave(c, re, im);
}

[[gnu::always_inline]] inline void interleave_in_lane(Complex* c, const Lanes4& re,
                                                      const Lanes4& im) {
  lanes_store(&c[0].re, Lanes4{__builtin_shufflevector(re, im, 0, 4, 2, 6)});
  lanes_store(&c[2].re, Lanes4{__builtin_shufflevector(re, im, 1, 5, 3, 7)});
}

// Twiddle entry j, each part over all lanes.
template <typename V>
struct LanesTwiddle {
  V re;
  V im;
};

template <typename V>
[[gnu::always_inline]] inline LanesTwiddle<V> lanes_twiddle(const Fft64Tables& t, int j) {
  LanesTwiddle<V> w;
  lanes_load(w.re, t.twiddle_re[j]);
  lanes_load(w.im, t.twiddle_im[j]);
  return w;
}

// One radix-2 butterfly of a stage: b' = a - b w, a' = a + b w.
template <typename V>
[[gnu::always_inline]] inline void lanes_butterfly(V& ar, V& ai, V& br, V& bi,
                                                   const LanesTwiddle<V>& w) {
  const V pr = br * w.re - bi * w.im;
  const V pi = br * w.im + bi * w.re;
  br = ar - pr;
  bi = ai - pi;
  ar = ar + pr;
  ai = ai + pi;
}

// The butterfly with twiddle entry 0, (1, -0.0). Times 1 returns each value
// as it is (a NaN quieted, as the next add would), so those two products
// go; the products by -0.0 stay: they set the sign of zero sums and turn
// infinities into NaN exactly as the full form does.
template <typename V>
[[gnu::always_inline]] inline void lanes_butterfly_w0(V& ar, V& ai, V& br, V& bi,
                                                      const V& neg_zero) {
  const V pr = br - bi * neg_zero;
  const V pi = br * neg_zero + bi;
  br = ar - pr;
  bi = ai - pi;
  ar = ar + pr;
  ai = ai + pi;
}

// Two stages, spans H and 2H, as butterflies on groups of four elements
// a, b = a + H/2, c = a + H, d = c + H/2 held in registers: for each
// position m within the first stage's groups, its three twiddles are loaded
// once for every group. Elements come from load(i, re, im) and go to
// store(i, re, im), so the passes before and after can run in the same
// loop instead of through memory.
template <int H, typename V, typename Load, typename Store>
[[gnu::always_inline]] inline void fft64_stage_pair(const Fft64Tables& t, const Load& load,
                                                    const Store& store, const V& neg_zero) {
  constexpr int kHalf = H / 2;
  constexpr int kStride = 64 / H;
  const auto quad = [&](int a, const auto& first, const auto& second, const auto& last) {
    const int b = a + kHalf;
    const int c = a + H;
    const int d = c + kHalf;
    V ar, ai, br, bi, cr, ci, dr, di;
    load(a, ar, ai);
    load(b, br, bi);
    load(c, cr, ci);
    load(d, dr, di);
    first(ar, ai, br, bi);
    first(cr, ci, dr, di);
    second(ar, ai, cr, ci);
    last(br, bi, dr, di);
    store(a, ar, ai);
    store(b, br, bi);
    store(c, cr, ci);
    store(d, dr, di);
  };
  const auto w0 = [&](V& ar, V& ai, V& br, V& bi) { lanes_butterfly_w0(ar, ai, br, bi, neg_zero); };
  {
    const LanesTwiddle<V> wl = lanes_twiddle<V>(t, kHalf * (kStride / 2));
    const auto last = [&](V& ar, V& ai, V& br, V& bi) { lanes_butterfly(ar, ai, br, bi, wl); };
    for (int g = 0; g < 64; g += 2 * H) quad(g, w0, w0, last);
  }
  for (int m = 1; m < kHalf; ++m) {
    const LanesTwiddle<V> w1 = lanes_twiddle<V>(t, m * kStride);
    const LanesTwiddle<V> w2 = lanes_twiddle<V>(t, m * (kStride / 2));
    const LanesTwiddle<V> wl = lanes_twiddle<V>(t, (m + kHalf) * (kStride / 2));
    const auto first = [&](V& ar, V& ai, V& br, V& bi) { lanes_butterfly(ar, ai, br, bi, w1); };
    const auto second = [&](V& ar, V& ai, V& br, V& bi) { lanes_butterfly(ar, ai, br, bi, w2); };
    const auto last = [&](V& ar, V& ai, V& br, V& bi) { lanes_butterfly(ar, ai, br, bi, wl); };
    for (int g = 0; g < 64; g += 2 * H) quad(g + m, first, second, last);
  }
}

// Element i of the transform's working buffers, as a load or a store.
template <typename V>
struct BufferLoad {
  const V* re;
  const V* im;
  void operator()(int i, V& r, V& m) const {
    r = re[i];
    m = im[i];
  }
};
template <typename V>
struct BufferStore {
  V* re;
  V* im;
  void operator()(int i, const V& r, const V& m) const {
    re[i] = r;
    im[i] = m;
  }
};

// The six radix-2 decimation-in-time stages of the forward transform
// F[q] = sum_k Y[k] exp(-2*pi*i*k*q/64) on every lane, one slot per lane.
// load(i, re, im) gives element i of the input in bit-reversed order;
// store(q, re, im) takes F[q]; re/im (64 vectors each) hold the elements
// between. The butterflies of one stage touch disjoint elements, so running
// them in another order, or two stages at once on four elements, only
// changes when each is done, not how. Each of load and store sees every
// index once, in no fixed order.
template <typename V, typename Load, typename Store>
[[gnu::always_inline]] inline void fft64_lanes(const Fft64Tables& t, const Load& load,
                                               const Store& store, V* re, V* im) {
  V neg_zero;
  lanes_splat(neg_zero, -0.0);
  const BufferLoad<V> from_buffer{re, im};
  const BufferStore<V> to_buffer{re, im};
  fft64_stage_pair<2>(t, load, to_buffer, neg_zero);
  fft64_stage_pair<8>(t, from_buffer, to_buffer, neg_zero);
  fft64_stage_pair<32>(t, from_buffer, store, neg_zero);
}

}  // namespace vell
