/*
 * Replaces the global operator new and, unless VELL_COUNT_NEW_ONLY is defined, the malloc family,
 * so that tests can count allocations and make chosen ones fail. An allocation first passes
 * note(), which counts while armed, then the failure test, and then takes its memory from malloc
 * or from glibc's own entry points. The atomics below are shared by all threads and are set
 * through the vell_test functions. Without VELL_COUNT_NEW_ONLY, operator new also runs through the
 * malloc defined here, so one successful call adds 2 to the count.
 */
#include "alloc_counter.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// These are constant-initialized, so they hold valid values even for allocations made before the
// dynamic initializers of this file run.
std::atomic<bool> g_armed{false};
std::atomic<std::uint64_t> g_count{0};
std::atomic<bool> g_fail{false};
std::atomic<std::uint64_t> g_fail_at{0};  // 0: no n-th failure armed
std::atomic<std::uint64_t> g_seen{0};
std::atomic<bool> g_fail_malloc{false};
std::atomic<bool> g_nth_reached{false};

// Whether this allocation fails; counts it towards the n-th.
inline bool failing() {
  if (g_fail.load(std::memory_order_relaxed)) return true;
  const std::uint64_t at = g_fail_at.load(std::memory_order_relaxed);
  // With nothing armed the first test ends the expression, so g_seen does not move. fetch_add
  // returns the old value, hence the + 1: with at = 3 the third call gets 2 + 1 and fails, the
  // fourth gets 4 and passes.
  if (at == 0 || g_seen.fetch_add(1, std::memory_order_relaxed) + 1 != at) return false;
  g_nth_reached.store(true);
  return true;
}

inline void note() {
  if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
}

// Failures are the arming process's: a child that code under test forks
// (a reader run apart, say) starts with none, and reports what it meets on
// its own; a test that wants failures in a child arms them there.
const bool g_child_disarms = [] {
  return pthread_atfork(nullptr, nullptr, [] {
           g_fail.store(false);
           g_fail_at.store(0);
           g_fail_malloc.store(false);
         }) == 0;
}();
}  // namespace

namespace vell_test {
void arm_allocation_counter() {
  g_count.store(0);
  g_armed.store(true);
}
void set_allocation_failure(bool fail) { g_fail.store(fail); }
void fail_nth_allocation(std::uint64_t n, bool malloc_too) {
  g_seen.store(0);
  g_nth_reached.store(false);
  g_fail_malloc.store(malloc_too);
  // Stored last because a nonzero value arms the failure; by then the count and the flag are
  // reset.
  g_fail_at.store(n);
}
// Leaves g_seen alone, so nth_allocations_seen() can still be read afterwards.
bool stop_failing_nth() {
  g_fail_at.store(0);
  g_fail_malloc.store(false);
  return g_nth_reached.load();
}
std::uint64_t nth_allocations_seen() { return g_seen.load(); }
std::uint64_t disarm_allocation_counter() {
  g_armed.store(false);
  return g_count.load();
}
}  // namespace vell_test

#ifndef VELL_COUNT_NEW_ONLY
extern "C" {
// The replacements call these because calling the public names would lead back into themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

// g_fail_malloc is tested first, so without malloc_too these calls neither fail nor add to g_seen.
// With it, one operator new counts twice: for n = 2 the first new passes its own test and then
// fails inside malloc.
inline bool malloc_failing() { return g_fail_malloc.load(std::memory_order_relaxed) && failing(); }

void* malloc(std::size_t n) {
  note();
  if (malloc_failing()) return nullptr;
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  note();
  if (malloc_failing()) return nullptr;
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  note();
  if (malloc_failing()) return nullptr;
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t al, std::size_t n) {
  note();
  if (malloc_failing()) return nullptr;
  return __libc_memalign(al, n);
}
int posix_memalign(void** out, std::size_t al, std::size_t n) {
  note();
  // Failure is reported through the return value, and *out keeps what it held.
  if (malloc_failing()) return 12;
  void* p = __libc_memalign(al, n);
  if (!p) return 12;
  *out = p;
  return 0;
}
}
#endif

// operator new is counted in every build (the sanitizers allow replacing it).
void* operator new(std::size_t n) {
  note();
  if (failing()) throw std::bad_alloc();
  // malloc(0) may return null, which would be taken for exhaustion here, so zero bytes are asked
  // for as one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note();
  if (failing()) return nullptr;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al) {
  note();
  if (failing()) throw std::bad_alloc();
  std::size_t a = static_cast<std::size_t>(al);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: n = 100 with a =
  // 64 gives 163 / 64 * 64 = 128. For n = 0 the result is 0, and one full alignment unit is
  // requested instead.
  std::size_t sz = (n + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, sz ? sz : a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) { return operator new(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  note();
  if (failing()) return nullptr;
  std::size_t a = static_cast<std::size_t>(al);
  std::size_t sz = (n + a - 1) / a * a;
  return std::aligned_alloc(a, sz ? sz : a);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
  return operator new(n, al, t);
}
// Every form of new above gets its block from malloc or aligned_alloc, so plain free fits all
// forms of delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
