// Running the vellmix program in tests: a scratch folder, sound files in and
// out, and the command's status, output and peak memory.
#pragma once
#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vellmix_host/audio.h"

namespace cli_test {

namespace fs = std::filesystem;
using Planes = std::vector<std::vector<float>>;

struct Result {
  int status = -1;          // exit status; 128 + signal when killed
  std::string out, err;     // stdout, stderr (both in `out` on a terminal)
  long max_rss_kb = 0;
};

struct RunOptions {
  bool terminal = false;    // stdout and stderr on a pseudo-terminal
  int interrupt_after_ms = -1;  // SIGINT this long after the start
  std::vector<std::string> env;  // "NAME=VALUE" set for the command
  long file_size_limit = -1;     // bytes a file may grow to (a full disk)
};

inline RunOptions on_terminal() {
  RunOptions o;
  o.terminal = true;
  return o;
}
inline RunOptions interrupt_after(int ms) {
  RunOptions o;
  o.interrupt_after_ms = ms;
  return o;
}
inline RunOptions with_env(std::vector<std::string> env) {
  RunOptions o;
  o.env = std::move(env);
  return o;
}

// Runs the vellmix binary with `args` (without the program name).
Result run(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh folder, removed with everything in it at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  const fs::path& dir() const { return dir_; }
  // Writes text to a file in the folder; returns its path.
  fs::path text(const std::string& name, const std::string& content) const;
  // Names of the files in the folder (temporaries included).
  std::vector<std::string> files() const;

 private:
  fs::path dir_;
};

std::string read_text(const fs::path& path);

void write_sound(const fs::path& path, const Planes& planes, double rate = 48000.0,
                 vell::host::SampleFormat format = vell::host::SampleFormat::kFloat32);
// With a layout bitfield the channels come in the layout's order.
Planes read_sound(const fs::path& path, vell::host::AudioInfo* info = nullptr,
                  std::uint32_t layout = 0);

// Deterministic white noise, uniform in [-level, level].
std::vector<float> noise(std::size_t frames, std::uint32_t seed, float level = 0.25f);
std::vector<float> sine(std::size_t frames, double hz, double rate = 48000.0, float level = 0.5f);

double energy(const std::vector<float>& x, std::size_t begin, std::size_t end);
double rms_db(const std::vector<float>& x, std::size_t begin, std::size_t end);
// The lag (in frames, within +-max_lag) by which `b` trails `a`, from their
// cross-correlation.
int best_lag(const std::vector<float>& a, const std::vector<float>& b, int max_lag,
             std::size_t begin, std::size_t end);
// In-place radix-2 transform; size a power of two.
void fft(std::vector<std::complex<double>>& x);
// Signal-to-error ratio in dB of `got` against `want` per band [lo, hi) Hz,
// from Hann-windowed 4096-frame spectra over [begin, end).
std::vector<double> band_snr_db(const std::vector<float>& want, const std::vector<float>& got,
                                const std::vector<std::pair<double, double>>& bands,
                                std::size_t begin, std::size_t end);
// Energy above `hz` in [begin, end), in dB.
double energy_above_db(const std::vector<float>& x, double hz, std::size_t begin, std::size_t end);

}  // namespace cli_test
