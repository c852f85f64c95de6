// Synthesis side of the binaural filter banks, shared by both binaural
// engines: the synthesis list folding 77 hybrid bands into 64 filter-bank
// bands, the synthesis matrix (64 complex bands -> 256 real values) and the
// polyphase synthesis window over ten such vectors. All calls work on one
// ear and one slot; each engine owns one history struct per ear and zeroes
// it (assign `{}`) to return to silence. Every kernel runs at the
// KernelLevel the caller names (see common/cpu.h); all levels give the same
// bits. Nothing here allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/kernel_set.h"

namespace vell {

// Synthesis vectors of the last nine slots of one ear, as a ring:
// rows[(newest + 9 - (a - 1)) % 9] is the vector of a slots ago (a = 1..9),
// value r = 4*k + m at position 64*m + k (the order of SynthesisPlan).
struct SynthesisHistory {
  double rows[kSynthesisAges - 1][kSynthesisRows];
  std::uint32_t newest;
  // Slots to come whose window still sees a vector that is not finite:
  // those take every tap of the window, the skip of zero taps being exact
  // only for finite values.
  std::uint32_t unsafe_slots;
};

// q[0..63] = 0, then for each entry in list order adds weight times the
// selected part of frame[source band] to the selected part of
// q[target band]. Entries must have been checked by check_kernel_tables.
void synthesis_fold(const SynthesisEntry* entries, std::size_t entry_count,
                    const Complex* frame, Complex* q) noexcept;

// V[r] = sum_l Re S[r][l]*Re q[l] + Im S[r][l]*Im q[l] (r = 0..255), then
// y[k] = sum_{l=0..9} sum_{m=0..3} F[40k + 4l + m] * V_l[4k + m] with V_0 = V
// and V_l from the history, which then ages by one slot. S and F come
// rearranged in `plan`; every sum still adds its terms in the order written.
// Writes the 64 output samples of the slot to out.
void synthesis_slot(const SynthesisPlan& plan, SynthesisHistory* h, const Complex* q,
                    double* out, KernelLevel level) noexcept;

// synthesis_fold followed by synthesis_slot with the tables of a kernel set;
// `q` is caller scratch of 64 complex.
void band_synthesis_slot(const KernelSet& k, SynthesisHistory* h, const Complex* frame,
                         Complex* q, double* out, KernelLevel level) noexcept;

// Synthesis of `slots` consecutive slots of both ears: frames holds
// [slot][ear 0..1][77 bands], out receives [slot][ear][64 samples], and
// ears points to the two ears' histories. Gives exactly what
// band_synthesis_slot gives slot by slot, ear 0 before ear 1, but reads the
// synthesis matrix once for up to four slots of both ears instead of once
// per slot and ear.
void band_synthesis_slots(const KernelSet& k, SynthesisHistory* ears, const Complex* frames,
                          int slots, double* out, KernelLevel level) noexcept;

}  // namespace vell
