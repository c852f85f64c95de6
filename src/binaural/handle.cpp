// Life cycle of the binaural renderer: create, destroy, reset, kernel set.
#include <algorithm>
#include <cstring>
#include <new>

#include "binaural/renderer.h"

namespace vell::binaural {

Renderer* Renderer::create() noexcept {
  // Every member is built without throwing (empty vectors, zeroed arrays).
  Renderer* r = new (std::nothrow) Renderer();
  if (r == nullptr) return nullptr;
  analysis_tables_init(&r->tables);
  r->level = kernel_level();
  return r;
}

void Renderer::destroy(Renderer* r) noexcept { delete r; }

void Renderer::clear_history() noexcept {
  for (BandAnalysisState& s : analysis) s = BandAnalysisState{};
  for (SynthesisHistory& s : synthesis) s = SynthesisHistory{};
  std::fill(room_state.allpass_lines.begin(), room_state.allpass_lines.end(), Complex{0.0, 0.0});
  std::fill(room_state.allpass_positions.begin(), room_state.allpass_positions.end(), 0u);
  std::fill(room_state.room_lines.begin(), room_state.room_lines.end(), Complex{0.0, 0.0});
  room_state.write_position = 0;
}

std::int32_t Renderer::reset() noexcept {
  clear_history();
  clear_error(error);
  return 0;
}

std::int32_t Renderer::configure_kernels(const double* analysis_window,
                                         const double* hybrid_matrix,
                                         const std::int16_t* entries, const double* weights,
                                         std::uint32_t entry_count,
                                         const double* synthesis_matrix,
                                         const double* synthesis_window) noexcept {
  switch (install_kernel_set(&kernels, analysis_window, hybrid_matrix, entries, weights,
                             entry_count, synthesis_matrix, synthesis_window)) {
    case KernelStatus::kOk:
      break;
    case KernelStatus::kInvalid:
      set_error(error, "invalid binaural kernel configuration");
      return -1;
    case KernelStatus::kOutOfMemory:
      set_error(error, "binaural renderer out of memory");
      return -1;
  }
  kernels_configured = true;
  clear_history();
  clear_error(error);
  return 0;
}

}  // namespace vell::binaural
