#include "common/band_analysis.h"

#include <cmath>
#include <cstring>

#include "common/lanes.h"

namespace vell {

namespace {

// Two doubles side by side: one complex value, or the same part of two
// neighbouring values. Each lane adds its terms in the order of the plain
// sums.
using Pair = Lanes2;

}  // namespace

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
  t->pre_twiddle[0] = {1.0, -0.0};
  t->post_twiddle[0] = {0.9993223845883495, -0.03680722294135883};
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
  t->wide = wide_sums_available();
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

// Butterflies at positions p and p + 1 of a group (a at `ar`, b half further).
inline void butterfly_pair(double* ar, double* ai, int half, const double* wr,
                           const double* wi) {
  const Pair a_re = load(ar);
  const Pair a_im = load(ai);
  const Pair b_re = load(ar + half);
  const Pair b_im = load(ai + half);
  const Pair w_re = load(wr);
  const Pair w_im = load(wi);
  const Pair bw_re = b_re * w_re - b_im * w_im;
  const Pair bw_im = b_re * w_im + b_im * w_re;
  store(ar + half, a_re - bw_re);
  store(ai + half, a_im - bw_im);
  store(ar, a_re + bw_re);
  store(ai, a_im + bw_im);
}

// Stages with spans 4 .. 64, then the last stage (span 128), of which only
// outputs 0..63 are used, with the post-twiddle.
void later_stages(const AnalysisTables& t, double* re, double* im, Complex* x) {
  for (int half = 2; half < 64; half *= 2) {
    const double* wr = t.stage_twiddle_re + (half - 1);
    const double* wi = t.stage_twiddle_im + (half - 1);
    for (int g = 0; g < 128; g += 2 * half) {
      for (int p = 0; p < half; p += 2) {
        butterfly_pair(re + g + p, im + g + p, half, wr + p, wi + p);
      }
    }
  }
  const double* wr = t.stage_twiddle_re + 63;
  const double* wi = t.stage_twiddle_im + 63;
  for (int k = 0; k < 64; k += 2) {
    const Pair a_re = load(re + k);
    const Pair a_im = load(im + k);
    const Pair b_re = load(re + 64 + k);
    const Pair b_im = load(im + 64 + k);
    const Pair w_re = load(wr + k);
    const Pair w_im = load(wi + k);
    const Pair bw_re = b_re * w_re - b_im * w_im;
    const Pair bw_im = b_re * w_im + b_im * w_re;
    const Pair y_re = a_re + bw_re;
    const Pair y_im = a_im + bw_im;
    const Pair p_re = load(t.post_twiddle_re + k);
    const Pair p_im = load(t.post_twiddle_im + k);
    const Pair x_re = y_re * p_re - y_im * p_im;
    const Pair x_im = y_re * p_im + y_im * p_re;
    x[k] = {x_re[0], x_im[0]};
    x[k + 1] = {x_re[1], x_im[1]};
  }
}

// The 128 windowed sums, two neighbouring samples at a time; their window
// taps are 10 apart.
void window_sums(const double* window, const double* const* rows, double* u) {
  for (int i = 0; i < kSlotSamples; i += 2) {
    const double* w0 = window + 10 * i;
    const double* w1 = w0 + 10;
    Pair even = {};
    Pair odd = {};
#pragma GCC unroll 5
    for (int j = 0; j < kAnalysisAges; j += 2) {
      even += load(rows[j] + i) * Pair{w0[j], w1[j]};
      odd += load(rows[j + 1] + i) * Pair{w0[j + 1], w1[j + 1]};
    }
    store(u + i, even);
    store(u + 64 + i, odd);
  }
}

}  // namespace

// The same transform stages and windowed sums four lanes wide; no fused
// multiply-add, so every lane rounds as above.
namespace {

using Quad = Lanes4;

[[gnu::target("avx2")]]
void later_stages_wide(const AnalysisTables& t, double* re, double* im, Complex* x) {
  // Span 4: two positions per group.
  for (int g = 0; g < 128; g += 4) {
    butterfly_pair(re + g, im + g, 2, t.stage_twiddle_re + 1, t.stage_twiddle_im + 1);
  }
  for (int half = 4; half < 64; half *= 2) {
    const double* wr = t.stage_twiddle_re + (half - 1);
    const double* wi = t.stage_twiddle_im + (half - 1);
    for (int g = 0; g < 128; g += 2 * half) {
      for (int p = 0; p < half; p += 4) {
        double* ar = re + g + p;
        double* ai = im + g + p;
        const Quad a_re = load4(ar);
        const Quad a_im = load4(ai);
        const Quad b_re = load4(ar + half);
        const Quad b_im = load4(ai + half);
        const Quad w_re = load4(wr + p);
        const Quad w_im = load4(wi + p);
        const Quad bw_re = b_re * w_re - b_im * w_im;
        const Quad bw_im = b_re * w_im + b_im * w_re;
        store4(ar + half, a_re - bw_re);
        store4(ai + half, a_im - bw_im);
        store4(ar, a_re + bw_re);
        store4(ai, a_im + bw_im);
      }
    }
  }
  const double* wr = t.stage_twiddle_re + 63;
  const double* wi = t.stage_twiddle_im + 63;
  for (int k = 0; k < 64; k += 4) {
    const Quad a_re = load4(re + k);
    const Quad a_im = load4(im + k);
    const Quad b_re = load4(re + 64 + k);
    const Quad b_im = load4(im + 64 + k);
    const Quad w_re = load4(wr + k);
    const Quad w_im = load4(wi + k);
    const Quad bw_re = b_re * w_re - b_im * w_im;
    const Quad bw_im = b_re * w_im + b_im * w_re;
    const Quad y_re = a_re + bw_re;
    const Quad y_im = a_im + bw_im;
    const Quad p_re = load4(t.post_twiddle_re + k);
    const Quad p_im = load4(t.post_twiddle_im + k);
    const Quad x_re = y_re * p_re - y_im * p_im;
    const Quad x_im = y_re * p_im + y_im * p_re;
    for (int i = 0; i < 4; ++i) x[k + i] = {x_re[i], x_im[i]};
  }
}

[[gnu::target("avx2")]]
void window_sums_wide(const double* window, const double* const* rows, double* u) {
  for (int i = 0; i < kSlotSamples; i += 4) {
    const double* w = window + 10 * i;
    Quad even = {};
    Quad odd = {};
#pragma GCC unroll 5
    for (int j = 0; j < kAnalysisAges; j += 2) {
      even += load4(rows[j] + i) * Quad{w[j], w[10 + j], w[20 + j], w[30 + j]};
      odd += load4(rows[j + 1] + i) * Quad{w[j + 1], w[11 + j], w[21 + j], w[31 + j]};
    }
    store4(u + i, even);
    store4(u + 64 + i, odd);
  }
}

}  // namespace

// Y1 and Y2 are each a 128-point transform whose upper input half is zero.
// Since i*(-1)^k = i*exp(-2*pi*i*64k/128), the quadrature term is the same
// transform of i*u[m]*pre[m] placed at positions 64..127: one full 128-point
// transform of (u[64..127] * pre, i * u[0..63] * pre) gives X before the
// post-twiddle, at half the cost of two. The transform runs on separate
// real and imaginary arrays, several butterflies at a time.
void analysis_modulate(const AnalysisTables& t, const double* u, Complex* x) noexcept {
  double re[128];
  double im[128];
  first_stage(t, u, re, im);
  if (t.wide) {
    later_stages_wide(t, re, im, x);
  } else {
    later_stages(t, re, im, x);
  }
}

void analysis_slot(const AnalysisTables& t, const double* window, AnalysisHistory* h,
                   const double* samples, std::size_t stride, Complex* out) noexcept {
  h->newest = (h->newest + 1) % kAnalysisAges;
  double* row0 = h->blocks[h->newest];
  for (int i = 0; i < kSlotSamples; ++i) row0[i] = samples[static_cast<std::size_t>(i) * stride];

  const double* rows[kAnalysisAges];
  for (std::uint32_t j = 0; j < kAnalysisAges; ++j) {
    rows[j] = h->blocks[(h->newest + kAnalysisAges - j) % kAnalysisAges];
  }
  double u[128];
  if (t.wide) {
    window_sums_wide(window, rows, u);
  } else {
    window_sums(window, rows, u);
  }
  analysis_modulate(t, u, out);
}

namespace {

// Sums of the hybrid split for the 16 outputs (32 doubles) over taps, bands
// and parts in that order. Each pair of lanes is one complex output; eight
// outputs at a time keep their sums in registers.
void split_sums(const double* hybrid_matrix, const Complex* const* rows, Complex* frame) {
  constexpr int kGroup = 8;
  for (int s0 = 0; s0 < kSplitBands; s0 += kGroup) {
    Pair acc[kGroup] = {};
    for (int tap = 0; tap < kHybridTaps; ++tap) {
      for (int b = 0; b < kSplitSources; ++b) {
        const double parts[2] = {rows[tap][b].re, rows[tap][b].im};
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c) {
          const double* g =
              hybrid_matrix + 2 * ((13 * (2 * b + c) + tap) * kSplitBands + s0);
          const Pair v = splat(parts[c]);
#pragma GCC unroll 8
          for (int i = 0; i < kGroup; ++i) acc[i] += v * load(g + 2 * i);
        }
      }
    }
    for (int i = 0; i < kGroup; ++i) frame[s0 + i] = {acc[i][0], acc[i][1]};
  }
}

}  // namespace

// The same sums four lanes wide; no fused multiply-add, so the same
// rounding.
namespace {

[[gnu::target("avx2")]]
void split_sums_wide(const double* hybrid_matrix, const Complex* const* rows, Complex* frame) {
  constexpr int kQuads = 2 * kSplitBands / 4;  // 8
  Quad acc[kQuads] = {};
  for (int tap = 0; tap < kHybridTaps; ++tap) {
    for (int b = 0; b < kSplitSources; ++b) {
      const double parts[2] = {rows[tap][b].re, rows[tap][b].im};
#pragma GCC unroll 2
      for (int c = 0; c < 2; ++c) {
        const double* g = hybrid_matrix + 2 * ((13 * (2 * b + c) + tap) * kSplitBands);
        const Quad v = Quad{parts[c], parts[c], parts[c], parts[c]};
#pragma GCC unroll 8
        for (int i = 0; i < kQuads; ++i) acc[i] += v * load4(g + 4 * i);
      }
    }
  }
  for (int i = 0; i < kQuads; ++i) std::memcpy(frame + 2 * i, &acc[i], sizeof acc[i]);
}

}  // namespace

void hybrid_slot(const double* hybrid_matrix, HybridHistory* h, const Complex* bands,
                 Complex* frame, bool wide) noexcept {
  h->low_newest = (h->low_newest + 1) % kHybridTaps;
  for (int b = 0; b < kSplitSources; ++b) h->low[h->low_newest][b] = bands[b];

  const Complex* rows[kHybridTaps];
  for (int tap = 0; tap < kHybridTaps; ++tap) {
    rows[tap] =
        h->low[(h->low_newest + kHybridTaps - static_cast<std::uint32_t>(tap)) % kHybridTaps];
  }
  if (wide) {
    split_sums_wide(hybrid_matrix, rows, frame);
  } else {
    split_sums(hybrid_matrix, rows, frame);
  }

  Complex* line = h->high[h->high_oldest];
  for (int c = 0; c < kHighBands; ++c) {
    frame[kSplitBands + c] = line[c];
    line[c] = bands[kSplitSources + c];
  }
  h->high_oldest = (h->high_oldest + 1) % kHighBandDelay;
}

void hybrid_slot(const double* hybrid_matrix, HybridHistory* h, const Complex* bands,
                 Complex* frame) noexcept {
  hybrid_slot(hybrid_matrix, h, bands, frame, wide_sums_available());
}

void band_analysis_slot(const AnalysisTables& t, const KernelSet& k, BandAnalysisState* s,
                        const double* samples, std::size_t stride, Complex* bands,
                        Complex* frame) noexcept {
  analysis_slot(t, k.analysis_window, &s->analysis, samples, stride, bands);
  hybrid_slot(k.hybrid_matrix, &s->hybrid, bands, frame, t.wide);
}

}  // namespace vell
