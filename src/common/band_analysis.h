// Analysis side of the binaural filter banks, shared by both binaural
// engines: the 64-band complex-modulated analysis (polyphase window plus a
// 128-point radix-2 transform) and the hybrid split into 77 bands. All
// calls work on one signal and one slot; each engine owns one history
// struct per signal and zeroes it (assign `{}`) to return to silence.
// Every kernel runs at the KernelLevel the caller names (see common/cpu.h);
// all levels give the same bits. Nothing here allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/kernel_set.h"

namespace vell {

// Fixed transform tables, built once at create by analysis_tables_init.
struct AnalysisTables {
  std::uint8_t bit_reverse[128];  // 7-bit reversal: 1 -> 64, 2 -> 32, 3 -> 96
  Complex pre_twiddle[64];        // exp(-i*pi*n/128); entry 0 is (1, -0)
  Complex post_twiddle[64];       // exp(-i*3*pi*(2k+1)/256)
  Complex quadrature[64];         // i*(-1)^k
  // Butterfly twiddles of the seven stages, as the running product of
  // (cos(-2*pi/span), sin(-2*pi/span)) starting at 1: stage s (span 2^(s+1))
  // uses entries [2^s - 1, 2^(s+1) - 1), position p at 2^s - 1 + p. Real
  // and imaginary parts apart, so neighbouring positions load as a pair.
  double stage_twiddle_re[128];
  double stage_twiddle_im[128];
  // The post-twiddle table, parts apart.
  double post_twiddle_re[64];
  double post_twiddle_im[64];
};

void analysis_tables_init(AnalysisTables* t) noexcept;

// Last ten input blocks of one signal, as a ring: blocks[newest] is the
// current block, (newest + 10 - j) % 10 the block j slots old.
struct AnalysisHistory {
  double blocks[kAnalysisAges][kSlotSamples];
  std::uint32_t newest;
};

// Hybrid-split history of one signal: filter-bank bands 0..2 of the last 13
// slots (ring, low[low_newest] = current slot) and the 6-slot delay line of
// bands 3..63 (ring, high[high_oldest] = the row 6 slots old).
struct HybridHistory {
  Complex low[kHybridTaps][kSplitSources];
  Complex high[kHighBandDelay][kHighBands];
  std::uint32_t low_newest;
  std::uint32_t high_oldest;
};

// Per-signal state of the whole analysis chain.
struct BandAnalysisState {
  AnalysisHistory analysis;
  HybridHistory hybrid;
};

// Modulates a 128-value windowed block u into 64 filter-bank samples:
//   X[k] = i*(-1)^k * Y1[k] + Y2[k],
//   Y1[k] = sum_m u[m]      * exp(-i*pi*(2k+1)*(2m+3)/256),
//   Y2[k] = sum_m u[64 + m] * exp(-i*pi*(2k+1)*(2m+3)/256),
// computed together by one radix-2 128-point forward transform.
void analysis_modulate(const AnalysisTables& t, const double* u, Complex* x,
                       KernelLevel level) noexcept;

// Pushes one block of 64 samples (sample i at samples[i * stride]) into the
// history, windows the last ten blocks with the 640-value analysis window
// (even ages into u[0..63], odd ages into u[64..127]) and writes the 64
// filter-bank samples of the slot to out.
void analysis_slot(const AnalysisTables& t, const double* window, AnalysisHistory* h,
                   const double* samples, std::size_t stride, Complex* out,
                   KernelLevel level) noexcept;

// Pushes one filter-bank frame (64 complex) into the hybrid history and
// writes the slot's band frame (77 complex): bands 0..15 from the hybrid
// matrix (2496 doubles, layout of KernelSet::hybrid_matrix) over the last
// 13 slots of bands 0..2, real and imaginary parts weighted separately;
// bands 16..76 are filter-bank bands 3..63 of 6 slots earlier.
void hybrid_slot(const double* hybrid_matrix, HybridHistory* h, const Complex* bands,
                 Complex* frame, KernelLevel level) noexcept;

// Analysis state of kBankSignals signals kept side by side: every value is
// an array over the signals, so a kernel works on as many neighbouring
// signals as its vectors have lanes, each lane doing exactly the sums of
// band_analysis_slot for its signal. Zero it (assign `{}`) for silence.
constexpr int kBankSignals = 16;
static_assert(kBankSignals % 4 == 0, "the history keeps the signals in fours");

struct alignas(64) BandAnalysisBank {
  // Ring of the last ten blocks as in AnalysisHistory, [age][quad][sample]
  // [signal % 4] with quad = signal / 4: a kernel reading four signals or
  // fewer uses every byte of the cache lines it reads. The pad keeps the
  // ages' rows off a common cache set (8 KiB apart they would all share
  // one and evict each other).
  struct alignas(64) Block {
    double v[kBankSignals / 4][kSlotSamples][4];
    double pad[8];
  } blocks[kAnalysisAges];
  // Rings of HybridHistory, [slot][band][part][signal] with part 0 = real.
  alignas(64) double low[kHybridTaps][kSplitSources][2][kBankSignals];
  alignas(64) double high[kHighBandDelay][kHighBands][2][kBankSignals];
  std::uint32_t newest;
  std::uint32_t low_newest;
  std::uint32_t high_oldest;
};

// band_analysis_slot for all kBankSignals signals of one slot: samples
// holds sample i of signal s at samples[kBankSignals * i + s] (the
// interleaved input of the engines), frame receives band b of signal s at
// frame[(2 * b + part) * kBankSignals + s], the same bits band_analysis_slot
// gives that signal.
void band_analysis_bank_slot(const AnalysisTables& t, const KernelSet& k, BandAnalysisBank* s,
                             const double* samples, double* frame, KernelLevel level) noexcept;

// analysis_slot followed by hybrid_slot for one signal; `bands` receives
// the 64 filter-bank samples (scratch of the caller), `frame` the 77-band
// frame.
void band_analysis_slot(const AnalysisTables& t, const KernelSet& k, BandAnalysisState* s,
                        const double* samples, std::size_t stride, Complex* bands,
                        Complex* frame, KernelLevel level) noexcept;

}  // namespace vell
