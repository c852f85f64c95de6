/*
 * Checks the caller's tables, copies them into a kernel set and derives the synthesis plan and the
 * split terms from the copies. install_kernel_set runs the check first, then allocates the list,
 * and only then writes to the set. The derived forms mirror the stored matrices and window, so
 * they must be rebuilt whenever those change. Table lengths are not checked: each pointer must
 * cover its full fixed size.
 */
#include "common/kernel_set.h"

#include <cstring>
#include <new>
#include <utility>

namespace vell {

KernelStatus check_kernel_tables(const double* analysis_window, const double* hybrid_matrix,
                                 const std::int16_t* entries, const double* weights,
                                 std::uint32_t entry_count, const double* synthesis_matrix,
                                 const double* synthesis_window) noexcept {
  if (analysis_window == nullptr || hybrid_matrix == nullptr || entries == nullptr ||
      weights == nullptr || synthesis_matrix == nullptr || synthesis_window == nullptr ||
      entry_count == 0) {
    return KernelStatus::kInvalid;
  }
  // The 64-bit counter keeps 4 * k from wrapping, which 32 bits would do from k = 2^30 on.
  for (std::uint64_t k = 0; k < entry_count; ++k) {
    const std::int16_t source = entries[4 * k];
    const std::int16_t target = entries[4 * k + 2];
    if (source < 0 || source >= kHybridBands || target < 0 || target >= kFilterBands) {
      return KernelStatus::kInvalid;
    }
  }
  return KernelStatus::kOk;
}

void synthesis_plan_build(const Complex* matrix, const double* window,
                          SynthesisPlan* plan) noexcept {
  constexpr int kGroup = kPlanGroup;
  for (int o = 0; o < kSynthesisRows; ++o) {
    // Position 65 gives k = 1 and m = 1, so r = 5; it falls in group 4 at place 1.
    const int r = 4 * (o % kSlotSamples) + o / kSlotSamples;
    const int g = o / kGroup;
    const int i = o % kGroup;
    for (int l = 0; l < kFilterBands; ++l) {
      // For position 65 and band 2 the real part lands at (64 * 4 + 2) * 32 + 1 = 8257 and the
      // imaginary part 16 later, at 8273.
      double* at = plan->matrix + (kFilterBands * g + l) * 2 * kGroup + i;
      at[0] = matrix[kFilterBands * r + l].re;
      at[kGroup] = matrix[kFilterBands * r + l].im;
    }
  }
  for (int k = 0; k < kSlotSamples; ++k) {
    for (int lm = 0; lm < 4 * kSynthesisAges; ++lm) {
      plan->window[lm * kSlotSamples + k] = window[4 * kSynthesisAges * k + lm];
    }
  }
  for (int l = 0; l < kSynthesisAges; ++l) {
    unsigned live = 0;
    for (int m = 0; m < 4; ++m) {
      for (int k = 0; k < kSlotSamples; ++k) {
        // The negated equality makes NaN count as live; -0.0 equals zero and does not.
        if (!(plan->window[(4 * l + m) * kSlotSamples + k] == 0.0)) live |= 1u << m;
      }
    }
    plan->live_taps[l] = static_cast<std::uint8_t>(live);
  }
}

void split_terms_build(const double* hybrid_matrix, SplitTerms* out) noexcept {
  constexpr int kQuarter = kSplitBands / kSplitQuarters;
  for (int h = 0; h < kSplitQuarters; ++h) {
    int n = 0;
    for (int tap = 0; tap < kHybridTaps; ++tap) {
      for (int b = 0; b < kSplitSources; ++b) {
        for (int c = 0; c < 2; ++c) {
          // Plane 3, tap 2 and quarter 1 start at double 2 * ((13 * 3 + 2) * 16 + 4) = 1320.
          const double* g =
              hybrid_matrix + 2 * ((kHybridTaps * (2 * b + c) + tap) * kSplitBands + kQuarter * h);
          bool weighs = false;
          for (int i = 0; i < 2 * kQuarter; ++i) weighs = weighs || g[i] != 0.0;
          if (weighs) {
            out->tap[h][n] = static_cast<std::uint8_t>(tap);
            out->plane[h][n++] = static_cast<std::uint8_t>(2 * b + c);
          }
        }
      }
    }
    // At most 78 terms, so the count fits eight bits.
    out->count[h] = static_cast<std::uint8_t>(n);
  }
}

KernelStatus install_kernel_set(KernelSet* out, const double* analysis_window,
                                const double* hybrid_matrix, const std::int16_t* entries,
                                const double* weights, std::uint32_t entry_count,
                                const double* synthesis_matrix,
                                const double* synthesis_window) noexcept {
  const KernelStatus status =
      check_kernel_tables(analysis_window, hybrid_matrix, entries, weights, entry_count,
                          synthesis_matrix, synthesis_window);
  if (status != KernelStatus::kOk) return status;

  std::vector<SynthesisEntry> list;
  try {
    // A 32-bit count cannot overflow the 64-bit size; an impossible request
    // surfaces as bad_alloc or length_error.
    list.reserve(entry_count);
  } catch (...) {
    return KernelStatus::kOutOfMemory;
  }
  // The reserve above means push_back never reallocates, so nothing can throw outside the try
  // block.
  for (std::uint64_t k = 0; k < entry_count; ++k) {
    const std::int16_t* e = entries + 4 * k;
    list.push_back(SynthesisEntry{e[0], e[1], e[2], e[3], weights[k]});
  }

  // Past the last failure point: no step from here on can fail.
  std::memcpy(out->analysis_window, analysis_window, sizeof out->analysis_window);
  std::memcpy(out->hybrid_matrix, hybrid_matrix, sizeof out->hybrid_matrix);
  std::memcpy(out->synthesis_matrix, synthesis_matrix, sizeof out->synthesis_matrix);
  std::memcpy(out->synthesis_window, synthesis_window, sizeof out->synthesis_window);
  synthesis_plan_build(out->synthesis_matrix, out->synthesis_window, &out->synthesis_plan);
  split_terms_build(out->hybrid_matrix, &out->split_terms);
  // The move hands over the buffer without allocating.
  out->synthesis_list = std::move(list);
  return KernelStatus::kOk;
}

}  // namespace vell
