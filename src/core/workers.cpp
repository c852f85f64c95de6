// Worker threads parked on a reusable barrier; stage items are claimed
// through one atomic counter so results never depend on the thread count.
#include <new>
#include <system_error>

#include "core/renderer.h"

namespace vell {

void Renderer::run_item(std::int32_t item) {
  if (stage_objects) {
    object_item(item);
  } else {
    analysis_channel(item);
  }
}

void Renderer::claim_items() {
  for (std::int32_t i = work_counter.fetch_add(1, std::memory_order_relaxed); i < work_count;
       i = work_counter.fetch_add(1, std::memory_order_relaxed)) {
    run_item(work_list[i]);
  }
}

void Renderer::run_stage() {
  const bool parallel = !workers.empty() && (!stage_objects || work_count >= 2);
  if (!parallel) {
    claim_items();
    return;
  }
  stage_barrier->arrive_and_wait();
  claim_items();
  stage_barrier->arrive_and_wait();
}

void Renderer::worker_body(Renderer* r) {
  while (!r->ready_flag.load(std::memory_order_acquire)) std::this_thread::yield();
  if (r->stop_flag.load(std::memory_order_acquire)) return;
  for (;;) {
    r->stage_barrier->arrive_and_wait();
    if (r->stop_flag.load(std::memory_order_acquire)) return;
    r->claim_items();
    r->stage_barrier->arrive_and_wait();
  }
}

void Renderer::stop_workers() {
  if (!workers.empty()) {
    stop_flag.store(true, std::memory_order_release);
    stage_barrier->arrive_and_wait();
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
  }
  delete stage_barrier;
  stage_barrier = nullptr;
  stop_flag.store(false, std::memory_order_relaxed);
  ready_flag.store(false, std::memory_order_relaxed);
}

std::int32_t Renderer::set_threads(unsigned int threads) {
  stop_workers();
  work_count = 0;
  work_counter.store(0, std::memory_order_relaxed);
  if (threads <= 1) return 0;
  const unsigned p = threads > kMaxParticipants ? kMaxParticipants : threads;

  bool failed = false;
  stage_barrier = new (std::nothrow) Barrier(static_cast<std::int32_t>(p));
  if (!stage_barrier) {
    failed = true;
  } else {
    try {
      workers.reserve(p - 1);
      for (unsigned i = 0; i + 1 < p; ++i) {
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
    // Started workers see ready, then stop, and leave without the barrier.
    stop_flag.store(true, std::memory_order_relaxed);
    ready_flag.store(true, std::memory_order_release);
    for (std::thread& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
    workers.shrink_to_fit();
    delete stage_barrier;
    stage_barrier = nullptr;
    stop_flag.store(false, std::memory_order_relaxed);
    ready_flag.store(false, std::memory_order_relaxed);
    set_error(error, "failed to create native worker threads");
    return -1;
  }

  ready_flag.store(true, std::memory_order_release);
  // One empty stage: when it returns every worker is parked at the start.
  stage_barrier->arrive_and_wait();
  stage_barrier->arrive_and_wait();
  return 0;
}

}  // namespace vell
