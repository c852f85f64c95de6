// Shared behaviour of every vellmix command: errors and exit codes, output
// written beside its target and renamed into place only when complete, and a
// progress line on a terminal.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace vell::cli {

inline constexpr int kExitInput = 1;  // bad input file or data
inline constexpr int kExitUsage = 2;  // bad command line
// SOFA files are read in a child process stopped after this long: libmysofa
// can loop for hours on a malformed file; KEMAR reads in a few seconds.
inline constexpr double kSofaReadSeconds = 120.0;

// Thrown by a command for bad input; main prints "vellmix: WHAT" and exits 1.
// Name the file first: "scene.json: objects[3].gain: must be finite".
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown for a bad command line that CLI11 cannot see (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file or folder being written: a hidden temporary beside `target`, removed
// on destruction (or on Ctrl-C) unless commit() renamed it into place.
class PendingOutput {
 public:
  enum class Kind { kFile, kFolder };
  PendingOutput(const std::filesystem::path& target, Kind kind);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::filesystem::path& path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }
  // Renames the temporary over the target (a folder target is replaced
  // whole). Throws InputError when the rename fails.
  void commit();

 private:
  std::filesystem::path target_, temp_;
  Kind kind_;
  bool committed_ = false;
};

// Progress on stderr while stderr is a terminal and not quiet: percent, speed
// as a multiple of real time, time left. `total_seconds` of audio to process.
class Progress {
 public:
  Progress(double total_seconds, bool quiet);
  ~Progress();
  void update(double done_seconds);
  void finish();

 private:
  double total_;
  bool enabled_;
  bool done_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// True once SIGINT or SIGTERM arrived; long loops poll it and stop.
bool interrupted();
// Throws InputError("interrupted") when interrupted() is true.
void check_interrupted();

// Installs the SIGINT / SIGTERM handlers; called once by main.
void install_signal_handlers();

// The program version, "MAJOR.MINOR.PATCH".
const char* version();

// Each command adds itself to the program.
void add_kernelset(CLI::App& app);
void add_sofa2field(CLI::App& app);
void add_layouts(CLI::App& app);
void add_render(CLI::App& app);
void add_encode(CLI::App& app);
void add_decode(CLI::App& app);

}  // namespace vell::cli
