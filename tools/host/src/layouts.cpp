/*
 * Looks speaker layouts up in one fixed table, first by name and then by bitfield. The table is a
 * function-local static, so returned pointers stay valid until the program's static objects are
 * destroyed.
 */
#include "vellmix_host/layouts.h"

#include <cstdlib>

namespace vell::host {

const std::vector<LayoutInfo>& speaker_layouts() {
  static const std::vector<LayoutInfo> layouts = {
      {"2.0", 0x1, 2, "stereo"},
      {"3.1", 0x7, 4, "left, right, centre, LFE"},
      {"5.1", 0xF, 6, "surround pair at the back corners"},
      {"7.1", 0x1F, 8, "surround pair at the sides, back pair"},
      {"5.1.2", 0x40F, 8, "5.1 with a top middle pair"},
      {"5.1.4", 0xA0F, 10, "5.1 with top front and top back pairs"},
      {"7.1.2", 0x41F, 10, "7.1 with a top middle pair"},
      {"7.1.4", 0xA1F, 12, "7.1 with top front and top back pairs"},
      {"9.1.4", 0xA9F, 14, "7.1.4 with a wide pair"},
      {"9.1.6", 0xE9F, 16, "7.1.4 with top middle and wide pairs"},
  };
  return layouts;
}

const LayoutInfo* find_layout(const std::string& name) {
  for (const LayoutInfo& l : speaker_layouts())
    if (name == l.name) return &l;
  if (name.empty()) return nullptr;
  char* end = nullptr;
  // Base 0 takes decimal and 0x forms: both "1039" and "0x40F" find 5.1.2. Text left after the
  // number makes the lookup fail.
  const unsigned long v = std::strtoul(name.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return nullptr;
  for (const LayoutInfo& l : speaker_layouts())
    if (v == l.bitfield) return &l;
  return nullptr;
}

}  // namespace vell::host
