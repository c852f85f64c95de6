// The SOFA renderer's analysis and synthesis filter banks: the shared
// binaural filter-bank arithmetic run over sixteen channels and two ears,
// with histories owned here.
#pragma once
#include <cstdint>

#include "common/band_analysis.h"
#include "common/band_synthesis.h"
#include "common/cpu.h"
#include "common/kernel_set.h"

namespace vell::sofa_binaural {

using Complex = vell::Complex;
using SynthesisEntry = vell::SynthesisEntry;
using vell::kFilterBands;
using vell::kHybridBands;
using vell::kSlotSamples;

constexpr int kChannels = 16;
constexpr int kMaxCallBlocks = 8;

class QmfAnalysis {
 public:
  void init_tables() noexcept { analysis_tables_init(&tables); }
  void clear_history() noexcept;
  // Filter bank over `blocks` blocks of 16 interleaved channels (sample s of
  // channel j of block t at input[t*1024 + 16*s + j]); output receives
  // blocks x 16 x 64 filter-bank values.
  void process(const double* input, std::int32_t blocks, Complex* output,
               KernelLevel level) noexcept;
  // Hybrid split of the filter-bank output of the same call into
  // blocks x 16 band frames of 77 values.
  void hybrid_split(const double* hybrid_matrix, std::int32_t blocks, KernelLevel level) noexcept;

  // The same chain for all sixteen channels side by side, one per lane, as
  // the renderer runs it: band b, part p (0 real) of channel j of block t
  // lands in bank_frames[t][(2 * b + p) * kChannels + j], the bits of
  // process and hybrid_split. Its history is `bank`, apart from `channels`.
  void process_bank(const KernelSet& k, const double* input, std::int32_t blocks,
                    KernelLevel level) noexcept;
  // Block t of such a call alone (blocks before it done first).
  void process_bank_slot(const KernelSet& k, const double* input, std::int32_t t,
                         KernelLevel level) noexcept;

  const double* window = nullptr;  // the renderer's installed analysis window
  AnalysisTables tables{};
  BandAnalysisState channels[kChannels]{};
  BandAnalysisBank bank{};
  double bank_frames[kMaxCallBlocks][2 * kHybridBands * kChannels]{};
  Complex filter_bank_output[kMaxCallBlocks][kChannels][kFilterBands]{};
  Complex band_frames[kMaxCallBlocks][kChannels][kHybridBands]{};
};

// Synthesis of two ears from their band frames.
struct SynthesisBank {
  void clear_history() noexcept;
  // frames: blocks x 2 x 77 (left first in each slot); out: blocks x 2 x 64.
  void process(const KernelSet& k, const Complex* frames, std::int32_t blocks, double* out,
               KernelLevel level) noexcept;

  SynthesisHistory ears[kEars]{};
};

}  // namespace vell::sofa_binaural
