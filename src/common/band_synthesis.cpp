#include "common/band_synthesis.h"

namespace vell {

void synthesis_fold(const SynthesisEntry* entries, std::size_t entry_count,
                    const Complex* frame, Complex* q) noexcept {
  for (int l = 0; l < kFilterBands; ++l) q[l] = {0.0, 0.0};
  for (std::size_t n = 0; n < entry_count; ++n) {
    const SynthesisEntry& e = entries[n];
    const Complex& src = frame[e.source_band];
    const double v = e.weight * (e.source_part == 0 ? src.re : src.im);
    Complex& dst = q[e.target_band];
    if (e.target_part == 0) {
      dst.re += v;
    } else {
      dst.im += v;
    }
  }
}

void synthesis_slot(const Complex* matrix, const double* window, SynthesisHistory* h,
                    const Complex* q, double* out) noexcept {
  constexpr std::uint32_t kRows = kSynthesisAges - 1;
  // Four rows at a time: independent sums, each still adding l in order.
  double v[kSynthesisRows];
  for (int r = 0; r < kSynthesisRows; r += 4) {
    const Complex* row0 = matrix + r * kFilterBands;
    const Complex* row1 = row0 + kFilterBands;
    const Complex* row2 = row1 + kFilterBands;
    const Complex* row3 = row2 + kFilterBands;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int l = 0; l < kFilterBands; ++l) {
      const double qr = q[l].re;
      const double qi = q[l].im;
      a0 += row0[l].re * qr + row0[l].im * qi;
      a1 += row1[l].re * qr + row1[l].im * qi;
      a2 += row2[l].re * qr + row2[l].im * qi;
      a3 += row3[l].re * qr + row3[l].im * qi;
    }
    v[r] = a0;
    v[r + 1] = a1;
    v[r + 2] = a2;
    v[r + 3] = a3;
  }

  const double* aged[kSynthesisAges];
  aged[0] = v;
  for (std::uint32_t a = 1; a < kSynthesisAges; ++a) {
    aged[a] = h->rows[(h->newest + kRows - (a - 1)) % kRows];
  }
  for (int k = 0; k < kSlotSamples; ++k) {
    const double* f = window + 40 * k;
    double acc = 0.0;
    for (int l = 0; l < kSynthesisAges; ++l) {
      const double* vl = aged[l] + 4 * k;
      for (int m = 0; m < 4; ++m) acc += f[4 * l + m] * vl[m];
    }
    out[k] = acc;
  }

  // The new vector overwrites the one nine slots old.
  h->newest = (h->newest + 1) % kRows;
  double* dst = h->rows[h->newest];
  for (int r = 0; r < kSynthesisRows; ++r) dst[r] = v[r];
}

void band_synthesis_slot(const KernelSet& k, SynthesisHistory* h, const Complex* frame,
                         Complex* q, double* out) noexcept {
  synthesis_fold(k.synthesis_list.data(), k.synthesis_list.size(), frame, q);
  synthesis_slot(k.synthesis_matrix, k.synthesis_window, h, q, out);
}

}  // namespace vell
