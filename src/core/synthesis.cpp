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

// Square transposes of the rows get(k0 + i, lo, hi) gives: lane l of each
// lo goes to at(l), of each hi to at(l) + L. The rows are held in named
// values: through an array the compiler keeps them on the stack.
template <typename V, typename Get, typename At>
[[gnu::always_inline]] inline void store_transposed(const Get& get, int k0, const At& at) {
  constexpr int L = kLanes<V>;
  if constexpr (L == 2) {
    V l0, l1, h0, h1;
    get(k0, l0, h0);
    get(k0 + 1, l1, h1);
    lanes_store(at(0), V{__builtin_shufflevector(l0, l1, 0, 2)});
    lanes_store(at(1), V{__builtin_shufflevector(l0, l1, 1, 3)});
    lanes_store(at(0) + L, V{__builtin_shufflevector(h0, h1, 0, 2)});
    lanes_store(at(1) + L, V{__builtin_shufflevector(h0, h1, 1, 3)});
  } else {
    V l0, l1, l2, l3, h0, h1, h2, h3;
    get(k0, l0, h0);
    get(k0 + 1, l1, h1);
    get(k0 + 2, l2, h2);
    get(k0 + 3, l3, h3);
    const auto half = [&](const V& a, const V& b, const V& c, const V& d, int off) {
      const V t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
      const V t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
      const V t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
      const V t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
      lanes_store(at(0) + off, V{__builtin_shufflevector(t0, t2, 0, 1, 4, 5)});
      lanes_store(at(1) + off, V{__builtin_shufflevector(t1, t3, 0, 1, 4, 5)});
      lanes_store(at(2) + off, V{__builtin_shufflevector(t0, t2, 2, 3, 6, 7)});
      lanes_store(at(3) + off, V{__builtin_shufflevector(t1, t3, 2, 3, 6, 7)});
    };
    half(l0, l1, l2, l3, 0);
    half(h0, h1, h2, h3, L);
  }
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

  // The frame's modulated transforms, before any overlap-add: the partial
  // sums then go through all 24 slots per group of positions in registers,
  // loaded and stored once a frame. Stored in the order the overlap-add
  // reads them, [group of L positions][slot][lo L, hi L], so that it
  // streams through them: as one row per slot, each of its loads touched
  // another line.
  alignas(32) double v[64 / L][kSlots][2 * L];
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
    for (int k0 = 0; k0 < 64; k0 += L) {
      const auto modulated = [&](int k, V& lo, V& hi) {
        V a;
        V b;
        lanes_load(a, args.twiddle[0][k]);
        lanes_load(b, args.twiddle[1][k]);
        lo = a * zr[k] - b * zi[k];
        hi = a * zi[k] + b * zr[k];
      };
      // Lane l holds slot s0 + kLane[l] (kLane is its own inverse).
      const auto at = [&](int l) { return v[k0 / L][s0 + SlotLanes<V>::kLane[l]]; };
      store_transposed<V>(modulated, k0, at);
    }
  }

  // Running partial sums, one row per pending slot, in registers per group
  // of output positions through every slot of the frame.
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
    for (int s = 0; s < kSlots; ++s) {
      V lo;
      V hi;
      V w;
      lanes_load(lo, v[n / L][s]);
      lanes_load(hi, v[n / L][s] + L);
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
      std::memcpy(args.plane + kSlotSamples * s + n, &o, sizeof o);
    }
#pragma GCC unroll 9
    for (int j = 0; j < kSynthesisTaps; ++j) lanes_store(acc[j] + n, row[j]);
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
