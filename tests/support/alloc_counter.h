// Counts heap allocations made while a scope is armed, to prove that process
// paths never allocate.
#pragma once
#include <cstdint>

namespace vell_test {

// Number of allocations (operator new and, outside sanitizer builds, malloc
// family) seen since the last arm().
void arm_allocation_counter();
std::uint64_t disarm_allocation_counter();

// While set, every operator new fails (throwing forms throw bad_alloc,
// nothrow forms return null), to drive out-of-memory paths.
void set_allocation_failure(bool fail);

struct FailingAllocations {
  FailingAllocations() { set_allocation_failure(true); }
  ~FailingAllocations() { set_allocation_failure(false); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

struct AllocationScope {
  AllocationScope() { arm_allocation_counter(); }
  std::uint64_t count() { return disarm_allocation_counter(); }
};

}  // namespace vell_test
