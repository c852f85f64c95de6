// SOFA files through the host reader and the field fit (what sofa2field
// does): any bytes end in one clean error line or in a measured set whose
// arrays agree with its counts, hold finite samples and unit directions; a
// set the fit accepts gives a field the renderer installs.
//
// What keeps the target's time on what it explores:
// - libmysofa 1.3.1 walks some malformed files 16 bytes per fseek for
//   minutes or hours. Within one read, seeks and tells past a budget fail
//   here (a valid file of a megabyte takes about 10,000 in all), so such a walk
//   ends in libmysofa's own read error. Another walk reads on past the end
//   of the file: a budget of such reads ends the input (see fgetc). The few
//   loops that make neither call still need fork mode (tools/fuzz.sh).
// - Reads of the input file come from memory: libmysofa seeks before most
//   small reads, and each seek on a real file costs two system calls. The
//   stream behaves as the file would (seeks past the end succeed, reads
//   there see end of file), so libmysofa takes the same paths.
// - The fit is deterministic: a set equal to one fitted before (most
//   mutations change only metadata) is not fitted again.
// - In long runs, fork-mode jobs run for libFuzzer's longest job time from
//   the first one (see LLVMFuzzerInitialize).
#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "host_fuzz_support.h"
#include "vellmix_core.h"
#include "vellmix_host/sofa.h"

using namespace vell_fuzz;
namespace host = vell::host;

namespace {

constexpr long kStdioBudget = 100000;
long stdio_calls = 0;

bool over_budget() { return ++stdio_calls > kStdioBudget; }

template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The input being run, served to fopen of its scratch path.
struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string path;
};
Input input;

struct MemoryFile {
  const std::uint8_t* data;
  std::size_t size;
  off64_t pos;
};

ssize_t memory_read(void* cookie, char* buf, std::size_t n) {
  auto* m = static_cast<MemoryFile*>(cookie);
  if (static_cast<std::uint64_t>(m->pos) >= m->size) return 0;  // never negative: see seek
  const std::size_t k = std::min(n, m->size - static_cast<std::size_t>(m->pos));
  std::memcpy(buf, m->data + m->pos, k);
  m->pos += static_cast<off64_t>(k);
  return static_cast<ssize_t>(k);
}

int memory_seek(void* cookie, off64_t* offset, int whence) {
  auto* m = static_cast<MemoryFile*>(cookie);
  off64_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = static_cast<off64_t>(m->size);
  off64_t to = 0;
  if (__builtin_add_overflow(base, *offset, &to) || to < 0) {
    errno = EINVAL;
    return -1;
  }
  m->pos = to;
  *offset = to;
  return 0;
}

int memory_close(void* cookie) {
  delete static_cast<MemoryFile*>(cookie);
  return 0;
}

}  // namespace

// Seen by libmysofa and the host reader in place of the C library's
// (exported from the target).
extern "C" std::FILE* fopen(const char* path, const char* mode) {
  static const auto real = next_symbol<std::FILE* (*)(const char*, const char*)>("fopen");
  if (input.data == nullptr || input.path != path || std::strcmp(mode, "rb") != 0)
    return real(path, mode);
  auto* m = new MemoryFile{input.data, input.size, 0};
  std::FILE* f = fopencookie(m, mode, {memory_read, nullptr, memory_seek, memory_close});
  if (f == nullptr) {
    delete m;
    return nullptr;
  }
  // Refills are copies from memory: a small buffer keeps each short read
  // after a seek cheap.
  std::setvbuf(f, nullptr, _IOFBF, 512);
  return f;
}

extern "C" int fseek(std::FILE* f, long offset, int whence) {
  static const auto real = next_symbol<int (*)(std::FILE*, long, int)>("fseek");
  if (over_budget()) return -1;
  return real(f, offset, whence);
}

extern "C" long ftell(std::FILE* f) {
  static const auto real = next_symbol<long (*)(std::FILE*)>("ftell");
  if (over_budget()) return -1;
  return real(f);
}

// The other endless walk: libmysofa reads on past the end of the file with
// fgetc and never looks at the end-of-file result. Past a budget of such
// reads (a valid file makes a handful) the input ends here, unwinding
// through libmysofa, which holds nothing then but what its error paths
// leak anyway. The product's reader gives such files a deadline instead.
struct EndlessRead {};
constexpr long kEndOfFileBudget = 1000000;
long end_of_file_reads = 0;

extern "C" int fgetc(std::FILE* f) {
  static const auto real = next_symbol<int (*)(std::FILE*)>("fgetc");
  const int c = real(f);
  if (c == EOF && input.data != nullptr && ++end_of_file_reads > kEndOfFileBudget)
    throw EndlessRead{};
  return c;
}

namespace {

// Hash of everything fit_field reads from a set, and the option that
// varies here.
std::size_t set_key(const host::HrirSet& s, double holdout) {
  std::size_t key = 0;
  const auto add = [&](const void* p, std::size_t n) {
    const std::size_t h = std::hash<std::string_view>{}({static_cast<const char*>(p), n});
    key ^= h + 0x9e3779b97f4a7c15u + (key << 6) + (key >> 2);
  };
  const double head[5] = {s.sample_rate, s.original_rate, s.lead_in, holdout,
                          static_cast<double>(s.length)};
  add(head, sizeof head);
  for (const std::vector<double>* v : {&s.directions, &s.distances, &s.ir, &s.delays})
    add(v->data(), v->size() * sizeof(double));
  return key;
}

void check_set(const host::HrirSet& s) {
  FUZZ_CHECK(s.count > 0 && s.length > 0);
  FUZZ_CHECK(s.sample_rate > 0 && s.original_rate > 0);
  FUZZ_CHECK(s.directions.size() == 3 * s.count && s.distances.size() == s.count);
  FUZZ_CHECK(s.ir.size() == 2 * s.count * s.length && s.delays.size() == 2 * s.count);
  FUZZ_CHECK(all_finite(s.ir.data(), s.ir.size()) && all_finite(s.delays.data(), s.delays.size()));
  FUZZ_CHECK(all_finite(s.distances.data(), s.distances.size()));
  for (std::size_t m = 0; m < s.count; ++m) {
    const double* u = &s.directions[3 * m];
    FUZZ_CHECK(std::fabs(std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) - 1.0) < 1e-6);
    FUZZ_CHECK(s.distances[m] > 0.0);
    FUZZ_CHECK(s.delays[2 * m] >= 0.0 && s.delays[2 * m + 1] >= 0.0);
  }
  FUZZ_CHECK(s.checksum.size() == 64);
}

void check_field(const host::Field& f) {
  FUZZ_CHECK(f.coefficients.size() == 36 * 2 * 77 * 2 && f.delays.size() == 72 &&
             f.band_frequencies.size() == 77);
  FUZZ_CHECK(all_finite(f.coefficients.data(), f.coefficients.size()));
  vell_sofa_binaural* h = vell_sofa_binaural_create();
  FUZZ_CHECK(h != nullptr);
  const std::int32_t rc = vell_sofa_binaural_configure_field(
      h, f.coefficients.data(), f.delays.data(), f.limits, f.band_frequencies.data(),
      f.reference_distance);
  if (rc != 0) std::fprintf(stderr, "fitted field refused: %s\n", vell_sofa_binaural_last_error(h));
  FUZZ_CHECK(rc == 0);
  vell_sofa_binaural_destroy(h);
}

}  // namespace

// libFuzzer's fork mode gives its k-th job k seconds, growing to 300. A job
// of this target first spends about 20 s on the renderer's phase-loss table
// and on replaying its seed inputs (each a full fit), so the short early
// jobs of a long run do little else: in a run of an hour or more, every job
// gets the 300 s here. The parent looks at the clock only between jobs, so
// such a run ends at most a job late, as with libFuzzer's own 300-s jobs.
// Short runs (the test suite's 30 s) keep libFuzzer's schedule.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr std::string_view kTime = "-max_total_time=", kStopFile = "-stop_file=";
  bool job = false;
  long run = -1;  // the first time flag is the run's, the last the job's
  for (int i = 1; i < *argc; ++i) {
    const std::string_view a((*argv)[i]);
    job = job || a.starts_with(kStopFile);
    if (run < 0 && a.starts_with(kTime)) run = std::atol(a.data() + kTime.size());
  }
  if (!job || run < 3600) return 0;
  static char job_time[] = "-max_total_time=300";
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with(kTime)) (*argv)[i] = job_time;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = write_scratch("in.sofa", data, size);
  input = {data, size, path};
  host::HrirSet set;
  std::string error;
  stdio_calls = 0;
  end_of_file_reads = 0;
  bool read = false;
  try {
    read = host::read_sofa(path, 48000.0, &set, &error);
  } catch (const EndlessRead&) {
    input.data = nullptr;
    return 0;
  }
  stdio_calls = 0;
  input.data = nullptr;
  if (!read) {
    note_refusal(error);
    FUZZ_CHECK(!error.empty() && error.find(path) != std::string::npos);
    FUZZ_CHECK(one_line_message(error));
    return 0;
  }
  check_set(set);
  FUZZ_CHECK(set.sample_rate == 48000.0);
  host::FitOptions options;
  options.holdout = size % 3 == 0 ? 0.2 : 0.0;
  static std::unordered_set<std::size_t> fitted;
  if (!fitted.insert(set_key(set, options.holdout)).second) return 0;
  host::Field field;
  host::FitReport report;
  if (host::fit_field(set, options, &field, &report, &error)) {
    check_field(field);
  } else {
    note_refusal(error);
    FUZZ_CHECK(one_line_message(error));
  }
  return 0;
}
