#include "common/band_analysis.h"

#include <cmath>

#include "common/lanes.h"

namespace vell {

void analysis_tables_init(AnalysisTables* t) noexcept {
  for (int n = 0; n < 128; ++n) {
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((n >> b) & 1) << (6 - b);
    t->bit_reverse[n] = static_cast<std::uint8_t>(r);
  }
  for (int n = 0; n < 64; ++n) {
    double s = 0.0;
    double c = 0.0;
    ::sincos(-M_PI * static_cast<double>(n) / 128.0, &s, &c);
    t->pre_twiddle[n] = {c, s};
    ::sincos(-3.0 * M_PI * (static_cast<double>(n) + 0.5) / 128.0, &s, &c);
    t->post_twiddle[n] = {c, s};
    t->quadrature[n] = {0.0, (n % 2 == 0) ? 1.0 : -1.0};
  }
  // sincos(-0) already gives (1, -0); said here because the sign matters.
  t->pre_twiddle[0] = {1.0, -0.0};
  for (int k = 0; k < 64; ++k) {
    t->post_twiddle_re[k] = t->post_twiddle[k].re;
    t->post_twiddle_im[k] = t->post_twiddle[k].im;
  }
  // One sincos per stage; the positions inside a stage advance by the
  // running product, restarting at 1 for every group.
  t->stage_twiddle_re[127] = 0.0;
  t->stage_twiddle_im[127] = 0.0;
  for (int stage = 0; stage < 7; ++stage) {
    const int span = 2 << stage;
    double s = 0.0;
    double c = 0.0;
    ::sincos(-2.0 * M_PI / static_cast<double>(span), &s, &c);
    Complex w{1.0, 0.0};
    for (int p = 0; p < span / 2; ++p) {
      t->stage_twiddle_re[span / 2 - 1 + p] = w.re;
      t->stage_twiddle_im[span / 2 - 1 + p] = w.im;
      w = {w.re * c - w.im * s, w.re * s + w.im * c};
    }
  }
}

namespace {

// Bit reversal puts input m at rev(m) and input 64 + m at rev(m) + 1, the
// two ends of one butterfly of the first stage, whose twiddle is 1: loads
// the transform input (u[64..127] * pre, i * u[0..63] * pre) in bit-reversed
// order with that stage already applied.
void first_stage(const AnalysisTables& t, const double* u, double* re, double* im) {
  const Complex q = t.quadrature[0];  // i
  for (int m = 0; m < 64; ++m) {
    const Complex p = t.pre_twiddle[m];
    const double odd = u[64 + m];
    const double even = u[m];
    const Complex a{odd * p.re, odd * p.im};
    const Complex e{even * p.re, even * p.im};
    const Complex b{q.re * e.re - q.im * e.im, q.re * e.im + q.im * e.re};
    const int g = t.bit_reverse[m];
    re[g] = a.re + b.re;
    im[g] = a.im + b.im;
    re[g + 1] = a.re - b.re;
    im[g + 1] = a.im - b.im;
  }
}

// Butterflies at positions p .. p + L - 1 of a group (a at `ar`, b half
// further on), twiddles from wr, wi.
template <typename V>
[[gnu::always_inline]] inline void butterflies(double* ar, double* ai, int half, const double* wr,
                                               const double* wi) {
  V a_re, a_im, b_re, b_im, w_re, w_im;
  lanes_load(a_re, ar);
  lanes_load(a_im, ai);
  lanes_load(b_re, ar + half);
  lanes_load(b_im, ai + half);
  lanes_load(w_re, wr);
  lanes_load(w_im, wi);
  const V bw_re = b_re * w_re - b_im * w_im;
  const V bw_im = b_re * w_im + b_im * w_re;
  lanes_store(ar + half, V{a_re - bw_re});
  lanes_store(ai + half, V{a_im - bw_im});
  lanes_store(ar, V{a_re + bw_re});
  lanes_store(ai, V{a_im + bw_im});
}

// Stages with spans 4 .. 64, then the last stage (span 128), of which only
// outputs 0..63 are used, with the post-twiddle.
template <typename V>
[[gnu::always_inline]] inline void later_stages(const AnalysisTables& t, double* re, double* im,
                                                Complex* x) {
  constexpr int L = kLanes<V>;
  for (int half = 2; half < 64; half *= 2) {
    const double* wr = t.stage_twiddle_re + (half - 1);
    const double* wi = t.stage_twiddle_im + (half - 1);
    for (int g = 0; g < 128; g += 2 * half) {
      if (half < L) {
        // Span 4 holds two positions per group: a two-lane pass.
        butterflies<Lanes2>(re + g, im + g, half, wr, wi);
        continue;
      }
      for (int p = 0; p < half; p += L) {
        butterflies<V>(re + g + p, im + g + p, half, wr + p, wi + p);
      }
    }
  }
  const double* wr = t.stage_twiddle_re + 63;
  const double* wi = t.stage_twiddle_im + 63;
  for (int k = 0; k < 64; k += L) {
    V a_re, a_im, b_re, b_im, w_re, w_im, p_re, p_im;
    lanes_load(a_re, re + k);
    lanes_load(a_im, im + k);
    lanes_load(b_re, re + 64 + k);
    lanes_load(b_im, im + 64 + k);
    lanes_load(w_re, wr + k);
    lanes_load(w_im, wi + k);
    const V bw_re = b_re * w_re - b_im * w_im;
    const V bw_im = b_re * w_im + b_im * w_re;
    const V y_re = a_re + bw_re;
    const V y_im = a_im + bw_im;
    lanes_load(p_re, t.post_twiddle_re + k);
    lanes_load(p_im, t.post_twiddle_im + k);
    lanes_interleave(x + k, V{y_re * p_re - y_im * p_im}, V{y_re * p_im + y_im * p_re});
  }
}

void later_stages_baseline(const AnalysisTables& t, double* re, double* im, Complex* x) {
  later_stages<Lanes2>(t, re, im, x);
}

[[gnu::target("avx2")]] void later_stages_avx2(const AnalysisTables& t, double* re, double* im,
                                               Complex* x) {
  later_stages<Lanes4>(t, re, im, x);
}

// The 128 windowed sums, L neighbouring samples at a time; the window taps
// of neighbouring samples are kAnalysisAges apart.
template <typename V>
[[gnu::always_inline]] inline void window_sums(const double* window, const double* const* rows,
                                               double* u) {
  constexpr int L = kLanes<V>;
  for (int i = 0; i < kSlotSamples; i += L) {
    const double* w = window + kAnalysisAges * i;
    V even = {};
    V odd = {};
#pragma GCC unroll 5
    for (int j = 0; j < kAnalysisAges; j += 2) {
      V x0, x1, w0, w1;
      lanes_load(x0, rows[j] + i);
      lanes_load(x1, rows[j + 1] + i);
      lanes_gather(w0, w + j, kAnalysisAges);
      lanes_gather(w1, w + j + 1, kAnalysisAges);
      even += x0 * w0;
      odd += x1 * w1;
    }
    lanes_store(u + i, even);
    lanes_store(u + kSlotSamples + i, odd);
  }
}

void window_sums_baseline(const double* window, const double* const* rows, double* u) {
  window_sums<Lanes2>(window, rows, u);
}

[[gnu::target("avx2")]] void window_sums_avx2(const double* window, const double* const* rows,
                                              double* u) {
  window_sums<Lanes4>(window, rows, u);
}

// Sums of the hybrid split for the 16 outputs (32 doubles) over taps, bands
// and parts in that order. Each pair of lanes is one complex output; eight
// vectors of outputs at a time keep their sums in registers.
template <typename V>
[[gnu::always_inline]] inline void split_sums(const double* hybrid_matrix,
                                              const Complex* const* rows, Complex* frame) {
  constexpr int L = kLanes<V>;
  constexpr int kVectors = 8;
  constexpr int kGroup = kVectors * L / 2;  // complex outputs per pass
  for (int s0 = 0; s0 < kSplitBands; s0 += kGroup) {
    V acc[kVectors] = {};
    for (int tap = 0; tap < kHybridTaps; ++tap) {
      for (int b = 0; b < kSplitSources; ++b) {
        const double parts[2] = {rows[tap][b].re, rows[tap][b].im};
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c) {
          const double* g =
              hybrid_matrix + 2 * ((kHybridTaps * (2 * b + c) + tap) * kSplitBands + s0);
          V v;
          lanes_splat(v, parts[c]);
#pragma GCC unroll 8
          for (int i = 0; i < kVectors; ++i) {
            V m;
            lanes_load(m, g + L * i);
            acc[i] += v * m;
          }
        }
      }
    }
    double* out = &frame[s0].re;
    for (int i = 0; i < kVectors; ++i) lanes_store(out + L * i, acc[i]);
  }
}

void split_sums_baseline(const double* hybrid_matrix, const Complex* const* rows,
                         Complex* frame) {
  split_sums<Lanes2>(hybrid_matrix, rows, frame);
}

[[gnu::target("avx2")]] void split_sums_avx2(const double* hybrid_matrix,
                                             const Complex* const* rows, Complex* frame) {
  split_sums<Lanes4>(hybrid_matrix, rows, frame);
}

// One butterfly of the transform on vectors of signals: (a, b) becomes
// (a + b*w, a - b*w), with the products and sums of `butterflies`.
template <typename V>
[[gnu::always_inline]] inline void butterfly(V& a_re, V& a_im, V& b_re, V& b_im, const V& w_re,
                                             const V& w_im) {
  const V bw_re = b_re * w_re - b_im * w_im;
  const V bw_im = b_re * w_im + b_im * w_re;
  b_re = a_re - bw_re;
  b_im = a_im - bw_im;
  a_re = a_re + bw_re;
  a_im = a_im + bw_im;
}

// Two neighbouring stages (spans 2*half and 4*half) over the four values
// x, x + half, x + 2*half, x + 3*half for every x of the first quarter of
// each group of 4*half: the same butterflies as stage by stage, with one
// load and store per value instead of two.
template <typename V>
[[gnu::always_inline]] inline void stage_pair(const AnalysisTables& t, V* re, V* im, int half) {
  const double* w1r = t.stage_twiddle_re + (half - 1);
  const double* w1i = t.stage_twiddle_im + (half - 1);
  const double* w2r = t.stage_twiddle_re + (2 * half - 1);
  const double* w2i = t.stage_twiddle_im + (2 * half - 1);
  for (int g = 0; g < 128; g += 4 * half) {
    for (int p = 0; p < half; ++p) {
      const int x = g + p;
      V r0 = re[x], i0 = im[x], r1 = re[x + half], i1 = im[x + half];
      V r2 = re[x + 2 * half], i2 = im[x + 2 * half], r3 = re[x + 3 * half],
        i3 = im[x + 3 * half];
      V w_re, w_im;
      lanes_splat_from(w_re, w1r + p);
      lanes_splat_from(w_im, w1i + p);
      butterfly(r0, i0, r1, i1, w_re, w_im);
      butterfly(r2, i2, r3, i3, w_re, w_im);
      lanes_splat_from(w_re, w2r + p);
      lanes_splat_from(w_im, w2i + p);
      butterfly(r0, i0, r2, i2, w_re, w_im);
      lanes_splat_from(w_re, w2r + p + half);
      lanes_splat_from(w_im, w2i + p + half);
      butterfly(r1, i1, r3, i3, w_re, w_im);
      re[x] = r0, im[x] = i0, re[x + half] = r1, im[x + half] = i1;
      re[x + 2 * half] = r2, im[x + 2 * half] = i2, re[x + 3 * half] = r3,
                  im[x + 3 * half] = i3;
    }
  }
}

// The analysis chain of band_analysis_slot up to the hybrid split, one
// signal per lane, every lane adding its terms in the order of the
// one-signal kernels above. First the windowing with the first transform
// stage, for G groups of L signals from s0 at once so that they share each
// load of the window: `rows` are the ten blocks newest first.
template <typename V, int G>
[[gnu::always_inline]] inline void bank_window(const AnalysisTables& t, const double* window,
                                               const double* const* rows, int s0, V (*re)[128],
                                               V (*im)[128]) {
  constexpr int L = kLanes<V>;
  // Sample m gives both u[m] (even ages) and u[64 + m] (odd ages), the two
  // inputs of the first-stage butterfly of m.
  V q_re, q_im;
  lanes_splat(q_re, t.quadrature[0].re);
  lanes_splat(q_im, t.quadrature[0].im);
  for (int m = 0; m < kSlotSamples; ++m) {
    const double* w = window + kAnalysisAges * m;
    V even[G] = {};
    V odd[G] = {};
#pragma GCC unroll 5
    for (int j = 0; j < kAnalysisAges; j += 2) {
      V w0, w1;
      lanes_splat_from(w0, w + j);
      lanes_splat_from(w1, w + j + 1);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) {
        const int s = s0 + L * g;
        const int quad = (s / 4) * (4 * kSlotSamples) + s % 4;
        V x0, x1;
        lanes_load(x0, rows[j] + quad + 4 * m);
        lanes_load(x1, rows[j + 1] + quad + 4 * m);
        even[g] += x0 * w0;
        odd[g] += x1 * w1;
      }
    }
    V p_re, p_im;
    lanes_splat_from(p_re, &t.pre_twiddle[m].re);
    lanes_splat_from(p_im, &t.pre_twiddle[m].im);
    const int at = t.bit_reverse[m];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      const V a_re = odd[g] * p_re;
      const V a_im = odd[g] * p_im;
      const V e_re = even[g] * p_re;
      const V e_im = even[g] * p_im;
      const V b_re = q_re * e_re - q_im * e_im;
      const V b_im = q_re * e_im + q_im * e_re;
      re[g][at] = a_re + b_re;
      im[g][at] = a_im + b_im;
      re[g][at + 1] = a_re - b_re;
      im[g][at + 1] = a_im - b_im;
    }
  }
}

// Then the transform and the high-band delay for the L signals from s0,
// from the first stage's outputs re, im on: `now` is this slot's hybrid row
// (bands 0..2, written here for these signals), `line` the high-band row
// being replaced.
template <typename V>
[[gnu::always_inline]] inline void bank_group(const AnalysisTables& t, V* re, V* im, double* now,
                                              double* line, int s0, double* frame) {
  constexpr int S = kBankSignals;
  stage_pair(t, re, im, 2);   // spans 4 and 8
  stage_pair(t, re, im, 8);   // spans 16 and 32
  // Span 64, then the last stage (span 128, outputs 0..63 only) with the
  // post-twiddle, straight into the rings and the frame: bands 0..2 to this
  // slot's hybrid row, 3..63 to the high-band row, whose old values are the
  // delayed bands of this slot.
  for (int x = 0; x < 32; ++x) {
    V r[4], i[4];
#pragma GCC unroll 4
    for (int n = 0; n < 4; ++n) r[n] = re[x + 32 * n], i[n] = im[x + 32 * n];
    V w_re, w_im;
    lanes_splat_from(w_re, t.stage_twiddle_re + 31 + x);
    lanes_splat_from(w_im, t.stage_twiddle_im + 31 + x);
    butterfly(r[0], i[0], r[1], i[1], w_re, w_im);
    butterfly(r[2], i[2], r[3], i[3], w_re, w_im);
#pragma GCC unroll 2
    for (int n = 0; n < 2; ++n) {
      const int k = x + 32 * n;
      lanes_splat_from(w_re, t.stage_twiddle_re + 63 + k);
      lanes_splat_from(w_im, t.stage_twiddle_im + 63 + k);
      const V bw_re = r[n + 2] * w_re - i[n + 2] * w_im;
      const V bw_im = r[n + 2] * w_im + i[n + 2] * w_re;
      const V y_re = r[n] + bw_re;
      const V y_im = i[n] + bw_im;
      V p_re, p_im;
      lanes_splat_from(p_re, t.post_twiddle_re + k);
      lanes_splat_from(p_im, t.post_twiddle_im + k);
      const V x_re = y_re * p_re - y_im * p_im;
      const V x_im = y_re * p_im + y_im * p_re;
      double* dst = k < kSplitSources ? now + 2 * S * k : line + 2 * S * (k - kSplitSources);
      if (k >= kSplitSources) {
        double* out = frame + 2 * S * (kSplitBands + k - kSplitSources);
        V old_re, old_im;
        lanes_load(old_re, dst + s0);
        lanes_load(old_im, dst + S + s0);
        lanes_store(out + s0, old_re);
        lanes_store(out + S + s0, old_im);
      }
      lanes_store(dst + s0, x_re);
      lanes_store(dst + S + s0, x_im);
    }
  }
}

// Where each weighted term of the hybrid split reads, worked out once per
// slot for every group of signals: its weights (for the first output of its
// quarter) and its input row (for signal 0).
struct SplitReads {
  int count[kSplitQuarters];
  const double* weights[kSplitQuarters][kSplitTerms];
  const double* inputs[kSplitQuarters][kSplitTerms];
};

inline void split_reads(const double* hybrid_matrix, const SplitTerms& terms,
                        const double* const* low, SplitReads* r) {
  constexpr int kQuarter = kSplitBands / kSplitQuarters;
  for (int h = 0; h < kSplitQuarters; ++h) {
    r->count[h] = terms.count[h];
    for (int n = 0; n < terms.count[h]; ++n) {
      const int tap = terms.tap[h][n], plane = terms.plane[h][n];
      r->weights[h][n] =
          hybrid_matrix + 2 * ((kHybridTaps * plane + tap) * kSplitBands + kQuarter * h);
      r->inputs[h][n] = low[tap] + plane * kBankSignals;
    }
  }
}

// Hybrid split as in split_sums for the L signals from s0, over the terms
// that carry weight in each quarter (SplitTerms): the weights of the
// quarter's outputs load as vectors (re, im pairs) once for all L signals
// and each signal's one input value is splat. The L signals' outputs are
// then turned into the frame layout, one L x L block per vector of outputs.
template <typename V>
[[gnu::always_inline]] inline void bank_split(const SplitReads& reads, int s0, double* frame) {
  constexpr int L = kLanes<V>;
  constexpr int S = kBankSignals;
  constexpr int kQuarter = kSplitBands / kSplitQuarters;
  constexpr int kVectors = 2 * kQuarter / L;  // of one signal's outputs in a quarter
  for (int h = 0; h < kSplitQuarters; ++h) {
    const double* const* weights = reads.weights[h];
    const double* const* inputs = reads.inputs[h];
    const int count = reads.count[h];
    V acc[L][kVectors] = {};
    for (int n = 0; n < count; ++n) {
      const double* g = weights[n];
      const double* in = inputs[n] + s0;
      V m[kVectors];
#pragma GCC unroll 4
      for (int i = 0; i < kVectors; ++i) {
        lanes_load(m[i], g + L * i);
        lanes_hold(m[i]);
      }
#pragma GCC unroll 4
      for (int j = 0; j < L; ++j) {
        V v;
        lanes_splat_from(v, in + j);
#pragma GCC unroll 4
        for (int i = 0; i < kVectors; ++i) acc[j][i] += v * m[i];
      }
    }
    // Vector i of signal j holds (re, im) of outputs o + i*L/2 .. (o the
    // quarter's first): lane l is part l % 2 of output o + (L*i + l)/2,
    // which is frame row 2*o + L*i + l.
    const int o = kQuarter * h;
#pragma GCC unroll 4
    for (int i = 0; i < kVectors; ++i) {
      V in[L];
#pragma GCC unroll 4
      for (int j = 0; j < L; ++j) in[j] = acc[j][i];
      lanes_transpose(frame + (2 * o + L * i) * S + s0, S, in);
    }
  }
}

template <typename V>
[[gnu::always_inline]] inline void bank_groups(const AnalysisTables& t, const KernelSet& k,
                                               const double* samples, double* block,
                                               const double* const* rows, double* const* low,
                                               double* line, double* frame) {
  // The new block (rows[0]) from the interleaved input, L values at a time.
  constexpr int L = kLanes<V>;
  for (int i = 0; i < kSlotSamples; ++i) {
#pragma GCC unroll 8
    for (int c = 0; c < kBankSignals; c += L) {
      V x;
      lanes_load(x, samples + kBankSignals * i + c);
      lanes_store(block + (c / 4) * (4 * kSlotSamples) + 4 * i + c % 4, x);
    }
  }
  // All transforms first, then all splits: the split's weights (20 KiB)
  // then stay in the first-level cache for every group.
  // Unrolled: with s0 known, the reads of both groups from one history
  // row are fixed offsets from one pointer, and the ten row pointers stay
  // in registers (the twenty of a loop were reloaded for every sample).
#pragma GCC unroll 4
  for (int s0 = 0; s0 < kBankSignals; s0 += 2 * L) {
    V re[2][128];
    V im[2][128];
    bank_window<V, 2>(t, k.analysis_window, rows, s0, re, im);
    bank_group<V>(t, re[0], im[0], low[0], line, s0, frame);
    bank_group<V>(t, re[1], im[1], low[0], line, s0 + L, frame);
  }
  SplitReads reads;
  split_reads(k.hybrid_matrix, k.split_terms, low, &reads);
  for (int s0 = 0; s0 < kBankSignals; s0 += kLanes<V>) bank_split<V>(reads, s0, frame);
}

void bank_groups_baseline(const AnalysisTables& t, const KernelSet& k, const double* samples,
                          double* block, const double* const* rows, double* const* low,
                          double* line, double* frame) {
  bank_groups<Lanes2>(t, k, samples, block, rows, low, line, frame);
}

[[gnu::target("avx2")]] void bank_groups_avx2(const AnalysisTables& t, const KernelSet& k,
                                              const double* samples, double* block,
                                              const double* const* rows, double* const* low,
                                              double* line, double* frame) {
  bank_groups<Lanes4>(t, k, samples, block, rows, low, line, frame);
}

}  // namespace

// Y1 and Y2 are each a 128-point transform whose upper input half is zero.
// Since i*(-1)^k = i*exp(-2*pi*i*64k/128), the quadrature term is the same
// transform of i*u[m]*pre[m] placed at positions 64..127: one full 128-point
// transform of (u[64..127] * pre, i * u[0..63] * pre) gives X before the
// post-twiddle, at half the cost of two. The transform runs on separate
// real and imaginary arrays, several butterflies at a time.
void analysis_modulate(const AnalysisTables& t, const double* u, Complex* x,
                       KernelLevel level) noexcept {
  double re[128];
  double im[128];
  first_stage(t, u, re, im);
  if (level == KernelLevel::kAvx2) {
    later_stages_avx2(t, re, im, x);
  } else {
    later_stages_baseline(t, re, im, x);
  }
}

void analysis_slot(const AnalysisTables& t, const double* window, AnalysisHistory* h,
                   const double* samples, std::size_t stride, Complex* out,
                   KernelLevel level) noexcept {
  h->newest = (h->newest + 1) % kAnalysisAges;
  double* row0 = h->blocks[h->newest];
  for (int i = 0; i < kSlotSamples; ++i) row0[i] = samples[static_cast<std::size_t>(i) * stride];

  const double* rows[kAnalysisAges];
  for (std::uint32_t j = 0; j < kAnalysisAges; ++j) {
    rows[j] = h->blocks[(h->newest + kAnalysisAges - j) % kAnalysisAges];
  }
  double u[128];
  if (level == KernelLevel::kAvx2) {
    window_sums_avx2(window, rows, u);
  } else {
    window_sums_baseline(window, rows, u);
  }
  analysis_modulate(t, u, out, level);
}

void hybrid_slot(const double* hybrid_matrix, HybridHistory* h, const Complex* bands,
                 Complex* frame, KernelLevel level) noexcept {
  h->low_newest = (h->low_newest + 1) % kHybridTaps;
  for (int b = 0; b < kSplitSources; ++b) h->low[h->low_newest][b] = bands[b];

  const Complex* rows[kHybridTaps];
  for (int tap = 0; tap < kHybridTaps; ++tap) {
    rows[tap] =
        h->low[(h->low_newest + kHybridTaps - static_cast<std::uint32_t>(tap)) % kHybridTaps];
  }
  if (level == KernelLevel::kAvx2) {
    split_sums_avx2(hybrid_matrix, rows, frame);
  } else {
    split_sums_baseline(hybrid_matrix, rows, frame);
  }

  Complex* line = h->high[h->high_oldest];
  for (int c = 0; c < kHighBands; ++c) {
    frame[kSplitBands + c] = line[c];
    line[c] = bands[kSplitSources + c];
  }
  h->high_oldest = (h->high_oldest + 1) % kHighBandDelay;
}

void band_analysis_slot(const AnalysisTables& t, const KernelSet& k, BandAnalysisState* s,
                        const double* samples, std::size_t stride, Complex* bands,
                        Complex* frame, KernelLevel level) noexcept {
  analysis_slot(t, k.analysis_window, &s->analysis, samples, stride, bands, level);
  hybrid_slot(k.hybrid_matrix, &s->hybrid, bands, frame, level);
}

void band_analysis_bank_slot(const AnalysisTables& t, const KernelSet& k, BandAnalysisBank* s,
                             const double* samples, double* frame, KernelLevel level) noexcept {
  // The kernel fills the new block, rows[0], first.
  s->newest = (s->newest + 1) % kAnalysisAges;
  double* block = &s->blocks[s->newest].v[0][0][0];
  const double* rows[kAnalysisAges];
  for (std::uint32_t j = 0; j < kAnalysisAges; ++j) {
    rows[j] = &s->blocks[(s->newest + kAnalysisAges - j) % kAnalysisAges].v[0][0][0];
  }
  s->low_newest = (s->low_newest + 1) % kHybridTaps;
  double* low[kHybridTaps];
  for (int tap = 0; tap < kHybridTaps; ++tap) {
    low[tap] = &s->low[(s->low_newest + kHybridTaps - static_cast<std::uint32_t>(tap)) %
                       kHybridTaps][0][0][0];
  }
  double* line = &s->high[s->high_oldest][0][0][0];
  if (level == KernelLevel::kAvx2) {
    bank_groups_avx2(t, k, samples, block, rows, low, line, frame);
  } else {
    bank_groups_baseline(t, k, samples, block, rows, low, line, frame);
  }
  s->high_oldest = (s->high_oldest + 1) % kHighBandDelay;
}

}  // namespace vell
