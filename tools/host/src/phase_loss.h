// The level the SOFA renderer keeps in each band when it applies the part
// of an ear delay below one slot (64 samples) as one phase per band,
// relative to an exact delay. Internal to the host library.
#pragma once
#include <string>

namespace vell::host {

inline constexpr double kPhaseLossStep = 2.0;  // samples between table points
inline constexpr int kPhaseLossPoints = 33;    // 0, 2, ..., 64
inline constexpr int kPhaseLossBands = 77;

// gain[d][b]: amplitude of band b's region at delay d * kPhaseLossStep.
struct PhaseLossTable {
  double gain[kPhaseLossPoints][kPhaseLossBands];
};

// Measured once, on first use, through the renderer; nullptr with *error
// set when that fails. Throws std::bad_alloc when memory runs out.
const PhaseLossTable* phase_loss_table(std::string* error);

// The table interpolated at `delay` samples, taken modulo one slot.
double phase_loss_at(const PhaseLossTable& table, int band, double delay);

}  // namespace vell::host
