// Kernel set shared by both binaural engines: the caller-supplied analysis
// window, hybrid matrix, synthesis list, synthesis matrix and synthesis
// window, plus the checks and the all-or-nothing copy used when installing it.
// Each engine maps the status codes to its own message texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bands.h"
#include "common/complex.h"

namespace vell {

constexpr int kHybridBands = 77;       // bands of a band frame
constexpr int kSplitBands = 16;        // hybrid bands made from filter-bank bands 0..2
constexpr int kSplitSources = 3;       // filter-bank bands fed to the hybrid matrix
constexpr int kHybridTaps = 13;        // hybrid filter length in slots
constexpr int kHighBandDelay = 6;      // delay of filter-bank bands 3..63 in slots
constexpr int kHighBands = kFilterBands - kSplitSources;  // 61
constexpr int kAnalysisAges = 10;      // blocks seen by the analysis window
constexpr int kSynthesisRows = 256;    // real values per synthesis vector
constexpr int kSynthesisAges = 10;     // vectors seen by the synthesis window

// Table sizes in doubles, as passed by the caller.
constexpr std::size_t kAnalysisWindowSize = kAnalysisAges * kSlotSamples;  // 640
// Complex weight per (band 0..2, part, tap, hybrid band 0..15): 2496.
constexpr std::size_t kHybridMatrixSize = 2 * (kSplitSources * 2 * kHybridTaps * kSplitBands);
// Complex row of 64 bands per synthesis value: 32768.
constexpr std::size_t kSynthesisMatrixSize = 2 * kSynthesisRows * kFilterBands;
// Four taps per vector age and output sample: 2560.
constexpr std::size_t kSynthesisWindowSize = 4 * kSynthesisAges * kSlotSamples;

// One synthesis-list entry: adds weight times the selected part of a source
// hybrid band into the selected part of a target filter-bank band. The
// caller's 16-bit fields are sign-extended.
struct SynthesisEntry {
  std::int32_t source_band;  // 0..76
  std::int32_t source_part;  // 0 = real, other = imaginary
  std::int32_t target_band;  // 0..63
  std::int32_t target_part;  // 0 = real, other = imaginary
  double weight;
};

// The synthesis matrix and window rearranged at installation so that the
// synthesis sums read contiguous memory. Synthesis value r = 4*k + m is held
// at position o = 64*m + k (k = output sample, m = 0..3), so one window tap
// of neighbouring output samples sits side by side.
constexpr int kPlanGroup = 16;  // positions per group of the rearranged matrix

struct SynthesisPlan {
  // Positions in groups of kPlanGroup (16); for group g and band l, at (64*g + l)*32:
  // the real parts of S[r(o)][l] for the 16 positions o of the group, then
  // their imaginary parts.
  double matrix[kSynthesisMatrixSize];
  // window[(4*l + m)*64 + k] = F[40*k + 4*l + m].
  double window[kSynthesisWindowSize];
  // Bit m of live_taps[l] is set when tap (l, m) weighs some sample (a
  // weight that is not zero, NaN included). Real synthesis windows weigh
  // each age with one tap in four; the sums may skip the others while the
  // vectors they would weigh are finite (a product with a zero weight is
  // then a zero, and a sum that starts at +0 never holds -0).
  std::uint8_t live_taps[kSynthesisAges];
};

// Fills the plan from a synthesis matrix (row-major 256 x 64 complex) and a
// synthesis window (index 40*k + 4*l + m).
void synthesis_plan_build(const Complex* matrix, const double* window,
                          SynthesisPlan* plan) noexcept;

// Terms of the hybrid split that can carry weight, per quarter of the split
// bands (bands 4q..4q+3), in the order the sums take them (tap, then band,
// then part). A term whose eight weights in a quarter are all zero is left
// out; with finite inputs that changes no bit (a product with a zero weight
// is a zero, and a sum that starts at +0 never holds -0). Real hybrid
// filters feed each band from one filter-bank band, and a quarter never
// spans two of them (bands 0..7, 8..11 and 12..15), so this skips about
// two thirds of the split's work.
constexpr int kSplitQuarters = 4;
constexpr int kSplitTerms = kHybridTaps * kSplitSources * 2;  // 78

struct SplitTerms {
  std::uint8_t count[kSplitQuarters] = {};
  // Of term n of quarter q: its tap and its plane 2 * band + part.
  std::uint8_t tap[kSplitQuarters][kSplitTerms] = {};
  std::uint8_t plane[kSplitQuarters][kSplitTerms] = {};
};

// Fills *out from a hybrid matrix (layout of KernelSet::hybrid_matrix).
void split_terms_build(const double* hybrid_matrix, SplitTerms* out) noexcept;

// Installed copy of a kernel set. Everything but the synthesis list has a
// fixed size, so only the list can fail to allocate.
struct KernelSet {
  // Element 10*i + j weights sample i of the block j slots old.
  double analysis_window[kAnalysisWindowSize] = {};
  // Complex (13*p + t)*16 + s as doubles: plane p = 2*band + part, tap t,
  // hybrid band s.
  double hybrid_matrix[kHybridMatrixSize] = {};
  // Row r, column l at index 64*r + l.
  Complex synthesis_matrix[kSynthesisRows * kFilterBands] = {};
  // Index 40*k + 4*l + m.
  double synthesis_window[kSynthesisWindowSize] = {};
  SynthesisPlan synthesis_plan = {};  // the two tables above, rearranged
  SplitTerms split_terms = {};        // of hybrid_matrix
  std::vector<SynthesisEntry> synthesis_list;
};

enum class KernelStatus {
  kOk,
  kInvalid,      // null table, entry_count 0, or an entry band out of range
  kOutOfMemory,  // the synthesis list cannot be allocated
};

// Checks the caller tables without touching anything: every pointer
// non-null, entry_count >= 1, source bands 0..76 and target bands 0..63.
// Out-of-range bands would index outside the band frames at process time,
// so they are refused here rather than skipped later.
KernelStatus check_kernel_tables(const double* analysis_window, const double* hybrid_matrix,
                                 const std::int16_t* entries, const double* weights,
                                 std::uint32_t entry_count, const double* synthesis_matrix,
                                 const double* synthesis_window) noexcept;

// Checks the tables, then copies them into *out. The new synthesis list is
// built before anything is stored, so on any failure *out is unchanged.
// Never throws.
KernelStatus install_kernel_set(KernelSet* out, const double* analysis_window,
                                const double* hybrid_matrix, const std::int16_t* entries,
                                const double* weights, std::uint32_t entry_count,
                                const double* synthesis_matrix,
                                const double* synthesis_window) noexcept;

}  // namespace vell
