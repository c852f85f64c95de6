/*
 * Picks the kernel level with one processor query and gives levels a printable name.
 */
#include "common/cpu.h"

namespace vell {

KernelLevel kernel_level() noexcept {
  static const KernelLevel detected =
      __builtin_cpu_supports("avx2") ? KernelLevel::kAvx2 : KernelLevel::kBaseline;
  return detected;
}

const char* kernel_level_name(KernelLevel level) noexcept {
  switch (level) {
    case KernelLevel::kBaseline:
      return "baseline";
    case KernelLevel::kAvx2:
      return "avx2";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

}  // namespace vell
