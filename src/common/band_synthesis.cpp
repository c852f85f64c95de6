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
  double v[kSynthesisRows];
  for (int r = 0; r < kSynthesisRows; ++r) {
    const Complex* row = matrix + r * kFilterBands;
    double acc = 0.0;
    for (int l = 0; l < kFilterBands; ++l) acc += row[l].re * q[l].re + row[l].im * q[l].im;
    v[r] = acc;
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
