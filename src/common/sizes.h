// Overflow-checked size arithmetic for buffers sized from caller counts.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vell {

// Largest element count we are prepared to allocate for one array; anything
// bigger is treated as an allocation failure rather than wrapped.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 36;

// a * b in 64 bits; false when it overflows or exceeds kMaxElements.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  if (a != 0 && b > kMaxElements / a) return false;
  *out = a * b;
  return *out <= kMaxElements;
}

// Non-negative remainder of a possibly negative value.
inline std::int64_t pos_mod(std::int64_t a, std::int64_t m) {
  std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

}  // namespace vell
