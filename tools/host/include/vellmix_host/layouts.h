// The speaker renderer's ten layouts under the names users know them by.
// Channel names and WAVE channel masks: audio.h (layout_channel_names,
// layout_channel_mask).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vell::host {

struct LayoutInfo {
  const char* name;       // "5.1", "7.1.4", ...
  uint32_t bitfield;      // the speaker renderer's layout bitfield
  int channels;
  const char* description;
};

const std::vector<LayoutInfo>& speaker_layouts();
// Finds a layout by name ("5.1") or bitfield ("0xF" or "15"); null when none.
const LayoutInfo* find_layout(const std::string& name);

}  // namespace vell::host
