// Shared pieces of the call-sequence fuzzers: value pickers that mix
// ordinary numbers with the awkward ones, an allocation counter fed by the
// sanitizer's allocator hooks, sentinel-filled output buffers and a check
// that aborts with the broken promise named.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>
#include <dirent.h>
#include <sanitizer/allocator_interface.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/cpu.h"
#include "common/kernel_set.h"

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "broken promise: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace vell_fuzz {

// ---------------------------------------------------------------- allocations

// Counts every malloc and operator new the sanitizer allocator serves while
// armed, on any thread (decoder workers included) but the fuzzing engine's
// own: the threads other than the caller's that exist when the first input
// arrives (libFuzzer's RSS watcher, whose start-up can allocate late on a
// busy machine).
inline std::atomic<bool> g_alloc_armed{false};
inline std::atomic<std::uint64_t> g_alloc_count{0};
constexpr int kMaxEngineThreads = 8;
inline std::atomic<pid_t> g_engine_threads[kMaxEngineThreads] = {};

inline pid_t this_thread_id() {
  static thread_local pid_t id = 0;
  if (id == 0) id = static_cast<pid_t>(syscall(SYS_gettid));
  return id;
}

inline void malloc_hook(const volatile void*, std::size_t) {
  if (!g_alloc_armed.load(std::memory_order_relaxed)) return;
  const pid_t me = this_thread_id();
  for (const auto& t : g_engine_threads)
    if (t.load(std::memory_order_relaxed) == me) return;
  g_alloc_count.fetch_add(1, std::memory_order_relaxed);
}
inline void free_hook(const volatile void*) {}

inline void install_allocation_hook() {
  static const bool installed = [] {
    __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
    return true;
  }();
  (void)installed;
}

// Call first in every input, before the library can have started a thread.
inline void note_engine_threads() {
  static const bool noted = [] {
    const pid_t me = this_thread_id();
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (const dirent* e = readdir(d)) {
        const long id = std::strtol(e->d_name, nullptr, 10);
        if (id > 0 && id != me && n < kMaxEngineThreads) g_engine_threads[n++] = static_cast<pid_t>(id);
      }
      closedir(d);
    }
    return true;
  }();
  (void)noted;
}

// Allocations made by the calls inside the scope's lifetime.
struct NoAllocation {
  NoAllocation() {
    g_alloc_count.store(0);
    g_alloc_armed.store(true);
  }
  ~NoAllocation() {
    g_alloc_armed.store(false);
    FUZZ_CHECK(g_alloc_count.load() == 0);
  }
  NoAllocation(const NoAllocation&) = delete;
  NoAllocation& operator=(const NoAllocation&) = delete;
};

// ---------------------------------------------------------------- kernel levels

// Puts a handle on the baseline (two-lane) kernels, so that they run on an
// AVX2 machine too; twins on different levels are held to the same bits.
// `Internal` is the engine's handle type (the tests do the same).
template <typename Internal, typename Handle>
Handle* on_level(Handle* h, bool baseline) {
  if (h != nullptr && baseline) reinterpret_cast<Internal*>(h)->level = vell::KernelLevel::kBaseline;
  return h;
}

// A kernel set as both binaural engines take it; null_arg (0..5) replaces
// that argument by null.
struct KernelArgs {
  std::vector<double> analysis = std::vector<double>(640);
  std::vector<double> hybrid = std::vector<double>(2496);
  std::vector<std::int16_t> entries;
  std::vector<double> weights;
  std::vector<double> synthesis = std::vector<double>(32768);
  std::vector<double> window = std::vector<double>(2560);
  std::uint32_t count = 0;
  int null_arg = -1;
  bool ordinary = true;

  template <typename Handle>
  std::int32_t install(std::int32_t (*configure)(Handle*, const double*, const double*,
                                                 const std::int16_t*, const double*,
                                                 std::uint32_t, const double*, const double*),
                       Handle* h) const {
    return configure(
        h, null_arg == 0 ? nullptr : analysis.data(), null_arg == 1 ? nullptr : hybrid.data(),
        null_arg == 2 ? nullptr : entries.data(), null_arg == 3 ? nullptr : weights.data(), count,
        null_arg == 4 ? nullptr : synthesis.data(), null_arg == 5 ? nullptr : window.data());
  }
};

// Levels of the twins from the input's first byte, read but not consumed,
// so that a corpus keeps its meaning: bit 0 for handle A, bit 1 for B.
inline bool baseline_a(const std::uint8_t* data, std::size_t size) { return size > 0 && (data[0] & 1) != 0; }
inline bool baseline_b(const std::uint8_t* data, std::size_t size) { return size > 0 && (data[0] & 2) != 0; }

// ---------------------------------------------------------------- values

// A value and whether it is "ordinary": finite and of a size callers pass,
// so that any finite result is owed for it.
struct Pick {
  double value;
  bool ordinary;
};

inline constexpr double kOrdinaryLimit = 1e6;

inline bool ordinary(double v) { return std::fabs(v) <= kOrdinaryLimit; }

// Mostly small values in [-4, 4]; sometimes one of the awkward ones.
inline Pick pick_double(FuzzedDataProvider& in) {
  static constexpr double kSpecial[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-310, -1e-310, 1e-300, 1e6, -1e6, 1e300, -1e300,
      std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(), 0.999999, 1.000001, 1e3, 65536.0};
  const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
  if (kind < 200) {
    const double v = in.ConsumeIntegral<std::int16_t>() / 8192.0;
    return {v, true};
  }
  const double v = kSpecial[kind % (sizeof kSpecial / sizeof kSpecial[0])];
  return {v, ordinary(v)};
}

inline double pick_double(FuzzedDataProvider& in, bool* all_ordinary) {
  const Pick p = pick_double(in);
  if (!p.ordinary) *all_ordinary = false;
  return p.value;
}

inline float pick_float(FuzzedDataProvider& in, bool* all_ordinary) {
  return static_cast<float>(pick_double(in, all_ordinary));
}

// Small counts usually, boundaries and huge values sometimes.
inline std::uint32_t pick_count(FuzzedDataProvider& in, std::uint32_t usual_max) {
  const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
  if (kind < 224) return in.ConsumeIntegralInRange<std::uint32_t>(0, usual_max);
  static constexpr std::uint32_t kSpecial[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu,
                                               0xFFFFFFFEu, 1u << 31 | 1u, 1u << 30};
  return kSpecial[kind % (sizeof kSpecial / sizeof kSpecial[0])];
}

// Deterministic fill for large arrays: a short linear-congruential stream
// from a seed taken from the input, values in [-amplitude, amplitude].
inline void fill(std::vector<double>& v, std::uint32_t seed, double amplitude) {
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (double& x : v) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = amplitude * (static_cast<double>(s >> 11) * 0x1.0p-53 * 2.0 - 1.0);
  }
}
inline void fill(std::vector<float>& v, std::uint32_t seed, double amplitude) {
  std::vector<double> d(v.size());
  fill(d, seed, amplitude);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(d[i]);
}

// Synthesis list of `count` entries folding the hybrid bands back in order
// (from the start again past 154), with weights from `seed`.
inline void fold_in_order(KernelArgs* k, std::uint32_t count, std::uint32_t seed) {
  k->count = count;
  k->entries.assign(4 * std::size_t{count} + 4, 0);
  k->weights.assign(count + 1, 0.0);
  fill(k->weights, seed, 1.0);
  for (std::uint32_t e = 0; e < count; ++e) {
    const int b = static_cast<int>(e % 154) / 2, part = static_cast<int>(e % 2);
    std::int16_t* v = &k->entries[4 * std::size_t{e}];
    v[0] = static_cast<std::int16_t>(b);
    v[1] = static_cast<std::int16_t>(part);
    v[2] = static_cast<std::int16_t>(b < 16 ? b % 3 : b - 13);
    v[3] = static_cast<std::int16_t>(part);
  }
}

// The four tables of a kernel set from seeds seed..seed+3.
inline void fill_tables(KernelArgs* k, std::uint32_t seed) {
  fill(k->analysis, seed, 1.0);
  fill(k->hybrid, seed + 1, 0.2);
  fill(k->synthesis, seed + 2, 0.1);
  fill(k->window, seed + 3, 1.0);
}

// A valid kernel set: tables from seeds seed..seed+3, every band folded once.
inline void base_kernels(KernelArgs* k, std::uint32_t seed) {
  fill_tables(k, seed);
  fold_in_order(k, 154, seed + 4);
}

// Overwrites a few entries chosen by the input with picked values.
template <typename T>
void mutate(FuzzedDataProvider& in, std::vector<T>& v, bool* all_ordinary) {
  if (v.empty()) return;
  const int n = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < n; ++i) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, v.size() - 1);
    v[at] = static_cast<T>(pick_double(in, all_ordinary));
  }
}

// Sometimes gives a hybrid matrix (layout of the kernel set's) the shape of
// real hybrid filters, where each split band takes one filter-bank band
// (0 for bands 0..7, 1 for 8..11, 2 for 12..15): the other weights become
// zeros of either sign, so that the engines leave those terms out.
inline void maybe_shape_hybrid(FuzzedDataProvider& in, std::vector<double>& hybrid) {
  using vell::kHybridTaps, vell::kSplitBands, vell::kSplitSources;
  if (hybrid.size() != vell::kHybridMatrixSize || in.ConsumeIntegral<std::uint8_t>() >= 64) return;
  for (int b = 0; b < kSplitSources; ++b)
    for (int p = 0; p < 2 * kHybridTaps; ++p)  // part and tap
      for (int s = 0; s < kSplitBands; ++s) {
        if ((s < 8 ? 0 : s < 12 ? 1 : 2) == b) continue;
        double* g = &hybrid[2 * ((kHybridTaps * (2 * b + p / kHybridTaps) + p % kHybridTaps) *
                                     kSplitBands + s)];
        g[0] = s % 3 == 0 ? -0.0 : 0.0;
        g[1] = 0.0;
      }
}

template <typename T>
bool all_finite(const T* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

// ---------------------------------------------------------------- outputs

// Bit pattern no engine writes: a signalling NaN with a payload.
template <typename T>
T sentinel();
template <>
inline double sentinel<double>() {
  const std::uint64_t bits = 0x7FF4DEADBEEF1234ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
template <>
inline float sentinel<float>() {
  const std::uint32_t bits = 0x7FA5A5A5u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

template <typename T>
void fill_sentinel(std::vector<T>& v) {
  const T s = sentinel<T>();
  for (T& x : v) x = s;
}

template <typename T>
bool untouched(const std::vector<T>& v) {
  const T s = sentinel<T>();
  for (const T& x : v)
    if (std::memcmp(&x, &s, sizeof s) != 0) return false;
  return true;
}

// Bit for bit, except that any NaN matches any NaN (the sign and payload of
// a produced NaN are the compiler's choice).
template <typename T>
bool same(const T* a, const T* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(a + i, b + i, sizeof(T)) != 0) return false;
  }
  return true;
}

inline bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

}  // namespace vell_fuzz
