// Synthesis list, synthesis matrix and synthesis window.
//
// The decoder's synthesis makes output sample k of a slot from the last ten
// slots as 2 sum_l p[64 l + k] Re sum_b X_l[b] exp(i pi (b + 1/2) (64 l + k) / 64),
// p the unsigned prototype. The phase depends on l only through l mod 4, so
// row 4 k + m of the synthesis matrix carries the modulation for l = m and the
// window picks that row for every age l with l mod 4 = m. The extra 1/2 in
// the phase undoes the analysis modulation, which counts from n + 3/2 where
// the decoder's counts from n + 1.
#include <cmath>
#include <numbers>

#include "vellmix_host/kernel_set.h"

namespace vell::host {

std::size_t synthesis_entry_count() { return 2 * static_cast<std::size_t>(kHybridBands); }

void build_synthesis_list(int16_t* entries, double* weights) {
  std::size_t e = 0;
  for (int b = 0; b < kHybridBands; ++b) {
    const auto target = static_cast<int16_t>(hybrid_parent_band(b));
    for (int16_t part = 0; part < 2; ++part) {
      entries[4 * e + 0] = static_cast<int16_t>(b);
      entries[4 * e + 1] = part;
      entries[4 * e + 2] = target;
      entries[4 * e + 3] = part;
      weights[e] = 1.0;
      ++e;
    }
  }
}

void build_synthesis_matrix(double* out) {
  for (int k = 0; k < 64; ++k) {
    for (int m = 0; m < 4; ++m) {
      const int r = 4 * k + m;
      for (int b = 0; b < kBands; ++b) {
        // The phase reduced mod 2 pi exactly: (2b + 1)(2(k + 64 m) + 1) / 256 turns of pi.
        const long num = static_cast<long>(2 * b + 1) * (2 * (k + 64 * m) + 1) % 512;
        const double phase = -std::numbers::pi * static_cast<double>(num) / 256.0;
        out[2 * (64 * r + b)] = std::cos(phase);
        out[2 * (64 * r + b) + 1] = std::sin(phase);
      }
    }
  }
}

void build_synthesis_window(double* out) {
  const double* w = qmf_prototype();
  for (std::size_t i = 0; i < kSynthesisWindowSize; ++i) out[i] = 0.0;
  for (int k = 0; k < 64; ++k) {
    for (int l = 0; l < 10; ++l) {
      // Unsigned prototype p[n] = W[n] (-1)^(n / 128), times the decoder's factor 2.
      const double p = ((l / 2) % 2 == 0) ? w[64 * l + k] : -w[64 * l + k];
      out[40 * k + 4 * l + (l % 4)] = 2.0 * p;
    }
  }
}

}  // namespace vell::host
