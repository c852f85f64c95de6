#include "common/band_analysis.h"

#include <cmath>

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
  t->pre_twiddle[0] = {1.0, -0.0};
  t->post_twiddle[0] = {0.9993223845883495, -0.03680722294135883};
  // One sincos per stage; the positions inside a stage advance by the
  // running product, restarting at 1 for every group.
  for (int stage = 0; stage < 7; ++stage) {
    const int span = 2 << stage;
    double s = 0.0;
    double c = 0.0;
    ::sincos(-2.0 * M_PI / static_cast<double>(span), &s, &c);
    Complex w{1.0, 0.0};
    Complex* row = t->stage_twiddle + (span / 2 - 1);
    for (int p = 0; p < span / 2; ++p) {
      row[p] = w;
      w = {w.re * c - w.im * s, w.re * s + w.im * c};
    }
  }
}

namespace {

// Forward 128-point transform of z[0..63] * pre-twiddle (z[64..127] = 0),
// keeping outputs 0..63 after the post-twiddle.
void transform_half(const AnalysisTables& t, const double* u, Complex* y) {
  Complex z[128];
  for (int m = 0; m < 128; ++m) z[m] = {0.0, 0.0};
  // Bit reversal folded into the load: the upper half is zero.
  for (int m = 0; m < 64; ++m) {
    const Complex p = t.pre_twiddle[m];
    z[t.bit_reverse[m]] = {u[m] * p.re, u[m] * p.im};
  }
  for (int stage = 0; stage < 7; ++stage) {
    const int span = 2 << stage;
    const int half = span / 2;
    const Complex* w = t.stage_twiddle + (half - 1);
    for (int g = 0; g < 128; g += span) {
      for (int p = 0; p < half; ++p) {
        Complex& a = z[g + p];
        Complex& b = z[g + p + half];
        const Complex bw{b.re * w[p].re - b.im * w[p].im, b.re * w[p].im + b.im * w[p].re};
        b = {a.re - bw.re, a.im - bw.im};
        a = {a.re + bw.re, a.im + bw.im};
      }
    }
  }
  for (int k = 0; k < 64; ++k) {
    const Complex p = t.post_twiddle[k];
    y[k] = {z[k].re * p.re - z[k].im * p.im, z[k].re * p.im + z[k].im * p.re};
  }
}

}  // namespace

void analysis_modulate(const AnalysisTables& t, const double* u, Complex* x) noexcept {
  Complex y1[64];
  Complex y2[64];
  transform_half(t, u, y1);
  transform_half(t, u + 64, y2);
  for (int k = 0; k < 64; ++k) {
    const Complex q = t.quadrature[k];
    x[k] = {q.re * y1[k].re - q.im * y1[k].im + y2[k].re,
            q.re * y1[k].im + q.im * y1[k].re + y2[k].im};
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
  for (int i = 0; i < kSlotSamples; ++i) {
    const double* w = window + 10 * i;
    double even = 0.0;
    double odd = 0.0;
    for (int j = 0; j < kAnalysisAges; j += 2) {
      even += rows[j][i] * w[j];
      odd += rows[j + 1][i] * w[j + 1];
    }
    u[i] = even;
    u[64 + i] = odd;
  }
  analysis_modulate(t, u, out);
}

void hybrid_slot(const double* hybrid_matrix, HybridHistory* h, const Complex* bands,
                 Complex* frame) noexcept {
  h->low_newest = (h->low_newest + 1) % kHybridTaps;
  for (int b = 0; b < kSplitSources; ++b) h->low[h->low_newest][b] = bands[b];

  Complex acc[kSplitBands];
  for (int s = 0; s < kSplitBands; ++s) acc[s] = {0.0, 0.0};
  for (int tap = 0; tap < kHybridTaps; ++tap) {
    const Complex* row =
        h->low[(h->low_newest + kHybridTaps - static_cast<std::uint32_t>(tap)) % kHybridTaps];
    for (int b = 0; b < kSplitSources; ++b) {
      const double parts[2] = {row[b].re, row[b].im};
      for (int c = 0; c < 2; ++c) {
        const double* g = hybrid_matrix + 2 * ((13 * (2 * b + c) + tap) * kSplitBands);
        const double v = parts[c];
        for (int s = 0; s < kSplitBands; ++s) {
          acc[s].re += v * g[2 * s];
          acc[s].im += v * g[2 * s + 1];
        }
      }
    }
  }
  for (int s = 0; s < kSplitBands; ++s) frame[s] = acc[s];

  Complex* line = h->high[h->high_oldest];
  for (int c = 0; c < kHighBands; ++c) {
    frame[kSplitBands + c] = line[c];
    line[c] = bands[kSplitSources + c];
  }
  h->high_oldest = (h->high_oldest + 1) % kHighBandDelay;
}

void band_analysis_slot(const AnalysisTables& t, const KernelSet& k, BandAnalysisState* s,
                        const double* samples, std::size_t stride, Complex* bands,
                        Complex* frame) noexcept {
  analysis_slot(t, k.analysis_window, &s->analysis, samples, stride, bands);
  hybrid_slot(k.hybrid_matrix, &s->hybrid, bands, frame);
}

}  // namespace vell
