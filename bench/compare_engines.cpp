// Timing side of bench/compare: each engine's render calls timed inside the
// process on inputs made ahead, plus the core's peak multiply-add rate.
// Run it pinned to the cores being measured (bench/compare does).
//
//   compare_engines engines              one line "name value" per figure
//   compare_engines threads N            decoder real-time factor, 1 and N participants
//   compare_engines input PATH SECONDS   16 channels of noise, raw f32le at 48 kHz
//   compare_engines handoff A,B,...      cache-line hand-off time between each
//                                        pair of the listed cores
//   compare_engines one NAME             one engine's real-time factor (sofa,
//                                        binaural, decoder, speaker), for profiling
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scenes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepeats = 5;
constexpr double kRate = 48000.0;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Median over repeats of the real-time factor of `calls` calls of `frames`
// frames each; one untimed repeat first warms caches and branch history.
double realtime_factor(const std::function<void(int)>& call, int calls, double frames) {
  for (int i = 0; i < calls / 4 + 1; ++i) call(i);
  std::vector<double> factors;
  for (int r = 0; r < kRepeats; ++r) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < calls; ++i) call(i);
    factors.push_back(calls * frames / kRate / seconds_since(t0));
  }
  std::sort(factors.begin(), factors.end());
  return factors[factors.size() / 2];
}

// 16 moving sources (every source moved smoothly before every third
// 512-frame call, set_source timed too), reflections and late reverberation.
double sofa_factor() {
  vell_bench::SofaScene s;
  double turn = 0.0;
  return realtime_factor(
      [&](int i) {
        if (i % 3 == 0) {
          turn += 0.01;
          s.place(turn, 1);
        }
        s.render(512);
      },
      300, 512.0);
}

double binaural_factor() {
  vell_bench::BinauralScene s;
  return realtime_factor([&](int) { s.render(); }, 400, 512.0);
}

double decoder_factor(unsigned threads) {
  vell_bench::DecoderScene s(threads);
  return realtime_factor([&](int) { s.render(); }, 600, 1536.0);
}

double speaker_factor() {
  vell_bench::SpeakerScene s;
  return realtime_factor([&](int) { s.render(); }, 1500, 1536.0);
}

// Peak multiply-adds per second of one core: independent chains, so every
// pipe stays busy whatever the latency. Fused four-lane multiply-adds
// where the processor has them, and separate multiplies and adds (the form
// the library's kernels use); the larger rate is the limit.
constexpr long kPeakLoops = 20'000'000;

// Twelve chains held in named registers (an array would be kept in memory).
#define VELL_CHAINS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)

[[gnu::target("avx2,fma")]] double peak_fused() {
#define DECLARE(i) __m256d c##i = _mm256_set1_pd(0.001 * i);
  VELL_CHAINS(DECLARE)
#undef DECLARE
  const __m256d a = _mm256_set1_pd(0.999999), b = _mm256_set1_pd(1e-7);
  const Clock::time_point t0 = Clock::now();
  for (long n = 0; n < kPeakLoops; ++n) {
#define STEP(i) c##i = _mm256_fmadd_pd(c##i, a, b);
    VELL_CHAINS(STEP)
#undef STEP
  }
  const double t = seconds_since(t0);
  __m256d sum = _mm256_setzero_pd();
#define SUM(i) sum = _mm256_add_pd(sum, c##i);
  VELL_CHAINS(SUM)
#undef SUM
  if (sum[0] == 42.0) std::puts("");
  return static_cast<double>(kPeakLoops) * 12 * 4 / t;
}

// acc += prod, prod *= a: each add uses the product of the round before,
// so the multiply and the add of a chain overlap. Seven chains: their
// fourteen values fit the sixteen registers (twelve would spill, and time
// the stack instead of the pipes) and still cover the latency.
#define VELL_PAIR_CHAINS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6)
[[gnu::target("avx2")]] double peak_separate() {
#define DECLARE(i) __m256d c##i = _mm256_set1_pd(0.001 * i), p##i = _mm256_set1_pd(1.0 + i);
  VELL_PAIR_CHAINS(DECLARE)
#undef DECLARE
  const __m256d a = _mm256_set1_pd(0.999999);
  const Clock::time_point t0 = Clock::now();
  for (long n = 0; n < kPeakLoops; ++n) {
#define STEP(i) c##i = _mm256_add_pd(c##i, p##i); p##i = _mm256_mul_pd(p##i, a);
    VELL_PAIR_CHAINS(STEP)
#undef STEP
  }
  const double t = seconds_since(t0);
  __m256d sum = _mm256_setzero_pd();
#define SUM(i) sum = _mm256_add_pd(sum, _mm256_add_pd(c##i, p##i));
  VELL_PAIR_CHAINS(SUM)
#undef SUM
  if (sum[0] == 42.0) std::puts("");
  return static_cast<double>(kPeakLoops) * 7 * 4 / t;
}

double best_of(double (*f)()) {
  double best = 0.0;
  for (int r = 0; r < 3; ++r) best = std::max(best, f());
  return best;
}

int engines() {
  const bool avx2 = __builtin_cpu_supports("avx2");
  const double fused = avx2 && __builtin_cpu_supports("fma") ? best_of(peak_fused) : 0.0;
  const double separate = avx2 ? best_of(peak_separate) : 0.0;
  const double peak = std::max(fused, separate);
  std::printf("peak_fused_madd_per_s %.6g\n", fused);
  std::printf("peak_separate_madd_per_s %.6g\n", separate);
  std::printf("sofa_realtime %.4g\n", sofa_factor());
  std::printf("binaural_realtime %.4g\n", binaural_factor());
  std::printf("decoder_realtime %.4g\n", decoder_factor(1));
  const double speaker = speaker_factor();
  std::printf("speaker_realtime %.4g\n", speaker);
  // Nominal work: 15 objects x 16 channels, one multiply-add each per frame.
  if (peak > 0.0) std::printf("speaker_peak_fraction %.4f\n", speaker * kRate * 15 * 16 / peak);
  return 0;
}

int threads(unsigned n) {
  const double one = decoder_factor(1);
  const double many = decoder_factor(n);
  std::printf("decoder_realtime_1 %.4g\n", one);
  std::printf("decoder_realtime_%u %.4g\n", n, many);
  std::printf("decoder_speedup_%u %.4f\n", n, many / one);
  return 0;
}

int one(const std::string& name) {
  double f = 0.0;
  if (name == "sofa")
    f = sofa_factor();
  else if (name == "binaural")
    f = binaural_factor();
  else if (name == "decoder")
    f = decoder_factor(1);
  else if (name == "speaker")
    f = speaker_factor();
  else
    return 2;
  std::printf("%s_realtime %.4g\n", name.c_str(), f);
  return 0;
}

bool pin_to(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Half the round trip of a value bounced between two pinned threads
// through one cache line: what a participant pays to see a line another
// core just wrote (a barrier, a claim, data of the stage before).
double handoff_ns(int a, int b) {
  constexpr int kRounds = 20000;
  alignas(64) std::atomic<int> line{0};
  std::atomic<bool> pinned{true};
  std::thread peer([&] {
    if (!pin_to(b)) pinned = false;
    for (int i = 0; i < kRounds; ++i) {
      while (line.load(std::memory_order_acquire) != 2 * i + 1) _mm_pause();
      line.store(2 * i + 2, std::memory_order_release);
    }
  });
  if (!pin_to(a)) pinned = false;
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    line.store(2 * i + 1, std::memory_order_release);
    while (line.load(std::memory_order_acquire) != 2 * i + 2) _mm_pause();
  }
  const double s = seconds_since(t0);
  peer.join();
  return pinned ? s * 1e9 / kRounds / 2.0 : -1.0;
}

int handoff(const std::string& list) {
  std::vector<int> cores;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    cores.push_back(std::atoi(list.substr(at, end - at).c_str()));
    at = end + 1;
  }
  if (cores.size() < 2) return 2;
  std::vector<double> ns;
  for (std::size_t i = 0; i < cores.size(); ++i) {
    for (std::size_t j = i + 1; j < cores.size(); ++j) {
      const double t = handoff_ns(cores[i], cores[j]);
      if (t < 0.0) {
        std::fprintf(stderr, "compare_engines: cannot pin to cores %d and %d\n", cores[i],
                     cores[j]);
        return 1;
      }
      ns.push_back(t);
    }
  }
  std::sort(ns.begin(), ns.end());
  double sum = 0.0;
  for (double t : ns) sum += t;
  std::printf("handoff_ns_min %.0f\n", ns.front());
  std::printf("handoff_ns_mean %.0f\n", sum / static_cast<double>(ns.size()));
  std::printf("handoff_ns_max %.0f\n", ns.back());
  return 0;
}

int write_input(const char* path, double seconds) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot create the file\n", path);
    return 1;
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> block(16 * 4800);
  const long blocks = static_cast<long>(seconds * 10.0);
  for (long b = 0; b < blocks; ++b) {
    for (float& v : block) v = u(rng);
    if (std::fwrite(block.data(), sizeof(float), block.size(), f) != block.size()) {
      std::fprintf(stderr, "%s: write failed\n", path);
      std::fclose(f);
      return 1;
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "engines" && argc == 2) return engines();
  if (mode == "threads" && argc == 3) return threads(static_cast<unsigned>(std::atoi(argv[2])));
  if (mode == "input" && argc == 4) return write_input(argv[2], std::atof(argv[3]));
  if (mode == "one" && argc == 3 && one(argv[2]) == 0) return 0;
  if (mode == "handoff" && argc == 3) {
    const int rc = handoff(argv[2]);
    if (rc != 2) return rc;
  }
  std::fprintf(stderr,
               "usage: compare_engines engines | threads N | input PATH SECONDS | one NAME | "
               "handoff A,B,...\n");
  return 2;
}
