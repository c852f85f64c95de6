// The decoder's worker threads, parked on a reusable barrier between
// stages. Each item of a stage belongs to one participant: by default item
// k to participant k % participants; a stage with an owner table gives each
// item to the participant that ran it last, so that an item keeps to the
// core that holds its state even after it was taken over once (handing it
// back the frame after would move the state twice). A participant out of
// its own items takes the next unclaimed one of another. Claims go through
// atomic counters, so which thread runs an item never changes a result.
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
  static constexpr int kMaxItems = 16;  // the most items of one stage
  static constexpr int kMaxStages = 2;  // stages of one run
  static constexpr int kMaxParticipants = 15;

  struct Stage {
    Task task = nullptr;
    void* context = nullptr;
    const std::int32_t* items = nullptr;
    std::int32_t count = 0;
    // Optional, indexed by item value (below kMaxItems): who runs the item
    // first; the run leaves there who did run it. Values outside the
    // current participants fall back to the default.
    std::int8_t* owners = nullptr;
  };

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
  // Runs the stages in order, each finished everywhere before the next
  // starts; spread over the workers when `spread` and there are any, on the
  // caller alone otherwise. Returns when all items are done.
  void run(const Stage* stages, std::int32_t stage_count, bool spread);
  // One stage.
  void run(Task task, void* context, const std::int32_t* items, std::int32_t count, bool spread) {
    const Stage s{task, context, items, count};
    run(&s, 1, spread);
  }

  std::vector<std::thread> workers;
  StageBarrier* stage_barrier = nullptr;
  // Test hook: when >= 0, starting worker number N fails as if the system
  // had refused it.
  int fail_thread_start_at = -1;

 private:
  // A stage's items grouped by owner: participant p's are
  // items[first[p]] .. items[first[p + 1] - 1].
  struct StageList {
    Task task = nullptr;
    void* context = nullptr;
    std::int8_t* owners = nullptr;
    std::int32_t items[kMaxItems] = {};
    std::int32_t first[kMaxParticipants + 1] = {};
  };
  struct alignas(64) Counter {
    std::atomic<std::int32_t> next{0};
  };

  void claim_items(int stage, int self);
  void plan(StageList& s, const Stage& stage);
  void release_started();
  static void worker_body(WorkerPool* p, int self);

  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> ready_flag_{false};
  std::int32_t stage_count_ = 0;
  std::int32_t width_ = 1;  // participants of the current run
  StageList stages_[kMaxStages];
  // claims_[stage][p]: how many of participant p's items are claimed.
  Counter claims_[kMaxStages][kMaxParticipants];
  // Per stage, bit p set once participant p's items are all claimed: a
  // participant out of items learns in one exchange which lists are left,
  // instead of one remote claim per list (each a cache-line hand-off).
  struct alignas(64) Mask {
    std::atomic<std::uint32_t> bits{0};
  };
  Mask exhausted_[kMaxStages];
};

}  // namespace vell
