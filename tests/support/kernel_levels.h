// The kernel levels this processor runs, lowest first: tests run each one
// against the plain reference, so the baseline forms are checked even on a
// machine whose handles would pick a wider level.
#pragma once
#include <vector>

#include "common/cpu.h"

namespace vell_test {

inline std::vector<vell::KernelLevel> kernel_levels() {
  std::vector<vell::KernelLevel> out;
  for (vell::KernelLevel l : vell::kKernelLevels) {
    if (l <= vell::kernel_level()) out.push_back(l);
  }
  return out;
}

}  // namespace vell_test
