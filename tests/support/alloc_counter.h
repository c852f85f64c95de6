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

// Fails the n-th allocation (1-based) of this process counted from this
// call on, once, then lets all others through (a forked child fails none). Counted and failed: every operator new, and the
// malloc family too outside sanitizer builds when `malloc_too` is set (so
// that C libraries under the host layer see failures as well).
void fail_nth_allocation(std::uint64_t n, bool malloc_too = false);
// Stops failing; returns whether the n-th allocation was reached (and failed).
bool stop_failing_nth();
// Allocations counted towards the n-th since fail_nth_allocation, up to
// stop_failing_nth: with n beyond reach, the number a call makes.
std::uint64_t nth_allocations_seen();

// Runs `call` with its k-th allocation failing, for k = 1, 2, ... until a
// run reaches no k-th allocation, i.e. the call needed fewer and nothing
// failed. `check(k, result)` runs after each failing run, `check(0,
// result)` after the last; returns the number of failing runs.
template <typename Call, typename Check>
std::uint64_t fail_each_allocation(Call&& call, Check&& check, bool malloc_too = false) {
  for (std::uint64_t k = 1;; ++k) {
    fail_nth_allocation(k, malloc_too);
    auto result = call();
    const bool failed = stop_failing_nth();
    check(failed ? k : 0, result);
    if (!failed) return k - 1;
  }
}

struct AllocationScope {
  AllocationScope() { arm_allocation_counter(); }
  std::uint64_t count() { return disarm_allocation_counter(); }
};

}  // namespace vell_test
