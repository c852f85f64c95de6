// Reusable barrier for a fixed number of participants. A waiter spins for
// up to about 20 microseconds, long enough to cover the uneven ends of a
// frame's stages and the gap to a call that follows at once (waking a
// sleeping thread costs more), then blocks on a futex-style wait. Without
// `spin` it blocks at once, for participants that outnumber the cores they
// may run on, where a spinning waiter would only hold back the participant
// it waits for.
#pragma once
#include <atomic>
#include <cstdint>
#include <x86intrin.h>

namespace vell {

class StageBarrier {
 public:
  StageBarrier(std::int32_t participants, bool spin)
      : count_(participants), spin_ticks_(spin ? kSpinTicks : 0) {}

  void arrive_and_wait() {
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      arrived_.store(0, std::memory_order_relaxed);
      phase_.fetch_add(1, std::memory_order_release);
      phase_.notify_all();
      return;
    }
    const std::uint64_t start = __rdtsc();
    while (__rdtsc() - start < spin_ticks_) {
      if (phase_.load(std::memory_order_acquire) != phase) return;
      _mm_pause();
    }
    while (phase_.load(std::memory_order_acquire) == phase) {
      phase_.wait(phase, std::memory_order_acquire);
    }
  }

 private:
  // About 20 microseconds at a 2.5 GHz time-stamp counter.
  static constexpr std::uint64_t kSpinTicks = 50000;
  alignas(64) std::atomic<std::int32_t> arrived_{0};
  alignas(64) std::atomic<std::uint32_t> phase_{0};
  const std::int32_t count_;
  const std::uint64_t spin_ticks_;
};

}  // namespace vell
