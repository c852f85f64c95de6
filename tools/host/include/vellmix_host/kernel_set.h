// Companion library of libvellmix_core: builds a complete kernel set (analysis
// window, hybrid matrix, synthesis list, synthesis matrix and window) for both
// binaural engines from the decoder's 640-value filter-bank prototype, and
// writes it out as raw little-endian files for hosts in any language.
//
// A host hands the set straight to either engine:
//
//   vell::host::KernelSet ks;
//   if (!vell::host::build_kernel_set(&ks)) { /* out of memory */ }
//   vell_binaural_renderer_configure_kernels(
//       h, ks.analysis_window.data(), ks.hybrid_matrix.data(), ks.entries.data(),
//       ks.weights.data(), ks.entry_count, ks.synthesis_matrix.data(),
//       ks.synthesis_window.data());
//
// With this set the chain analysis -> hybrid split -> synthesis list ->
// synthesis reproduces its input 961 samples later (577 of filter bank plus
// the 6-slot hybrid delay) when every hybrid band gets the same weight.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vell::host {

inline constexpr int kPrototypeLength = 640;
inline constexpr int kBands = 64;          // filter-bank bands
inline constexpr int kHybridBands = 77;    // hybrid bands
inline constexpr int kSplitBands = 16;     // hybrid bands split from bands 0..2
inline constexpr int kHybridTaps = 13;
inline constexpr int kHybridDelaySlots = 6;
inline constexpr int kLatencySamples = 961;

inline constexpr std::size_t kAnalysisWindowSize = 640;
inline constexpr std::size_t kHybridMatrixSize = 2496;
inline constexpr std::size_t kSynthesisMatrixSize = 32768;
inline constexpr std::size_t kSynthesisWindowSize = 2560;
inline constexpr double kSampleRate = 48000.0;

// Number of filter-bank band b's hybrid bands: 8 + 4 + 4.
inline constexpr int kSplitCount[3] = {8, 4, 4};

struct KernelSet {
  std::vector<double> analysis_window;   // 640
  std::vector<double> hybrid_matrix;     // 2496: [plane 0..5][tap 0..12][output 0..15] complex
  std::vector<int16_t> entries;          // 4 per entry
  std::vector<double> weights;           // entry_count
  uint32_t entry_count = 0;
  std::vector<double> synthesis_matrix;  // 32768: 256 rows x 64 bands, complex
  std::vector<double> synthesis_window;  // 2560: [k 0..63][l 0..9][m 0..3]
  // 77 centre frequencies in Hz at 48 kHz. Hybrid bands 0 and 1 carry the
  // negative-frequency edge of filter-bank band 0 (the mirror image of a real
  // input's lowest frequencies) and have negative centres, -140.625 and
  // -46.875 Hz; a per-band phase exp(-2 pi i f d / 48000) then delays their
  // content the right way. Use |f| where only the magnitude matters.
  std::vector<double> band_frequencies;
};

// The decoder's window (entry n = p[n] * (-1)^(n / 128)); 640 values.
const double* qmf_prototype();

// Stages of the build; each writes a caller array of the size given above.
void build_analysis_window(double* out);   // 640
void build_hybrid_matrix(double* out);     // 2496
void build_synthesis_matrix(double* out);  // 32768
void build_synthesis_window(double* out);  // 2560
void build_band_frequencies(double* out);  // 77

// Filter-bank band (0..63) that hybrid band b (0..76) belongs to.
int hybrid_parent_band(int b);

// The synthesis list: every hybrid band folds back, real into real and
// imaginary into imaginary with weight 1, onto its filter-bank band.
std::size_t synthesis_entry_count();
void build_synthesis_list(int16_t* entries, double* weights);

// Fills *out completely. False (and *out untouched) when memory is short or
// out is null. Throws nothing.
bool build_kernel_set(KernelSet* out);

// The complete kernel set, built on first use (thread-safe) and kept for the
// life of the process. Throws std::bad_alloc when memory is short.
const KernelSet& default_kernel_set();

// Writes analysis_window.f64, hybrid_matrix.f64, entries.i16, weights.f64,
// synthesis_matrix.f64, synthesis_window.f64 and band_frequencies.f64 into
// the existing directory dir. On failure returns false and describes the
// failure in *error (when error is not null).
bool write_kernel_set(const KernelSet& set, const std::string& dir, std::string* error);

}  // namespace vell::host
