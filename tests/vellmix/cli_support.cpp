/*
 * Runs the vellmix binary in a child process and supplies the signals, files and measurements its
 * tests need. run() forks, exec_child() sets up limits and environment and starts the program, and
 * the parent gathers output, exit status and peak memory. Sound passes through the vell::host
 * writer and reader as planes, one sample vector per channel. The measurements take a frame range
 * [begin, end); the spectral ones share spectra(), and they turn bins into Hz at a fixed 48000 Hz
 * rate, so their frequencies hold for signals at that rate.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cli_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string slurp_fd(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EOF, or EIO once the terminal's other side has closed
  }
  return s;
}

// Runs in the forked child and does not return: execv replaces the process, or _exit(127) ends it
// without running the exit handlers or flushing the stdio buffers copied from the test process. A
// status of 127 from run() can therefore mean that the binary did not start.
[[noreturn]] void exec_child(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, long file_size_limit) {
  if (file_size_limit >= 0) {
    // Writes past the limit then fail with EFBIG, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit and the ignored signal both survive execv, and being set in the child they leave
    // the test process alone. Without a terminal, stdout and stderr are regular files too, so the
    // limit also bounds them.
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(file_size_limit);
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Splits at the first '=', so "A=b=c" sets A to "b=c".
  for (const std::string& e : env) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  std::vector<char*> argv;
  std::string prog = VELLMIX_BINARY;
  argv.push_back(prog.data());
  // execv takes non-const pointers, so the arguments are copied; argv points into prog and copy,
  // which have to stay alive and unchanged until the call.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(prog.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

Result run(const std::vector<std::string>& args, const RunOptions& options) {
  Result r;
  pid_t pid;
  int master = -1;
  // Writable arrays, because mkstemp puts the chosen name in place of the X's; the same names
  // serve later for reading and unlinking.
  char out_name[] = "/tmp/vellmix-test-out-XXXXXX";
  char err_name[] = "/tmp/vellmix-test-err-XXXXXX";
  int out_fd = -1, err_fd = -1;
  if (options.terminal) {
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) exec_child(args, options.env, options.file_size_limit);
  } else {
    // Files take any amount of output without a reader, so the parent can simply wait for the
    // child; a full pipe would block it.
    out_fd = ::mkstemp(out_name);
    err_fd = ::mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      // The command sees end of file at once if it reads its standard input.
      const int null_in = ::open("/dev/null", O_RDONLY);
      ::dup2(null_in, 0);
      exec_child(args, options.env, options.file_size_limit);
    }
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  std::thread killer;
  if (options.interrupt_after_ms >= 0) {
    killer = std::thread([pid, ms = options.interrupt_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::kill(pid, SIGINT);
    });
  }
  // Drained before waiting: a terminal's buffer is finite, and a child blocked on writing to it
  // would not exit.
  if (options.terminal) r.out = slurp_fd(master);
  int status = 0;
  struct rusage use {};
  // wait4 rather than waitpid, as it also returns the resource usage of this one child, including
  // its peak resident size.
  while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  // Destroying a joinable thread would terminate the test process. The join also means that run()
  // lasts at least interrupt_after_ms, even if the command ends sooner.
  if (killer.joinable()) killer.join();
  // A command that dies of SIGINT (2) gives 130, while one that catches it and exits gives its own
  // status.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.max_rss_kb = use.ru_maxrss;
  if (options.terminal) {
    ::close(master);
  } else {
    // Opened afresh by name, so reading starts at the beginning whatever offset the child left on
    // the shared descriptor.
    r.out = read_text(out_name);
    r.err = read_text(err_name);
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_name);
    ::unlink(err_name);
  }
  return r;
}

Scratch::Scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                     "/vellmix-cli-XXXXXX";
  // Creates the folder and writes its final name into tmpl, so dir_ is taken from tmpl afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

Scratch::~Scratch() {
  // With an error code, remove_all reports file system errors there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path Scratch::text(const std::string& name, const std::string& content) const {
  const fs::path p = dir_ / name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::vector<std::string> Scratch::files() const {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting makes the result comparable.
  std::sort(v.begin(), v.end());
  return v;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Needs at least one plane; the frame count comes from planes[0], so the other planes must be at
// least as long.
void write_sound(const fs::path& path, const Planes& planes, double rate,
                 vell::host::SampleFormat format) {
  vell::host::WriteOptions o;
  o.channels = static_cast<int>(planes.size());
  o.sample_rate = rate;
  o.type = vell::host::file_type_for_path(path.string());
  o.format = format;
  vell::host::AudioWriter w(path.string(), o);
  std::vector<const float*> p;
  for (const auto& c : planes) p.push_back(c.data());
  w.write(p.data(), planes[0].size());
  w.close();
}

// Reads blocks of up to 8192 frames until a read returns 0, appending just the n frames delivered,
// since the last block may be short.
Planes read_sound(const fs::path& path, vell::host::AudioInfo* info, std::uint32_t layout) {
  vell::host::AudioReader r(path.string(), layout);
  if (info != nullptr) *info = r.info();
  Planes p(static_cast<std::size_t>(r.info().channels));
  std::vector<std::vector<float>> block(p.size(), std::vector<float>(8192));
  std::vector<float*> bp;
  for (auto& b : block) bp.push_back(b.data());
  for (;;) {
    const std::size_t n = r.read(bp.data(), 8192);
    if (n == 0) break;
    for (std::size_t c = 0; c < p.size(); ++c)
      p[c].insert(p[c].end(), block[c].begin(), block[c].begin() + static_cast<std::ptrdiff_t>(n));
  }
  return p;
}

std::vector<float> noise(std::size_t frames, std::uint32_t seed, float level) {
  std::vector<float> x(frames);
  std::uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (float& v : x) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Dropping 11 of 64 bits leaves 53, as many as a double holds exactly, and the divisor is
    // 2^53. For u = 0.75 and level 0.25 the sample is 0.5 * 0.25 = 0.125.
    const double u = static_cast<double>(s >> 11) / 9007199254740992.0;  // [0, 1)
    v = static_cast<float>((2.0 * u - 1.0) * level);
  }
  return x;
}

std::vector<float> sine(std::size_t frames, double hz, double rate, float level) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i)
    x[i] = static_cast<float>(level * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate));
  return x;
}

// Clamps end to the signal's length, and a begin past it gives 0.
double energy(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  double e = 0;
  for (std::size_t i = begin; i < std::min(end, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

double rms_db(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  const double e = energy(x, begin, end) / static_cast<double>(std::max<std::size_t>(1, end - begin));
  return 10.0 * std::log10(e + 1e-300);
}

// If b is a delayed by 3 frames, a[i] meets its copy at b[i + 3] and the result is 3. Positions
// outside b are skipped, but a is read unchecked, so end must not exceed a.size().
int best_lag(const std::vector<float>& a, const std::vector<float>& b, int max_lag,
             std::size_t begin, std::size_t end) {
  int best = 0;
  double best_c = -1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double c = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + lag;
      if (j < 0 || static_cast<std::size_t>(j) >= b.size()) continue;
      c += double(a[i]) * b[static_cast<std::size_t>(j)];
    }
    // The strict comparison keeps the lowest lag among equals, so two silent signals give
    // -max_lag.
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

void fft(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  // Reorders x by bit-reversed index, with j counting in reversed bits: for n = 8, i = 1, 2, 3
  // gives j = 4, 2, 6. Testing i < j swaps each pair once; a second swap would undo it.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Merges transforms of length len / 2 into length len, in place. The result is not scaled by n.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * kPi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1.0;
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = x[i + k], v = x[i + k + len / 2] * wk;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        wk *= w;
      }
    }
  }
}

namespace {

constexpr std::size_t kFft = 4096;

// Calls f(bin, |A|^2 accumulated...) over Hann-windowed frames, hop half a frame.
template <class F>
void spectra(const std::vector<float>& x, std::size_t begin, std::size_t end, F&& f) {
  std::vector<std::complex<double>> buf(kFft);
  // Takes whole frames only: a range of 10000 frames gives starts 0, 2048 and 4096, and one
  // shorter than 4096 gives no calls to f.
  for (std::size_t s = begin; s + kFft <= std::min(end, x.size()); s += kFft / 2) {
    for (std::size_t i = 0; i < kFft; ++i) {
      // Dividing by kFft rather than kFft - 1 makes windows half a frame apart add up to exactly
      // 1.
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / kFft);
      buf[i] = w * x[s + i];
    }
    fft(buf);
    // The input is real, so the bins above kFft / 2 mirror those below and are left out.
    for (std::size_t k = 0; k <= kFft / 2; ++k) f(k, std::norm(buf[k]));
  }
}

}  // namespace

std::vector<double> band_snr_db(const std::vector<float>& want, const std::vector<float>& got,
                                const std::vector<std::pair<double, double>>& bands,
                                std::size_t begin, std::size_t end) {
  std::vector<float> err(want.size());
  // Samples missing from got count as zero, so a short result shows up as error. err is as long as
  // want, which gives both spectra the same frames.
  for (std::size_t i = 0; i < want.size(); ++i) err[i] = (i < got.size() ? got[i] : 0.0f) - want[i];
  std::vector<double> s(bands.size(), 0.0), e(bands.size(), 0.0);
  auto add = [&](std::vector<double>& acc) {
    return [&acc, &bands](std::size_t k, double p) {
      // Bins lie 11.71875 Hz apart, so a band of [100, 200) takes bins 9 to 17. The half-open test
      // keeps adjoining bands from sharing a bin.
      const double hz = static_cast<double>(k) * 48000.0 / kFft;
      for (std::size_t b = 0; b < bands.size(); ++b)
        if (hz >= bands[b].first && hz < bands[b].second) acc[b] += p;
    };
  };
  spectra(want, begin, end, add(s));
  spectra(err, begin, end, add(e));
  std::vector<double> db(bands.size());
  // Window gain and frame count are the same in both sums and cancel. The addend avoids division
  // by zero when the match is exact.
  for (std::size_t b = 0; b < bands.size(); ++b) db[b] = 10.0 * std::log10(s[b] / (e[b] + 1e-300));
  return db;
}

// Sums over all frames without averaging, so the value grows with the range; compare ranges of
// equal length.
double energy_above_db(const std::vector<float>& x, double hz, std::size_t begin, std::size_t end) {
  double acc = 0;
  spectra(x, begin, end, [&](std::size_t k, double p) {
    if (static_cast<double>(k) * 48000.0 / kFft >= hz) acc += p;
  });
  return 10.0 * std::log10(acc + 1e-300);
}

}  // namespace cli_test
