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

// In-place forward 128-point transform of bit-reversed data.
void fft128(const AnalysisTables& t, Complex* z) {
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
}

}  // namespace

// Y1 and Y2 are each a 128-point transform whose upper input half is zero.
// Since i*(-1)^k = i*exp(-2*pi*i*64k/128), the quadrature term is the same
// transform of i*u[m]*pre[m] placed at positions 64..127: one full 128-point
// transform of (u[64..127] * pre, i * u[0..63] * pre) gives X before the
// post-twiddle, at half the cost of two.
void analysis_modulate(const AnalysisTables& t, const double* u, Complex* x) noexcept {
  Complex z[128];
  const Complex q = t.quadrature[0];  // i
  for (int m = 0; m < 64; ++m) {
    const Complex p = t.pre_twiddle[m];
    const double odd = u[64 + m];
    const double even = u[m];
    z[t.bit_reverse[m]] = {odd * p.re, odd * p.im};
    const Complex e{even * p.re, even * p.im};
    z[t.bit_reverse[64 + m]] = {q.re * e.re - q.im * e.im, q.re * e.im + q.im * e.re};
  }
  fft128(t, z);
  for (int k = 0; k < 64; ++k) {
    const Complex p = t.post_twiddle[k];
    x[k] = {z[k].re * p.re - z[k].im * p.im, z[k].re * p.im + z[k].im * p.re};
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

  // Real-times-complex accumulation over taps; 32 independent sums.
  double acc[2 * kSplitBands] = {};
  for (int tap = 0; tap < kHybridTaps; ++tap) {
    const Complex* row =
        h->low[(h->low_newest + kHybridTaps - static_cast<std::uint32_t>(tap)) % kHybridTaps];
    for (int b = 0; b < kSplitSources; ++b) {
      const double parts[2] = {row[b].re, row[b].im};
      for (int c = 0; c < 2; ++c) {
        const double* g = hybrid_matrix + 2 * ((13 * (2 * b + c) + tap) * kSplitBands);
        const double v = parts[c];
        for (int i = 0; i < 2 * kSplitBands; ++i) acc[i] += v * g[i];
      }
    }
  }
  for (int s = 0; s < kSplitBands; ++s) frame[s] = {acc[2 * s], acc[2 * s + 1]};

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
