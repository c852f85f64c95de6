#include "core/workers.h"

#include <new>
#include <system_error>

namespace vell {

void WorkerPool::claim_items() {
  for (std::int32_t i = work_counter_.fetch_add(1, std::memory_order_relaxed); i < work_count_;
       i = work_counter_.fetch_add(1, std::memory_order_relaxed)) {
    task_(context_, work_list_[i]);
  }
}

void WorkerPool::run(Task task, void* context, const std::int32_t* items, std::int32_t count,
                     bool spread) {
  task_ = task;
  context_ = context;
  for (std::int32_t i = 0; i < count; ++i) work_list_[i] = items[i];
  work_count_ = count;
  work_counter_.store(0, std::memory_order_relaxed);
  if (workers.empty() || !spread) {
    claim_items();
    return;
  }
  stage_barrier->arrive_and_wait();
  claim_items();
  stage_barrier->arrive_and_wait();
}

void WorkerPool::worker_body(WorkerPool* p) {
  while (!p->ready_flag_.load(std::memory_order_acquire)) std::this_thread::yield();
  if (p->stop_flag_.load(std::memory_order_acquire)) return;
  for (;;) {
    p->stage_barrier->arrive_and_wait();
    if (p->stop_flag_.load(std::memory_order_acquire)) return;
    p->claim_items();
    p->stage_barrier->arrive_and_wait();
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
  work_count_ = 0;
  work_counter_.store(0, std::memory_order_relaxed);
  if (participants <= 1) return true;

  bool failed = false;
  stage_barrier = new (std::nothrow) StageBarrier(static_cast<std::int32_t>(participants));
  if (!stage_barrier) {
    failed = true;
  } else {
    try {
      workers.reserve(participants - 1);
      for (unsigned i = 0; i + 1 < participants; ++i) {
        if (fail_thread_start_at >= 0 && static_cast<int>(i) == fail_thread_start_at) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        workers.emplace_back(worker_body, this);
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
  stage_barrier->arrive_and_wait();
  stage_barrier->arrive_and_wait();
  return true;
}

}  // namespace vell
