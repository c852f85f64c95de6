// Constant tables of the object decoder.
#pragma once
#include <cstdint>

#include "common/complex.h"
#include "core/qmf_window.h"

namespace vell::tables {

extern const std::uint8_t kPbMap1[64];
extern const std::uint8_t kPbMap3[64];
extern const std::uint8_t kPbMap5[64];
extern const std::uint8_t kPbMap7[64];
extern const std::uint8_t kPbMap9[64];
extern const std::uint8_t kPbMap12[64];
extern const std::uint8_t kPbMap15[64];
extern const std::uint8_t kPbMap23[64];

// Taps of the surround band-0 filter (symmetric about tap 10).
constexpr int kDcFilterTapCount = 21;
extern const Complex kDcFilterTaps[kDcFilterTapCount];

}  // namespace vell::tables

namespace vell {

// The band map for a parameter-band count, or null for an unsupported count.
const std::uint8_t* parameter_band_map(std::int32_t count);

}  // namespace vell
