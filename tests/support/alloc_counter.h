// Counts heap allocations made while a scope is armed, to prove that process
// paths never allocate.
#pragma once
#include <cstdint>

namespace vell_test {

// Number of allocations (operator new and, outside sanitizer builds, malloc
// family) seen since the last arm().
void arm_allocation_counter();
std::uint64_t disarm_allocation_counter();

struct AllocationScope {
  AllocationScope() { arm_allocation_counter(); }
  std::uint64_t count() { return disarm_allocation_counter(); }
};

}  // namespace vell_test
