// The decoder's worker threads, parked on a reusable barrier between
// stages. A stage's items are claimed through one atomic counter, so which
// thread runs an item never changes a result.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/stage_barrier.h"

namespace vell {

class WorkerPool {
 public:
  // Runs item `item` of the current stage.
  using Task = void (*)(void* context, std::int32_t item);
  static constexpr int kMaxItems = 15;  // the most items of one stage

  WorkerPool() = default;
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Stops the current workers and starts participants - 1 new ones (none
  // for 0 or 1). False, with no worker left, when the system refuses a
  // thread or memory.
  bool start(unsigned participants);
  // Ends and joins every worker.
  void stop();
  // Caller plus workers.
  std::int32_t participants() const { return static_cast<std::int32_t>(workers.size()) + 1; }
  // Runs task(context, item) for items[0 .. count-1], spread over the
  // workers when `spread` and there are any, on the caller alone otherwise.
  // Returns when all items are done.
  void run(Task task, void* context, const std::int32_t* items, std::int32_t count, bool spread);

  std::vector<std::thread> workers;
  StageBarrier* stage_barrier = nullptr;
  // Test hook: when >= 0, starting worker number N fails as if the system
  // had refused it.
  int fail_thread_start_at = -1;

 private:
  void claim_items();
  void release_started();
  static void worker_body(WorkerPool* p);

  Task task_ = nullptr;
  void* context_ = nullptr;
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> ready_flag_{false};
  std::atomic<std::int32_t> work_counter_{0};
  std::int32_t work_list_[kMaxItems] = {};
  std::int32_t work_count_ = 0;
};

}  // namespace vell
