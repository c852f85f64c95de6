// Error-text buffer shared by every engine's state.
#pragma once
#include <cstddef>
#include <cstring>

namespace vell {

constexpr std::size_t kErrorCapacity = 256;

// Copies a message (all shorter than the buffer) whole, NUL included.
inline void set_error(char (&buf)[kErrorCapacity], const char* msg) {
  std::size_t n = std::strlen(msg);
  if (n >= kErrorCapacity) n = kErrorCapacity - 1;
  std::memcpy(buf, msg, n);
  buf[n] = '\0';
}

inline void clear_error(char (&buf)[kErrorCapacity]) { buf[0] = '\0'; }

}  // namespace vell
