// The one place that decides which kernel forms run: the baseline x86-64
// forms (two-lane vectors) or the AVX2 forms (four lanes). Every engine
// reads the level when a handle is created and keeps it in the handle;
// wider forms join as new levels here. No form uses fused multiply-add and
// each lane adds its terms in the order of the plain sums, so the level
// never changes a result, only the speed.
#pragma once
#include <cstdint>

namespace vell {

enum class KernelLevel : std::uint8_t {
  kBaseline,  // every x86-64
  kAvx2,      // 256-bit vectors
};

// Every level, lowest first.
inline constexpr KernelLevel kKernelLevels[] = {KernelLevel::kBaseline, KernelLevel::kAvx2};

// The highest level this processor runs, detected on the first call.
KernelLevel kernel_level() noexcept;

// "baseline", "avx2".
const char* kernel_level_name(KernelLevel level) noexcept;

}  // namespace vell
