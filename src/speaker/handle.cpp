// Create, reset and destroy of a speaker renderer.
#include <new>

#include "speaker/renderer.h"

namespace vell::speaker {

// Ties a renderer to one listed layout, with the values derived from its bitfield worked out once
// at construction. create looks the layout up before allocating, and reset silences all gains and
// ramps.
Renderer::Renderer(const speaker_tables::LayoutRecord& record) noexcept
    : layout(record),
      attenuation_db(layout_attenuation_db(record.speaker_bitfield)),
      floor_exponent(floor_y_exponent(record.speaker_bitfield)),
      level(kernel_level()) {
  // Inverts the record's table: for 0x1F, output channel 4 holds speaker index 6, so
  // speaker_channel[6] becomes 4.
  for (int i = 0; i < record.channel_count; ++i)
    speaker_channel[record.channel_speakers[i]] = static_cast<std::uint8_t>(i);
}

Renderer* Renderer::create(std::uint32_t bitfield) noexcept {
  const speaker_tables::LayoutRecord* record = speaker_tables::find_layout(bitfield);
  if (record == nullptr) return nullptr;
  return new (std::nothrow) Renderer(*record);
}

void Renderer::destroy(Renderer* r) noexcept { delete r; }

std::int32_t Renderer::reset() noexcept {
  for (int o = 0; o < kObjects; ++o) {
    for (int j = 0; j < kSpeakers; ++j) {
      current_gain[o][j] = 0.0;
      target_gain[o][j] = 0.0;
      gain_step[o][j] = 0.0;
      ramp_blocks_left[o][j] = 0;
      mix_gain[o][j] = 0.0;
      mix_step[o][j] = 0.0;
      mix_target[o][j] = 0.0;
    }
    live_channels[o] = 0;
    ramp_channels[o] = 0;
    stepped_channels[o] = 0;
  }
  ramp_left = 0;
  speaker_state_stale = false;
  // Must follow the clearing of live_channels, from which it rebuilds the lists, now all empty.
  list_channel_objects();
  clear_error(error);
  return 0;
}

}  // namespace vell::speaker
