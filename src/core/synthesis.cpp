// Object synthesis: 64-band complex-modulated synthesis filter bank with a
// nine-term running overlap-add, then scale and clip. The transforms of
// several slots run side by side, one slot per vector lane; the overlap-add
// stays in slot order, vectorised over the output positions.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {
namespace {

struct SynthesisArgs {
  const Fft64Tables* fft;
  const double (*twiddle)[64][4];  // 2 cos, -2 sin
  const Complex (*spec)[kSlots];
  double (*acc)[kBands];
  float* plane;
  double clipgain;
  float output_scale;
};

// Complex values of L slots to one vector of re and one of im, without
// moving values across the halves of a four-lane vector: the lanes then
// hold the slots in the order kLane. The lanes of a transform are
// independent, so the order only tells which row holds which slot.
template <typename V>
struct SlotLanes;
template <>
struct SlotLanes<Lanes2> {
  static constexpr int kLane[2] = {0, 1};  // the lane (and row) of slot l
};
template <>
struct SlotLanes<Lanes4> {
  static constexpr int kLane[4] = {0, 2, 1, 3};
};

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

// y clamped to [-bound, bound], a NaN kept: y < -bound ? -bound : y, then
// that > bound ? bound : that, as one max and one min (each returns its
// second operand when either is a NaN).
[[gnu::always_inline]] inline void clamp_bound(Lanes2& res, const Lanes2& y, const Lanes2& bound) {
  res = _mm_min_pd(bound, _mm_max_pd(-bound, y));
}

[[gnu::always_inline]] inline void clamp_bound(Lanes4& res, const Lanes4& y, const Lanes4& bound) {
#if defined(__clang__)
  // clang checks a 256-bit asm operand before inlining into the AVX2 caller.
  const Lanes4 low = -bound > y ? -bound : y;
  res = bound < low ? bound : low;
#else
  const Lanes4 neg_bound = -bound;
  Lanes4 low;
  asm("vmaxpd %2, %1, %0" : "=x"(low) : "x"(neg_bound), "x"(y));
  asm("vminpd %2, %1, %0" : "=x"(res) : "x"(bound), "x"(low));
#endif
}

template <typename V, bool kFolded, bool kUnitOut>
[[gnu::always_inline]] inline void synthesis_frame(const SynthesisArgs& args) {
  constexpr int L = sizeof(V) / sizeof(double);
  const double* W = tables::kQmf5Window;
  double (*acc)[kBands] = args.acc;

  for (int s0 = 0; s0 < kSlots; s0 += L) {
    V zr[64];
    V zi[64];
    // The transform's input straight from the spectrum, element i in
    // bit-reversed order: z[n], n = rev[i], is band 2n conjugated for n
    // below 32 (just when i is even) and band 127 - 2n for the others.
    const std::uint8_t* rev = args.fft->bitrev;
    const auto load = [&](int i, V& re, V& im) {
      const int n = rev[i];
      if ((i & 1) == 0) {
        V ei;
        deinterleave_in_lane(re, ei, args.spec[2 * n] + s0);
        im = -ei;
      } else {
        deinterleave_in_lane(re, im, args.spec[127 - 2 * n] + s0);
      }
    };
    fft64_lanes(*args.fft, load, BufferStore<V>{zr, zi}, zr, zi);
    alignas(32) double v[L][128];
    for (int k0 = 0; k0 < 64; k0 += L) {
      V lo[L];
      V hi[L];
      for (int i = 0; i < L; ++i) {
        const int k = k0 + i;
        V a;
        V b;
        lanes_load(a, args.twiddle[0][k]);
        lanes_load(b, args.twiddle[1][k]);
        lo[i] = a * zr[k] - b * zi[k];
        hi[i] = a * zi[k] + b * zr[k];
      }
      lanes_transpose(&v[0][k0], 128, lo);
      lanes_transpose(&v[0][64 + k0], 128, hi);
    }

    // Running partial sums, one row per pending slot; per group of output
    // positions the rows stay in registers through the slots of the group.
    V thirty_two;
    V bound;
    V cg;
    lanes_splat(thirty_two, 32.0);
    lanes_splat(bound, kFolded ? 1.0 / 32.0 : 1.0);
    lanes_splat(cg, kFolded ? 32.0 * args.clipgain : args.clipgain);
    using F = typename FloatLanes<V>::type;
    F os;
    for (int i = 0; i < L; ++i) os[i] = args.output_scale;
    for (int n = 0; n < 64; n += L) {
      V row[kSynthesisTaps];
#pragma GCC unroll 9
      for (int j = 0; j < kSynthesisTaps; ++j) lanes_load(row[j], acc[j] + n);
      for (int l = 0; l < L; ++l) {
        const int at = SlotLanes<V>::kLane[l];
        V lo;
        V hi;
        V w;
        lanes_load(lo, v[at] + n);
        lanes_load(hi, v[at] + 64 + n);
        lanes_load(w, W + n);
        // 2 (w lo + row0), then times 16: scaling by powers of two is exact
        // (or overflows alike), so one factor of 32 gives the same bits.
        const V sum = w * lo + row[0];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          lanes_load(w, W + 64 * (j + 1) + n);
          row[j] = w * ((j + 1) % 2 ? hi : lo) + row[j + 1];
        }
        lanes_load(w, W + 576 + n);
        row[8] = w * hi;

        // Output stage: saturate or scale in double, round to float, then
        // scale in float. Clamping y = 32 sum to [-1, 1] first gives the
        // same doubles: the bounds times clipgain are +-clipgain exactly,
        // and a NaN passes both comparisons, as in the plain form.
        // Folded, the factor 32 goes into the bounds and into clipgain: 32
        // sum is within [-1, 1] just when sum is within [-1/32, 1/32], and a
        // product with one factor scaled by a power of two is the product
        // scaled (32 clipgain finite), so the doubles stay the same.
        V clamped;
        clamp_bound(clamped, kFolded ? sum : V{thirty_two * sum}, bound);
        const V res = clamped * cg;
        const F f = __builtin_convertvector(res, F);
        // Times 1.0f returns the float as it is.
        const F o = kUnitOut ? f : f * os;
        std::memcpy(args.plane + kSlotSamples * (s0 + l) + n, &o, sizeof o);
      }
#pragma GCC unroll 9
      for (int j = 0; j < kSynthesisTaps; ++j) lanes_store(acc[j] + n, row[j]);
    }
  }
}

template <typename V>
[[gnu::always_inline]] inline void synthesis_forms(const SynthesisArgs& args) {
  // 32 clipgain exact: no overflow.
  const bool folded = std::fabs(args.clipgain) <= std::numeric_limits<double>::max() / 32.0;
  if (folded && args.output_scale == 1.0f) {
    synthesis_frame<V, true, true>(args);
  } else if (folded) {
    synthesis_frame<V, true, false>(args);
  } else {
    synthesis_frame<V, false, false>(args);
  }
}

void synthesis_baseline(const SynthesisArgs& args) { synthesis_forms<Lanes2>(args); }

[[gnu::target("avx2")]] void synthesis_avx2(const SynthesisArgs& args) {
  synthesis_forms<Lanes4>(args);
}

}  // namespace

void Renderer::synthesis_object(int object, double clipgain, float output_scale, float* out) {
  const SynthesisArgs args{&fft,
                           synthesis_twiddle,
                           state.objects[object].spectra,
                           state.objects[object].synthesis_acc,
                           out + static_cast<std::size_t>(object + 1) * kFrameSamples,
                           clipgain,
                           output_scale};
  if (level == KernelLevel::kAvx2) {
    synthesis_avx2(args);
  } else {
    synthesis_baseline(args);
  }
}

}  // namespace vell
