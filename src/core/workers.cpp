#include "core/workers.h"

#include <sched.h>

#include <new>
#include <system_error>

namespace vell {

namespace {

// Cores the calling thread (and so every worker it starts) may run on.
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

}  // namespace

// Own items first, then the others' in turn, skipping the lists already
// known to be exhausted. A taken-over item changes owner only in the
// table, written by its runner alone and read by the caller after the
// run's last barrier.
void WorkerPool::claim_items(int stage, int self) {
  const StageList& s = stages_[stage];
  const std::int32_t w = width_;
  std::uint32_t exhausted = 0;
  for (std::int32_t d = 0; d < w; ++d) {
    const std::int32_t owner = (self + d) % w;
    if (exhausted & (1u << owner)) continue;
    std::atomic<std::int32_t>& next = claims_[stage][owner].next;
    const std::int32_t end = s.first[owner + 1];
    for (;;) {
      const std::int32_t k = s.first[owner] + next.fetch_add(1, std::memory_order_relaxed);
      if (k >= end) break;
      const std::int32_t item = s.items[k];
      if (s.owners && w > 1 && s.owners[item] != self) {
        s.owners[item] = static_cast<std::int8_t>(self);
      }
      s.task(s.context, item);
    }
    if (w > 1) {
      exhausted = exhausted_[stage].bits.fetch_or(1u << owner, std::memory_order_relaxed) |
                  (1u << owner);
    }
  }
}

// Groups the items by owner, each group in list order.
void WorkerPool::plan(StageList& s, const Stage& stage) {
  const std::int32_t w = width_;
  std::int32_t owner[kMaxItems];
  std::int32_t sizes[kMaxParticipants] = {};
  for (std::int32_t k = 0; k < stage.count; ++k) {
    std::int32_t p = k % w;
    if (stage.owners) {
      const std::int32_t o = stage.owners[stage.items[k]];
      if (o >= 0 && o < w) p = o;
    }
    owner[k] = p;
    ++sizes[p];
  }
  s.first[0] = 0;
  for (std::int32_t p = 0; p < w; ++p) s.first[p + 1] = s.first[p] + sizes[p];
  std::int32_t at[kMaxParticipants];
  for (std::int32_t p = 0; p < w; ++p) at[p] = s.first[p];
  for (std::int32_t k = 0; k < stage.count; ++k) s.items[at[owner[k]]++] = stage.items[k];
}

void WorkerPool::run(const Stage* stages, std::int32_t stage_count, bool spread) {
  if (stage_count <= 0) return;
  const bool alone = workers.empty() || !spread;
  width_ = alone ? 1 : participants();
  stage_count_ = stage_count;
  for (std::int32_t i = 0; i < stage_count; ++i) {
    StageList& s = stages_[i];
    s.task = stages[i].task;
    s.context = stages[i].context;
    s.owners = stages[i].owners;
    plan(s, stages[i]);
    for (std::int32_t p = 0; p < width_; ++p) claims_[i][p].next.store(0, std::memory_order_relaxed);
    exhausted_[i].bits.store(0, std::memory_order_relaxed);
  }
  if (alone) {
    for (std::int32_t i = 0; i < stage_count; ++i) claim_items(i, 0);
    return;
  }
  stage_barrier->arrive_and_wait();
  for (std::int32_t i = 0; i < stage_count; ++i) {
    claim_items(i, 0);
    stage_barrier->arrive_and_wait();
  }
}

void WorkerPool::worker_body(WorkerPool* p, int self) {
  while (!p->ready_flag_.load(std::memory_order_acquire)) std::this_thread::yield();
  if (p->stop_flag_.load(std::memory_order_acquire)) return;
  for (;;) {
    p->stage_barrier->arrive_and_wait();
    if (p->stop_flag_.load(std::memory_order_acquire)) return;
    const std::int32_t n = p->stage_count_;
    for (std::int32_t i = 0; i < n; ++i) {
      p->claim_items(i, self);
      p->stage_barrier->arrive_and_wait();
    }
  }
}

void WorkerPool::stop() {
  if (!workers.empty()) {
    stop_flag_.store(true, std::memory_order_release);
    stage_barrier->arrive_and_wait();
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
  }
  delete stage_barrier;
  stage_barrier = nullptr;
  stop_flag_.store(false, std::memory_order_relaxed);
  ready_flag_.store(false, std::memory_order_relaxed);
}

// After a failed start: the started workers see ready, then stop, and
// leave without touching the barrier.
void WorkerPool::release_started() {
  stop_flag_.store(true, std::memory_order_relaxed);
  ready_flag_.store(true, std::memory_order_release);
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
  workers.clear();
  workers.shrink_to_fit();
  delete stage_barrier;
  stage_barrier = nullptr;
  stop_flag_.store(false, std::memory_order_relaxed);
  ready_flag_.store(false, std::memory_order_relaxed);
}

bool WorkerPool::start(unsigned participants) {
  stop();
  stage_count_ = 0;
  if (participants <= 1) return true;
  if (participants > kMaxParticipants) participants = kMaxParticipants;

  bool failed = false;
  stage_barrier = new (std::nothrow)
      StageBarrier(static_cast<std::int32_t>(participants), participants <= usable_cores());
  if (!stage_barrier) {
    failed = true;
  } else {
    try {
      workers.reserve(participants - 1);
      for (unsigned i = 0; i + 1 < participants; ++i) {
        if (fail_thread_start_at >= 0 && static_cast<int>(i) == fail_thread_start_at) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        workers.emplace_back(worker_body, this, static_cast<int>(i) + 1);
      }
    } catch (...) {
      failed = true;
    }
  }
  if (failed) {
    release_started();
    return false;
  }

  ready_flag_.store(true, std::memory_order_release);
  // One empty stage: when it returns every worker is parked at the start.
  // (Not zero stages: a worker reads the stage count after the first
  // barrier of a run, and only a later barrier keeps the caller from
  // writing the next run's count before it does.)
  const Stage empty{};
  run(&empty, 1, true);
  return true;
}

}  // namespace vell
