// Life cycle of the SOFA binaural renderer (create, destroy, reset, with
// the ring sizing they share) and the three configuration calls with their
// checks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "sofa/renderer.h"

namespace vell::sofa_binaural {

namespace {

bool finite(double v) { return std::isfinite(v); }

}  // namespace

Renderer* Renderer::create() {
  Renderer* r = new (std::nothrow) Renderer();
  if (r == nullptr) return nullptr;
  r->analysis.init_tables();
  r->level = kernel_level();
  r->analysis.window = r->kernels.analysis_window;
  if (!r->reserve_paths() || !r->reset_state()) {
    delete r;
    return nullptr;
  }
  return r;
}

void Renderer::destroy(Renderer* r) { delete r; }

void Renderer::set_out_of_memory() { set_error(error, "sofa binaural renderer out of memory"); }

void Renderer::clear_histories() {
  analysis.clear_history();
  synthesis_bank.clear_history();
}

bool Renderer::size_rings(std::int32_t delay_block_count) {
  const auto slots = static_cast<std::size_t>(kRingBaseSlots + delay_block_count);
  // kMaxBlocks copied slots per group, and eight doubles more so that the
  // rings can start on a cache line.
  const std::size_t count =
      static_cast<std::size_t>(kSources) * (slots + kMaxBlocks) * kBandGroups * kGroupValues + 8;
  if (rings.size() == count) return true;
  if (count <= rings.capacity()) {
    // Shorter rings fit in the memory held: no allocation, so a field with
    // shorter delays cannot fail and does not pay for megabytes of new pages.
    rings.resize(count);
  } else {
    std::vector<double> fresh;
    try {
      fresh.assign(count, 0.0);
    } catch (...) {
      return false;
    }
    rings.swap(fresh);
    rings_zero = true;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(rings.data());
  ring_data = rings.data() + ((64 - at % 64) % 64) / sizeof(double);
  return true;
}

bool Renderer::reserve_paths() {
  // The room is zeroed once: paths added later reuse it as it is.
  const auto reserve = [](PathList& list) {
    list.reserve(kReflectedPaths);
    list.resize(kReflectedPaths);
    for (Path& p : list) std::memset(static_cast<void*>(&p), 0, sizeof p);
    list.clear();
  };
  try {
    reserve(spare_paths);
    for (SourceState& s : sources) {
      reserve(s.paths);
      reserve(s.pending_paths);
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool Renderer::reset_state() {
  if (!size_rings(field.delay_block_count)) return false;
  latency_counter = kLatencyFrames;
  sample_counter = 0;
  slot_counter = 0;
  write_position = 0;
  ring_length = static_cast<std::uint32_t>(kRingBaseSlots + field.delay_block_count);
  // memset, not a fill loop: the rings are megabytes, and a checked build
  // would test every store.
  if (!rings_zero) std::memset(rings.data(), 0, rings.size() * sizeof(double));
  rings_zero = true;
  // Default sources; the path lists keep their room.
  for (SourceState& s : sources) {
    PathList paths;
    PathList pending;
    paths.swap(s.paths);
    pending.swap(s.pending_paths);
    s = SourceState{};
    paths.clear();
    pending.clear();
    s.paths.swap(paths);
    s.pending_paths.swap(pending);
  }
  for (auto& line : room.allpass_lines) std::fill(line.begin(), line.end(), 0.0);
  for (auto& line : room.late_lines) std::fill(line.begin(), line.end(), 0.0);
  late = LateState{};
  clear_error(error);
  return true;
}

std::int32_t Renderer::reset() {
  clear_histories();
  reset_state();  // ring length unchanged: cannot fail
  return 0;
}

std::int32_t Renderer::configure_kernels(const double* analysis_window,
                                         const double* hybrid_matrix,
                                         const std::int16_t* entries, const double* weights,
                                         std::uint32_t entry_count,
                                         const double* synthesis_matrix,
                                         const double* synthesis_window) {
  switch (install_kernel_set(&kernels, analysis_window, hybrid_matrix, entries, weights,
                             entry_count, synthesis_matrix, synthesis_window)) {
    case KernelStatus::kOk:
      break;
    case KernelStatus::kInvalid:
      set_error(error, "invalid sofa binaural kernel configuration");
      return -1;
    case KernelStatus::kOutOfMemory:
      set_out_of_memory();
      return -1;
  }
  kernels_configured = true;
  clear_histories();
  reset_state();
  return 0;
}

std::int32_t Renderer::configure_field(const double* field_coefficients,
                                       const double* delay_coefficients,
                                       const double* delay_limits,
                                       const double* band_frequencies,
                                       double reference_distance) {
  bool ok = field_coefficients != nullptr && delay_coefficients != nullptr &&
            delay_limits != nullptr && band_frequencies != nullptr &&
            finite(reference_distance) && reference_distance > 0.0;
  // Ear delays must be usable ring offsets: finite, ordered, at most 256 slots.
  for (int e = 0; ok && e < kEars; ++e) {
    const double lo = delay_limits[2 * e];
    const double hi = delay_limits[2 * e + 1];
    ok = finite(lo) && finite(hi) && lo >= 0.0 && lo <= hi && hi <= kMaxFieldDelay;
  }
  if (!ok) {
    set_error(error, "invalid sofa binaural field configuration");
    return -1;
  }
  const double top = std::fmax(delay_limits[1], delay_limits[3]);
  const auto blocks = static_cast<std::int32_t>(std::ceil(top / kSlotSamples));
  if (!size_rings(blocks)) {
    set_out_of_memory();
    return -1;
  }
  for (int c = 0; c < kCoefficients; ++c) {
    for (int e = 0; e < kEars; ++e) {
      const double* row = field_coefficients + (2 * c + e) * 2 * kHybridBands;
      for (int chunk = 0; chunk < kFieldChunks; ++chunk) {
        for (int l = 0; l < 4; ++l)
          field.coefficients[e][chunk][c][l] = row_value(row, field_value(chunk, l));
      }
    }
  }
  std::memcpy(field.delay_coefficients, delay_coefficients, sizeof field.delay_coefficients);
  std::memcpy(field.delay_limits, delay_limits, sizeof field.delay_limits);
  std::memcpy(field.band_frequencies, band_frequencies, sizeof(double) * kHybridBands);
  // Exactly evenly spaced, not merely close: the turned phases then differ
  // from a sine and cosine per band by rounding alone.
  const double step = band_frequencies[kFirstEvenBand + 1] - band_frequencies[kFirstEvenBand];
  bool even = finite(step) && step != 0.0;
  for (int b = kFirstEvenBand; even && b < kHybridBands; ++b) {
    even = band_frequencies[b] == band_frequencies[kFirstEvenBand] + (b - kFirstEvenBand) * step;
  }
  field.even_bands = even;
  field.band_step = even ? step : 0.0;
  field.reference_distance = reference_distance;
  field.delay_block_count = blocks;
  field_configured = true;
  clear_histories();
  reset_state();
  return 0;
}

std::int32_t Renderer::configure_room(const double* room_size, const double* listener_position,
                                      const double* wall_gains,
                                      const std::uint32_t* late_line_lengths,
                                      const double* late_line_gains, double speed_of_sound,
                                      double damping, double late_output_gain,
                                      const std::uint32_t* allpass_lengths,
                                      const double* allpass_coefficients,
                                      std::int32_t reflections_enabled,
                                      std::int32_t late_reverberation_enabled) {
  bool ok = room_size != nullptr && listener_position != nullptr && wall_gains != nullptr &&
            late_line_lengths != nullptr && late_line_gains != nullptr &&
            allpass_lengths != nullptr && allpass_coefficients != nullptr &&
            speed_of_sound > 0.0 && damping >= 0.0 && damping < 1.0;
  // The lines advance modulo their lengths, so a running network needs
  // every length to be at least one sample.
  if (ok && late_reverberation_enabled != 0) {
    for (int k = 0; k < 4; ++k) ok = ok && late_line_lengths[k] != 0;
    for (int k = 0; k < 2; ++k) ok = ok && allpass_lengths[k] != 0;
    // A feedback or diffuser gain of magnitude 1 or more (or NaN) can make
    // the network grow without bound; below 1 the orthogonal coupling and the
    // damping lowpass (gain at most 1) keep it a contraction.
    for (int k = 0; k < 4; ++k) ok = ok && std::fabs(late_line_gains[k]) < 1.0;
    for (int k = 0; k < 2; ++k) ok = ok && std::fabs(allpass_coefficients[k]) < 1.0;
  }
  if (!ok) {
    set_error(error, "invalid sofa binaural room configuration");
    return -1;
  }
  std::vector<double> lines[4];
  std::vector<double> allpasses[2];
  try {
    for (int k = 0; k < 4; ++k) lines[k].assign(late_line_lengths[k], 0.0);
    for (int k = 0; k < 2; ++k) allpasses[k].assign(allpass_lengths[k], 0.0);
  } catch (...) {
    set_out_of_memory();
    return -1;
  }
  for (int i = 0; i < 3; ++i) room.size[i] = room_size[i];
  for (int i = 0; i < 3; ++i) room.listener[i] = listener_position[i];
  for (int i = 0; i < 6; ++i) room.wall_gains[i] = wall_gains[i];
  for (int k = 0; k < 4; ++k) {
    room.late_line_lengths[k] = late_line_lengths[k];
    room.late_line_gains[k] = late_line_gains[k];
    room.late_lines[k].swap(lines[k]);
  }
  room.speed_of_sound = speed_of_sound;
  room.damping = damping;
  room.late_output_gain = late_output_gain;
  for (int k = 0; k < 2; ++k) {
    room.allpass_lengths[k] = allpass_lengths[k];
    room.allpass_coefficients[k] = allpass_coefficients[k];
    room.allpass_lines[k].swap(allpasses[k]);
  }
  room.reflections_enabled = reflections_enabled != 0;
  room.late_reverberation_enabled = late_reverberation_enabled != 0;
  room_configured = true;
  clear_histories();
  reset_state();
  return 0;
}

}  // namespace vell::sofa_binaural
