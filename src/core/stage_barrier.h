// Reusable barrier for a fixed number of participants. A waiter spins for a
// short, bounded time before blocking on a futex-style wait: the two stages
// of one call follow each other within microseconds, and waking a sleeping
// core costs more than the work of a stage.
#pragma once
#include <atomic>
#include <cstdint>
#include <x86intrin.h>

namespace vell {

class StageBarrier {
 public:
  explicit StageBarrier(std::int32_t participants) : count_(participants) {}

  void arrive_and_wait() {
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      arrived_.store(0, std::memory_order_relaxed);
      phase_.fetch_add(1, std::memory_order_release);
      phase_.notify_all();
      return;
    }
    const std::uint64_t start = __rdtsc();
    while (__rdtsc() - start < kSpinTicks) {
      if (phase_.load(std::memory_order_acquire) != phase) return;
      _mm_pause();
    }
    while (phase_.load(std::memory_order_acquire) == phase) {
      phase_.wait(phase, std::memory_order_acquire);
    }
  }

 private:
  // About 50 to 100 microseconds on current processors.
  static constexpr std::uint64_t kSpinTicks = 200000;
  alignas(64) std::atomic<std::int32_t> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> phase_{0};
  const std::int32_t count_;
};

}  // namespace vell
