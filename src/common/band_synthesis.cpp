#include "common/band_synthesis.h"

#include <cstring>

#include "common/lanes.h"

namespace vell {

namespace {

constexpr std::uint32_t kRows = kSynthesisAges - 1;
constexpr int kGroup = 16;  // positions per pass of the matrix sums
constexpr int kEarCount = 2;

// Two doubles side by side; the sums below run on neighbouring outputs,
// each lane adding its terms in the same order as a scalar loop.
using Pair = Lanes2;

// Matrix sums of `count` vectors (q: 64 complex each, v: 256 each), 16
// positions at a time over all 64 bands. The vectors take turns on each
// group of the plan, so a group is read from memory once for all of them.
void matrix_sums(const SynthesisPlan& plan, const Complex* q, int count, double* v) {
  for (int g = 0; g < kSynthesisRows; g += kGroup) {
    for (int n = 0; n < count; ++n) {
      const double* s = plan.matrix + g * 2 * kFilterBands;
      const Complex* qn = q + kFilterBands * n;
      Pair acc[kGroup / 2] = {};
      for (int l = 0; l < kFilterBands; ++l, s += 2 * kGroup) {
        const Pair qr = splat(qn[l].re);
        const Pair qi = splat(qn[l].im);
#pragma GCC unroll 8
        for (int i = 0; i < kGroup / 2; ++i) {
          acc[i] += load(s + 2 * i) * qr + load(s + kGroup + 2 * i) * qi;
        }
      }
      for (int i = 0; i < kGroup / 2; ++i) store(v + kSynthesisRows * n + g + 2 * i, acc[i]);
    }
  }
}

// Window: eight output samples at a time; the values of tap (l, m) for
// neighbouring samples are neighbours in both the window and the vectors.
void window_sums(const SynthesisPlan& plan, const double* const* aged, double* out) {
  for (int k = 0; k < kSlotSamples; k += 8) {
    Pair acc[4] = {};
    for (int l = 0; l < kSynthesisAges; ++l) {
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        const double* f = plan.window + (4 * l + m) * kSlotSamples + k;
        const double* x = aged[l] + m * kSlotSamples + k;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) acc[i] += load(f + 2 * i) * load(x + 2 * i);
      }
    }
    for (int i = 0; i < 4; ++i) store(out + k + 2 * i, acc[i]);
  }
}

}  // namespace

// The same sums four lanes wide, for processors with 256-bit vectors. No
// fused multiply-add is enabled, so every lane rounds exactly as above.
namespace {

using Quad = Lanes4;

[[gnu::target("avx2")]]
void matrix_sums_wide(const SynthesisPlan& plan, const Complex* q, int count, double* v) {
  for (int g = 0; g < kSynthesisRows; g += kGroup) {
    for (int n = 0; n < count; ++n) {
      const double* s = plan.matrix + g * 2 * kFilterBands;
      const Complex* qn = q + kFilterBands * n;
      Quad acc[kGroup / 4] = {};
      for (int l = 0; l < kFilterBands; ++l, s += 2 * kGroup) {
        const Quad qr = splat4(qn[l].re);
        const Quad qi = splat4(qn[l].im);
#pragma GCC unroll 4
        for (int i = 0; i < kGroup / 4; ++i) {
          acc[i] += load4(s + 4 * i) * qr + load4(s + kGroup + 4 * i) * qi;
        }
      }
      for (int i = 0; i < kGroup / 4; ++i) store4(v + kSynthesisRows * n + g + 4 * i, acc[i]);
    }
  }
}

[[gnu::target("avx2")]]
void window_sums_wide(const SynthesisPlan& plan, const double* const* aged, double* out) {
  for (int k = 0; k < kSlotSamples; k += 16) {
    Quad acc[4] = {};
    for (int l = 0; l < kSynthesisAges; ++l) {
#pragma GCC unroll 4
      for (int m = 0; m < 4; ++m) {
        const double* f = plan.window + (4 * l + m) * kSlotSamples + k;
        const double* x = aged[l] + m * kSlotSamples + k;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) acc[i] += load4(f + 4 * i) * load4(x + 4 * i);
      }
    }
    for (int i = 0; i < 4; ++i) store4(out + k + 4 * i, acc[i]);
  }
}

}  // namespace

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

namespace {

// Window sums of the vector v of this slot over the ear's history, then v
// joins the history.
void window_and_age(const SynthesisPlan& plan, SynthesisHistory* h, const double* v,
                    double* out, bool wide) {
  const double* aged[kSynthesisAges];
  aged[0] = v;
  for (std::uint32_t a = 1; a < kSynthesisAges; ++a) {
    aged[a] = h->rows[(h->newest + kRows - (a - 1)) % kRows];
  }
  if (wide) {
    window_sums_wide(plan, aged, out);
  } else {
    window_sums(plan, aged, out);
  }
  // The new vector overwrites the one nine slots old.
  h->newest = (h->newest + 1) % kRows;
  std::memcpy(h->rows[h->newest], v, sizeof h->rows[h->newest]);
}

}  // namespace

void synthesis_slot(const SynthesisPlan& plan, SynthesisHistory* h, const Complex* q,
                    double* out, bool wide) noexcept {
  double v[kSynthesisRows];
  if (wide) {
    matrix_sums_wide(plan, q, 1, v);
  } else {
    matrix_sums(plan, q, 1, v);
  }
  window_and_age(plan, h, v, out, wide);
}

void synthesis_slot(const SynthesisPlan& plan, SynthesisHistory* h, const Complex* q,
                    double* out) noexcept {
  synthesis_slot(plan, h, q, out, wide_sums_available());
}

void band_synthesis_slot(const KernelSet& k, SynthesisHistory* h, const Complex* frame,
                         Complex* q, double* out) noexcept {
  synthesis_fold(k.synthesis_list.data(), k.synthesis_list.size(), frame, q);
  synthesis_slot(k.synthesis_plan, h, q, out);
}

void band_synthesis_slots(const KernelSet& k, SynthesisHistory* ears, const Complex* frames,
                          int slots, double* out, bool wide) noexcept {
  // Slots per pass over the matrix; their vectors (24 KiB) live on the stack.
  constexpr int kChunk = 4;
  Complex q[kChunk * kEarCount][kFilterBands];
  double v[kChunk * kEarCount][kSynthesisRows];
  for (int first = 0; first < slots; first += kChunk) {
    const int n = slots - first < kChunk ? slots - first : kChunk;
    const Complex* in = frames + static_cast<std::size_t>(first) * kEarCount * kHybridBands;
    for (int i = 0; i < n * kEarCount; ++i) {
      synthesis_fold(k.synthesis_list.data(), k.synthesis_list.size(), in + i * kHybridBands,
                     q[i]);
    }
    if (wide) {
      matrix_sums_wide(k.synthesis_plan, q[0], n * kEarCount, v[0]);
    } else {
      matrix_sums(k.synthesis_plan, q[0], n * kEarCount, v[0]);
    }
    double* dst = out + static_cast<std::size_t>(first) * kEarCount * kSlotSamples;
    for (int i = 0; i < n * kEarCount; ++i) {
      window_and_age(k.synthesis_plan, &ears[i % kEarCount], v[i], dst + i * kSlotSamples, wide);
    }
  }
}

void band_synthesis_slots(const KernelSet& k, SynthesisHistory* ears, const Complex* frames,
                          int slots, double* out) noexcept {
  band_synthesis_slots(k, ears, frames, slots, out, wide_sums_available());
}

}  // namespace vell
