// Object synthesis: 64-band complex-modulated synthesis filter bank with a
// nine-term running overlap-add, then scale and clip. The transforms of
// several slots run side by side, one slot per vector lane; the overlap-add
// stays in slot order, vectorised over the output positions.
#include <cstring>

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

template <typename V>
[[gnu::always_inline]] inline void synthesis_frame(const SynthesisArgs& args) {
  constexpr int L = sizeof(V) / sizeof(double);
  const double* W = tables::kQmf5Window;
  double (*acc)[kBands] = args.acc;

  for (int s0 = 0; s0 < kSlots; s0 += L) {
    V zr[64];
    V zi[64];
    // Pre-permutation straight into bit-reversed order.
    const std::uint8_t* rev = args.fft->bitrev;
    for (int p = 0; p < 32; ++p) {
      V er;
      V ei;
      lanes_deinterleave(er, ei, args.spec[2 * p] + s0);
      zr[rev[p]] = er;
      zi[rev[p]] = -ei;
      lanes_deinterleave(zr[rev[63 - p]], zi[rev[63 - p]], args.spec[2 * p + 1] + s0);
    }
    fft64_stages_lanes(*args.fft, zr, zi);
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
    V one;
    V cg;
    V ncg;
    lanes_splat(thirty_two, 32.0);
    lanes_splat(one, 1.0);
    lanes_splat(cg, args.clipgain);
    lanes_splat(ncg, -args.clipgain);
    using F = typename FloatLanes<V>::type;
    F os;
    for (int i = 0; i < L; ++i) os[i] = args.output_scale;
    for (int n = 0; n < 64; n += L) {
      V row[kSynthesisTaps];
#pragma GCC unroll 9
      for (int j = 0; j < kSynthesisTaps; ++j) lanes_load(row[j], acc[j] + n);
      for (int l = 0; l < L; ++l) {
        V lo;
        V hi;
        V w;
        lanes_load(lo, v[l] + n);
        lanes_load(hi, v[l] + 64 + n);
        lanes_load(w, W + n);
        // 2 (w lo + row0), then times 16: scaling by powers of two is exact
        // (or overflows alike), so one factor of 32 gives the same bits.
        const V y = thirty_two * (w * lo + row[0]);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          lanes_load(w, W + 64 * (j + 1) + n);
          row[j] = w * ((j + 1) % 2 ? hi : lo) + row[j + 1];
        }
        lanes_load(w, W + 576 + n);
        row[8] = w * hi;

        // Output stage: saturate or scale in double, round to float, then
        // scale in float.
        const V scaled = y * cg;
        V res = y > one ? cg : scaled;
        res = y < -one ? ncg : res;
        const F f = __builtin_convertvector(res, F);
        const F o = f * os;
        std::memcpy(args.plane + kSlotSamples * (s0 + l) + n, &o, sizeof o);
      }
#pragma GCC unroll 9
      for (int j = 0; j < kSynthesisTaps; ++j) lanes_store(acc[j] + n, row[j]);
    }
  }
}

void synthesis_baseline(const SynthesisArgs& args) { synthesis_frame<Lanes2>(args); }

[[gnu::target("avx2")]] void synthesis_avx2(const SynthesisArgs& args) {
  synthesis_frame<Lanes4>(args);
}

}  // namespace

void Renderer::synthesis_object(int object, double clipgain, float output_scale, float* out) {
  const SynthesisArgs args{&fft,
                           synthesis_twiddle,
                           state.object_spectra[object],
                           state.synthesis_acc[object],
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
