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

}  // namespace vell
