// Layout-derived rules: expanded speaker mask, attenuation and floor depth.
#include "speaker/layouts.h"

#include <algorithm>
#include <initializer_list>

namespace vell::speaker {

namespace {

// Mask bits each speaker-group bit of a bitfield stands for.
constexpr std::uint64_t kGroupMask[22] = {
    0x3,        0x4,        0x8,         0x30,        0xC0,         0x100,
    0x600,      0x1800,     0x6000,      0x18000,     0x60000,      0x180000,
    0x600000,   0x1800000,  0x6000000,   0x18000000,  0x60000000,   0x80000000,
    0x600000000, 0x800000000, 0x1000000000, 0x2000000000,
};

constexpr int count_bits(std::uint64_t m, std::initializer_list<int> bits) {
  int n = 0;
  for (int b : bits) n += static_cast<int>((m >> b) & 1u);
  return n;
}

}  // namespace

// Bits 22 and up are ignored; 0xF expands to 0x3F.
std::uint64_t expand_speaker_bitfield(std::uint32_t bitfield) noexcept {
  std::uint64_t m = 0;
  for (int b = 0; b < 22; ++b)
    if ((bitfield >> b) & 1u) m |= kGroupMask[b];
  return m;
}

// Height speakers take up to 1.5 dB off the full 4.5 and surround speakers up to 3, each capped at
// four speakers. For 0x40F both counts are 2, so the result is -(4.5 - 0.75 - 1.5) = -2.25.
double layout_attenuation_db(std::uint32_t bitfield) noexcept {
  const std::uint64_t m = expand_speaker_bitfield(bitfield);
  // Each of these bits is the lower of two that kGroupMask sets together, hence the factor 2.
  const int height = 2 * count_bits(m, {13, 15, 17, 19, 21});
  const int surround =
      static_cast<int>((m >> 8) & 1u) + 2 * count_bits(m, {4, 6, 11, 25, 27, 29, 31, 33});
  const double h = std::min(1.0, height / 4.0);
  const double s = std::min(1.0, surround / 4.0);
  const double v = 4.5 - 1.5 * h - 3.0 * s;
  return v >= 0.0 ? -v : 0.0;
}

// 0xF expands to 0x3F, which meets 0x130 but not 0x18C0, giving 1; 0x1F also sets 0xC0 and gives
// 0.
int floor_y_exponent(std::uint32_t bitfield) noexcept {
  const std::uint64_t low = expand_speaker_bitfield(bitfield) & 0xFFFFu;
  return ((low & 0x130u) != 0 && (low & 0x18C0u) == 0) ? 1 : 0;
}

}  // namespace vell::speaker
