#include "common/band_synthesis.h"

#include "common/lanes.h"

namespace vell {

namespace {

constexpr std::uint32_t kRows = kSynthesisAges - 1;
constexpr int kGroup = kPlanGroup;  // positions per pass of the matrix sums: one plan group

// Matrix sums of P vectors from q (64 complex each) into v (256 each) for
// A vectors of positions from position `first` of plan group g; each load
// of the matrix serves all P.
template <typename V, int P, int A>
[[gnu::always_inline]] inline void matrix_pass(const SynthesisPlan& plan, const Complex* q, int g,
                                               int first, double* v) {
  constexpr int L = kLanes<V>;
  const double* s = plan.matrix + g * 2 * kFilterBands + first;
  V acc[P][A] = {};
  for (int l = 0; l < kFilterBands; ++l, s += 2 * kGroup) {
    V qr[P], qi[P];
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
      lanes_splat_from(qr[p], &q[kFilterBands * p + l].re);
      lanes_splat_from(qi[p], &q[kFilterBands * p + l].im);
    }
#pragma GCC unroll 8
    for (int i = 0; i < A; ++i) {
      // Not held in registers: as memory operands of the products the
      // loads cost no issue slots of their own, and those bound the sums.
      V sr, si;
      lanes_load(sr, s + L * i);
      lanes_load(si, s + kGroup + L * i);
#pragma GCC unroll 2
      for (int p = 0; p < P; ++p) acc[p][i] += sr * qr[p] + si * qi[p];
    }
  }
  // Unrolled, so that the sums never leave the registers.
#pragma GCC unroll 2
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 8
    for (int i = 0; i < A; ++i) lanes_store(v + kSynthesisRows * p + g + first + L * i, acc[p][i]);
}

// Matrix sums of `count` vectors (q: 64 complex each, v: 256 each), 16
// positions at a time over all 64 bands. The vectors take turns on each
// group of the plan, so a group is read from memory once for all of them.
// With four-lane vectors two of them take each matrix vector, over a whole
// group at a time: eight sums stay in registers.
template <typename V>
[[gnu::always_inline]] inline void matrix_sums(const SynthesisPlan& plan, const Complex* q,
                                               int count, double* v) {
  constexpr int L = kLanes<V>;
  constexpr int P = L == 4 ? 2 : 1;
  constexpr int W = kGroup;  // positions per pass
  for (int g = 0; g < kSynthesisRows; g += kGroup) {
    int n = 0;
    for (; n + P <= count; n += P)
      for (int first = 0; first < kGroup; first += W)
        matrix_pass<V, P, W / L>(plan, q + kFilterBands * n, g, first, v + kSynthesisRows * n);
    for (; n < count; ++n)
      for (int first = 0; first < kGroup; first += W)
        matrix_pass<V, 1, W / L>(plan, q + kFilterBands * n, g, first, v + kSynthesisRows * n);
  }
}

void matrix_sums_baseline(const SynthesisPlan& plan, const Complex* q, int count, double* v) {
  matrix_sums<Lanes2>(plan, q, count, v);
}

[[gnu::target("avx2")]] void matrix_sums_avx2(const SynthesisPlan& plan, const Complex* q,
                                              int count, double* v) {
  matrix_sums<Lanes4>(plan, q, count, v);
}

// Window: 4 L output samples at a time; the values of tap (l, m) for
// neighbouring samples are neighbours in both the window and the vectors.
// E ears at once (histories aged[e * kSynthesisAges + l]) share each load
// of the window. Only the taps whose bit is set in live[l] are taken (see
// SynthesisPlan::live_taps).
template <typename V, int E>
[[gnu::always_inline]] inline void window_sums(const SynthesisPlan& plan, const std::uint8_t* live,
                                               const double* const* aged, double* const* out) {
  constexpr int L = kLanes<V>;
  for (int k = 0; k < kSlotSamples; k += 4 * L) {
    V acc[E][4] = {};
    for (int l = 0; l < kSynthesisAges; ++l) {
      // Not unrolled: unrolled, all sixteen window loads of an age came
      // first and pushed the sums out of the registers onto the stack.
#pragma GCC unroll 1
      for (int m = 0; m < 4; ++m) {
        if (((live[l] >> m) & 1u) == 0) continue;
        const double* f = plan.window + (4 * l + m) * kSlotSamples + k;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          V fv;
          lanes_load(fv, f + L * i);
          if constexpr (E > 1) lanes_hold(fv);
#pragma GCC unroll 2
          for (int e = 0; e < E; ++e) {
            V xv;
            lanes_load(xv, aged[e * kSynthesisAges + l] + m * kSlotSamples + k + L * i);
            acc[e][i] += fv * xv;
          }
        }
      }
    }
#pragma GCC unroll 2
    for (int e = 0; e < E; ++e)
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) lanes_store(out[e] + k + L * i, acc[e][i]);
  }
}

template <int E>
void window_sums_baseline(const SynthesisPlan& plan, const std::uint8_t* live,
                          const double* const* aged, double* const* out) {
  window_sums<Lanes2, E>(plan, live, aged, out);
}

template <int E>
[[gnu::target("avx2")]] void window_sums_avx2(const SynthesisPlan& plan, const std::uint8_t* live,
                                              const double* const* aged, double* const* out) {
  window_sums<Lanes4, E>(plan, live, aged, out);
}

// Whether all kSynthesisRows values of v are finite: a product with zero is
// a zero for those and NaN for the others, and a NaN stays in the sums.
template <typename V>
[[gnu::always_inline]] inline bool finite_row(const double* v) {
  constexpr int L = kLanes<V>;
  V zero = {};
  V s[4] = {};
  for (int r = 0; r < kSynthesisRows; r += 4 * L) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      V x;
      lanes_load(x, v + r + L * i);
      s[i] += x * zero;
    }
  }
  const V t = (s[0] + s[1]) + (s[2] + s[3]);
  bool finite = true;
  for (int l = 0; l < L; ++l) finite = finite && t[l] == t[l];
  return finite;
}

bool finite_row_baseline(const double* v) { return finite_row<Lanes2>(v); }

[[gnu::target("avx2")]] bool finite_row_avx2(const double* v) { return finite_row<Lanes4>(v); }

// A vector into the history with vector moves: memcpy of the row became a
// string move, slow to start and slow per word.
template <typename V>
[[gnu::always_inline]] inline void copy_row(double* to, const double* from) {
  constexpr int L = kLanes<V>;
#pragma GCC unroll 4
  for (int r = 0; r < kSynthesisRows; r += L) {
    V x;
    lanes_load(x, from + r);
    lanes_store(to + r, x);
  }
}

void copy_row_baseline(double* to, const double* from) { copy_row<Lanes2>(to, from); }

[[gnu::target("avx2")]] void copy_row_avx2(double* to, const double* from) {
  copy_row<Lanes4>(to, from);
}

void matrix_sums_at(KernelLevel level, const SynthesisPlan& plan, const Complex* q, int count,
                    double* v) {
  if (level == KernelLevel::kAvx2) {
    matrix_sums_avx2(plan, q, count, v);
  } else {
    matrix_sums_baseline(plan, q, count, v);
  }
}

}  // namespace

namespace {

// synthesis_fold of `count` frames (kHybridBands apart) into as many q
// (kFilterBands apart), entry by entry for all of them: each entry is
// decoded once, and the frames' sums, each a chain through memory, run
// side by side.
// q must hold zeros on entry (see zero_q).
template <int kCount>
[[gnu::always_inline]] inline void fold_frames(const SynthesisEntry* entries,
                                               std::size_t entry_count, const Complex* frames,
                                               Complex* q) {
  // Parts as index offsets, not branches: the parts of a list follow no
  // pattern a predictor can learn.
  const double* from = &frames[0].re;
  double* to = &q[0].re;
  for (std::size_t n = 0; n < entry_count; ++n) {
    const SynthesisEntry& e = entries[n];
    const double w = e.weight;
    const int src = 2 * e.source_band + (e.source_part != 0);
    const int dst = 2 * e.target_band + (e.target_part != 0);
#pragma GCC unroll 8
    for (int i = 0; i < kCount; ++i) {
      const double v = w * from[2 * kHybridBands * i + src];
      to[2 * kFilterBands * i + dst] += v;
    }
  }
}

}  // namespace

void synthesis_fold(const SynthesisEntry* entries, std::size_t entry_count,
                    const Complex* frame, Complex* q) noexcept {
  for (int l = 0; l < kFilterBands; ++l) q[l] = {0.0, 0.0};
  fold_frames<1>(entries, entry_count, frame, q);
}

namespace {

// Zeros `count` q vectors (64 complex each) with whole-vector stores: the
// two-lane stores of a plain loop were a fifth of the chunk's fold.
template <typename V>
[[gnu::always_inline]] inline void zero_q(Complex* q, int count) {
  constexpr int L = kLanes<V>;
  double* p = &q[0].re;
  const V zero = {};
  for (int i = 0; i < 2 * kFilterBands * count; i += 4 * L) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) lanes_store(p + i + L * j, zero);
  }
}

void zero_q_baseline(Complex* q, int count) { zero_q<Lanes2>(q, count); }

[[gnu::target("avx2")]] void zero_q_avx2(Complex* q, int count) { zero_q<Lanes4>(q, count); }

// Window sums of the vectors v[e] of this slot over the E ears' histories,
// then each v[e] joins its history.
template <int E>
void window_and_age(const SynthesisPlan& plan, SynthesisHistory* const* h, const double* const* v,
                    double* const* out, KernelLevel level) {
  const double* aged[E * kSynthesisAges];
  for (int e = 0; e < E; ++e) {
    aged[e * kSynthesisAges] = v[e];
    for (std::uint32_t a = 1; a < kSynthesisAges; ++a) {
      aged[e * kSynthesisAges + a] = h[e]->rows[(h[e]->newest + kRows - (a - 1)) % kRows];
    }
  }
  // The zero taps are skipped only when every vector the window sees is
  // finite, for all E ears (they share the window's loads).
  static_assert(kSynthesisAges == 10, "one entry of kAllTaps per age");
  static constexpr std::uint8_t kAllTaps[kSynthesisAges] = {15, 15, 15, 15, 15,
                                                            15, 15, 15, 15, 15};
  bool finite[E];
  bool skip = true;
  for (int e = 0; e < E; ++e) {
    finite[e] = level == KernelLevel::kAvx2 ? finite_row_avx2(v[e]) : finite_row_baseline(v[e]);
    skip = skip && finite[e] && h[e]->unsafe_slots == 0;
  }
  const std::uint8_t* live = skip ? plan.live_taps : kAllTaps;
  if (level == KernelLevel::kAvx2) {
    window_sums_avx2<E>(plan, live, aged, out);
  } else {
    window_sums_baseline<E>(plan, live, aged, out);
  }
  // The new vector overwrites the one nine slots old; one that is not
  // finite stays in view for the next nine slots.
  for (int e = 0; e < E; ++e) {
    if (!finite[e]) {
      h[e]->unsafe_slots = kRows;
    } else if (h[e]->unsafe_slots > 0) {
      --h[e]->unsafe_slots;
    }
    h[e]->newest = (h[e]->newest + 1) % kRows;
    if (level == KernelLevel::kAvx2) {
      copy_row_avx2(h[e]->rows[h[e]->newest], v[e]);
    } else {
      copy_row_baseline(h[e]->rows[h[e]->newest], v[e]);
    }
  }
}

}  // namespace

void synthesis_slot(const SynthesisPlan& plan, SynthesisHistory* h, const Complex* q,
                    double* out, KernelLevel level) noexcept {
  double v[kSynthesisRows];
  matrix_sums_at(level, plan, q, 1, v);
  const double* vs[1] = {v};
  window_and_age<1>(plan, &h, vs, &out, level);
}

void band_synthesis_slot(const KernelSet& k, SynthesisHistory* h, const Complex* frame,
                         Complex* q, double* out, KernelLevel level) noexcept {
  synthesis_fold(k.synthesis_list.data(), k.synthesis_list.size(), frame, q);
  synthesis_slot(k.synthesis_plan, h, q, out, level);
}

void band_synthesis_slots(const KernelSet& k, SynthesisHistory* ears, const Complex* frames,
                          int slots, double* out, KernelLevel level) noexcept {
  // Slots per pass over the matrix; their vectors (24 KiB) live on the stack.
  constexpr int kChunk = 4;
  Complex q[kChunk * kEars][kFilterBands];
  double v[kChunk * kEars][kSynthesisRows];
  for (int first = 0; first < slots; first += kChunk) {
    const int n = slots - first < kChunk ? slots - first : kChunk;
    const Complex* in = frames + static_cast<std::size_t>(first) * kEars * kHybridBands;
    if (n == kChunk) {
      if (level == KernelLevel::kAvx2) {
        zero_q_avx2(q[0], kChunk * kEars);
      } else {
        zero_q_baseline(q[0], kChunk * kEars);
      }
      fold_frames<kChunk * kEars>(k.synthesis_list.data(), k.synthesis_list.size(), in, q[0]);
    } else {
      for (int i = 0; i < n * kEars; ++i) {
        synthesis_fold(k.synthesis_list.data(), k.synthesis_list.size(), in + i * kHybridBands,
                       q[i]);
      }
    }
    matrix_sums_at(level, k.synthesis_plan, q[0], n * kEars, v[0]);
    double* dst = out + static_cast<std::size_t>(first) * kEars * kSlotSamples;
    SynthesisHistory* const both[kEars] = {&ears[0], &ears[1]};
    for (int slot = 0; slot < n; ++slot) {
      const double* vs[kEars] = {v[kEars * slot], v[kEars * slot + 1]};
      double* const outs[kEars] = {dst + kEars * slot * kSlotSamples,
                                   dst + (kEars * slot + 1) * kSlotSamples};
      window_and_age<kEars>(k.synthesis_plan, both, vs, outs, level);
    }
  }
}

}  // namespace vell
