// Runtime reset: rings, default sources, output accounting, late network.
#include <algorithm>

#include "sofa/renderer.h"

namespace vell::sofa_binaural {

// Returns the renderer to silence at the start of a stream. Allocating the rings is the one step
// that reports failure, so reset_state does it first and a false return leaves the rest of the
// state untouched.
bool Renderer::size_rings(std::int32_t delay_block_count) {
  const auto slots = static_cast<std::size_t>(kRingBaseSlots + delay_block_count);
  const std::size_t count = static_cast<std::size_t>(kSources) * slots * kHybridBands;
  if (rings.size() == count) return true;
  std::vector<Complex> fresh;
  try {
    fresh.assign(count, Complex{0.0, 0.0});
  } catch (...) {
    return false;
  }
  // The swap comes after the allocation, so the old rings survive when it throws.
  rings.swap(fresh);
  return true;
}

bool Renderer::reset_state() {
  if (!size_rings(field.delay_block_count)) return false;
  latency_counter = kLatencyFrames;
  sample_counter = 0;
  slot_counter = 0;
  write_position = 0;
  ring_length = static_cast<std::uint32_t>(kRingBaseSlots + field.delay_block_count);
  // size_rings returns early when the size already matches, so old samples may still be here.
  std::fill(rings.begin(), rings.end(), Complex{0.0, 0.0});
  for (SourceState& s : sources) s = SourceState{};  // releases old paths
  for (auto& line : room.allpass_lines) std::fill(line.begin(), line.end(), 0.0);
  for (auto& line : room.late_lines) std::fill(line.begin(), line.end(), 0.0);
  late = LateState{};
  clear_error(error);
  return true;
}

}  // namespace vell::sofa_binaural
