// Life cycle of the binaural renderer (create, destroy, reset) and its two
// configuration calls with their checks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "binaural/renderer.h"
#include "common/sizes.h"

namespace vell::binaural {

namespace {

// 64-bit element counts of the delay-dependent arrays; false when any is
// impossible, which is reported as out of memory.
struct RoomSizes {
  std::uint64_t allpass_line = 0;
  std::uint64_t room_line = 0;
  std::uint64_t tap_gain = 0;
  std::uint64_t tap_matrix = 0;
};

bool room_sizes(std::uint32_t allpass_count, const std::uint32_t* allpass_delays,
                std::uint32_t longest, std::uint32_t tap_count, RoomSizes* out) {
  std::uint64_t delay_sum = 0;
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    delay_sum += allpass_delays[i];
    if (delay_sum > kMaxElements) return false;  // also keeps the sum from wrapping
  }
  return checked_mul(delay_sum, kRoomBands, &out->allpass_line) &&
         checked_mul(longest, std::uint64_t{kRoomLineRow}, &out->room_line) &&
         checked_mul(tap_count, kRoomBands, &out->tap_gain) &&
         checked_mul(tap_count, std::uint64_t{kLines} * kLines, &out->tap_matrix);
}

}  // namespace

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
  std::memset(&analysis, 0, sizeof analysis);  // plain data, too large for a temporary
  for (SynthesisHistory& s : synthesis) s = SynthesisHistory{};
  std::fill(room_state.allpass_lines.begin(), room_state.allpass_lines.end(), 0.0);
  std::fill(room_state.allpass_positions.begin(), room_state.allpass_positions.end(), 0u);
  std::fill(room_state.room_lines.begin(), room_state.room_lines.end(), 0.0);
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

std::int32_t Renderer::configure_room(
    std::uint32_t band_count, std::uint32_t allpass_count, const std::uint32_t* allpass_delays,
    const double* allpass_coefficients, const std::uint32_t* room_delays,
    const double* feedback_matrix, std::uint32_t late_delay, const double* line_gains,
    const double* late_gains, const double* ear_gains, std::uint32_t tap_count,
    const std::uint32_t* tap_delays, const double* tap_gains,
    const double* tap_matrices) noexcept {
  if (band_count != kRoomBands || room_delays == nullptr || feedback_matrix == nullptr ||
      line_gains == nullptr || late_gains == nullptr || ear_gains == nullptr ||
      (allpass_count > 0 && (allpass_delays == nullptr || allpass_coefficients == nullptr)) ||
      (tap_count > 0 &&
       (tap_delays == nullptr || tap_gains == nullptr || tap_matrices == nullptr))) {
    set_error(error, "invalid binaural room configuration");
    return -1;
  }
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    if (allpass_delays[i] == 0) {
      set_error(error, "binaural allpass delay must be positive");
      return -1;
    }
  }
  const std::uint32_t longest = *std::max_element(room_delays, room_delays + kLines);
  if (longest == 0) {
    set_error(error, "binaural room delay must be positive");
    return -1;
  }
  // At |a| >= 1 the allpass pole sits on or outside the unit circle: its
  // line grows without bound even where the output stays small.
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    if (!(std::fabs(allpass_coefficients[i]) < 1.0)) {
      set_error(error, "binaural allpass coefficient must be below 1 in magnitude");
      return -1;
    }
  }

  RoomSizes sizes;
  if (!room_sizes(allpass_count, allpass_delays, longest, tap_count, &sizes)) {
    set_error(error, "binaural renderer out of memory");
    return -1;
  }

  // Build the whole room aside; it replaces the old one only when complete.
  RoomConfig cfg;
  RoomState st;
  try {
    // The arrays may be null when their count is 0.
    if (allpass_count > 0) {
      cfg.allpass_delays.assign(allpass_delays, allpass_delays + allpass_count);
      cfg.allpass_coefficients.assign(allpass_coefficients,
                                      allpass_coefficients + allpass_count);
      cfg.allpass_offsets.resize(allpass_count);
    }
    if (tap_count > 0) {
      cfg.tap_delays.assign(tap_delays, tap_delays + tap_count);
      cfg.tap_gains.resize(2 * sizes.tap_gain + kLineSlack);
      cfg.tap_matrices.assign(tap_matrices, tap_matrices + sizes.tap_matrix);
      st.tap_rows.resize(tap_count);
    }
    // Two doubles per complex value; the counts are at most kMaxElements.
    st.allpass_lines.resize(2 * sizes.allpass_line + kLineSlack);
    st.allpass_positions.resize(allpass_count);
    st.allpass_rows.resize(allpass_count);
    st.room_lines.resize(sizes.room_line + kLineSlack);
  } catch (...) {
    set_error(error, "binaural renderer out of memory");
    return -1;
  }

  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    cfg.allpass_offsets[i] = offset;
    offset += std::uint64_t{2 * kRoomBands} * allpass_delays[i];
  }
  std::memcpy(cfg.room_delays, room_delays, sizeof cfg.room_delays);
  cfg.longest_delay = longest;
  std::memcpy(cfg.feedback, feedback_matrix, sizeof cfg.feedback);
  cfg.late_delay = late_delay;
  // The caller's tables are [band][line] with complex values as (re, im).
  for (int j = 0; j < kRoomBands; ++j) {
    for (int k = 0; k < kLines; ++k) {
      const int at = kLines * j + k;
      cfg.line_gains[0][k][j] = line_gains[2 * at];
      cfg.line_gains[1][k][j] = line_gains[2 * at + 1];
      cfg.late_gains[k][j] = late_gains[at];
      for (int e = 0; e < kEars; ++e) {
        const int ear_at = kRoomBands * kLines * e + at;
        cfg.ear_gains[e][0][k][j] = ear_gains[2 * ear_at];
        cfg.ear_gains[e][1][k][j] = ear_gains[2 * ear_at + 1];
      }
    }
  }
  // Tap i's 64 complex gains become 64 real parts, then 64 imaginary parts.
  for (std::uint32_t i = 0; i < tap_count; ++i) {
    const double* in = tap_gains + std::size_t{2 * kRoomBands} * i;
    double* out = line_start(cfg.tap_gains) + std::size_t{2 * kRoomBands} * i;
    for (int j = 0; j < kRoomBands; ++j) {
      out[j] = in[2 * j];
      out[kRoomBands + j] = in[2 * j + 1];
    }
  }

  room = std::move(cfg);
  room_state = std::move(st);
  room_configured = true;
  clear_history();
  clear_error(error);
  return 0;
}

}  // namespace vell::binaural
