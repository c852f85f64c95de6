// Text from outside (keys, names, attribute values, paths) goes into error
// messages; its control characters become '?', so that a message stays one
// line and cannot move a terminal's cursor (in place: nothing to allocate).
#pragma once
#include <string>

namespace vell::host {

inline std::string one_line(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

}  // namespace vell::host
