// Per-channel and per-ear drivers of the shared filter-bank arithmetic.
#include "sofa/filter_bank.h"

#include <cstring>

namespace vell::sofa_binaural {

// Turns interleaved sixteen-channel input into hybrid band frames, and two ears' band frames back
// into samples. Analysis has two routes: process then hybrid_split, channel by channel on
// `channels`, or process_bank, all channels at once on `bank`. The routes share tables but not
// history, so a stream has to stay on one of them. Blocks run in time order because each slot
// updates the history that the next one reads.
void QmfAnalysis::clear_history() noexcept {
  for (BandAnalysisState& s : channels) s = BandAnalysisState{};
  std::memset(&bank, 0, sizeof bank);
}

void QmfAnalysis::process_bank(const KernelSet& k, const double* input, std::int32_t blocks,
                               KernelLevel level) noexcept {
  for (std::int32_t t = 0; t < blocks; ++t) process_bank_slot(k, input, t, level);
}

void QmfAnalysis::process_bank_slot(const KernelSet& k, const double* input, std::int32_t t,
                                    KernelLevel level) noexcept {
  static_assert(kBankSignals == kChannels, "one bank lane per channel");
  // With 16 channels of 64 samples, block 2 starts at input + 2048.
  band_analysis_bank_slot(tables, k, &bank,
                          input + static_cast<std::size_t>(t) * kChannels * kSlotSamples,
                          bank_frames[t], level);
}

void QmfAnalysis::process(const double* input, std::int32_t blocks, Complex* output,
                          KernelLevel level) noexcept {
  for (std::int32_t t = 0; t < blocks; ++t) {
    const double* block = input + static_cast<std::size_t>(t) * kChannels * kSlotSamples;
    for (int j = 0; j < kChannels; ++j) {
      // Stride kChannels picks channel j out of the interleaving; for t = 1, j = 2 the output
      // offset is (16 + 2) * 64 = 1152.
      analysis_slot(tables, window, &channels[j].analysis, block + j, kChannels,
                    output + (static_cast<std::size_t>(t) * kChannels + j) * kFilterBands, level);
    }
  }
}

// Reads filter_bank_output, so process must have been given that array as its output, with the
// same block count.
void QmfAnalysis::hybrid_split(const double* hybrid_matrix, std::int32_t blocks,
                               KernelLevel level) noexcept {
  for (std::int32_t t = 0; t < blocks; ++t) {
    for (int j = 0; j < kChannels; ++j) {
      hybrid_slot(hybrid_matrix, &channels[j].hybrid, filter_bank_output[t][j],
                  band_frames[t][j], level);
    }
  }
}

void SynthesisBank::clear_history() noexcept {
  for (SynthesisHistory& h : ears) h = SynthesisHistory{};
}

// Slot by slot, left before right, with the synthesis matrix read once for
// several slots of both ears.
void SynthesisBank::process(const KernelSet& k, const Complex* frames, std::int32_t blocks,
                            double* out, KernelLevel level) noexcept {
  // `ears` carries over between calls, so consecutive calls continue one stream until
  // clear_history.
  band_synthesis_slots(k, ears, frames, blocks, out, level);
}

}  // namespace vell::sofa_binaural
