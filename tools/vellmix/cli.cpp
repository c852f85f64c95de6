/*
 * Turns SIGINT and SIGTERM into a flag that loops poll, keeps output under a temporary name until
 * it is complete, and draws a progress line on stderr. An interrupted command throws, and the
 * unwinding destroys its PendingOutput, which deletes the temporary. The order is construct, write
 * to path(), then commit(); without commit() the target is left untouched.
 */
#include "cli.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <random>
#include <system_error>

namespace vell::cli {
namespace {

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

std::string random_suffix() {
  std::random_device rd;
  char buf[17];
  // Two 32-bit values give 16 hex digits, which with the terminator fill buf exactly.
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

}  // namespace

bool interrupted() { return g_interrupted.load(); }

void check_interrupted() {
  if (interrupted()) throw InputError("interrupted");
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Reads and writes in progress (on any thread) resume rather than fail
  // with EINTR, so Ctrl-C is reported as an interruption, not an I/O fault.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

const char* version() { return VELL_VERSION_STRING; }

PendingOutput::PendingOutput(const std::filesystem::path& target, Kind kind)
    : target_(target), kind_(kind) {
  namespace fs = std::filesystem;
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (!fs::is_directory(parent, ec))
    throw InputError(parent.string() + ": no such folder (the output's folder must exist)");
  // Sits in the target's own folder so the final rename stays within one file system. For kFile
  // only the name is chosen here; the caller creates the file.
  temp_ = parent / ("." + target.filename().string() + ".tmp-" + random_suffix());
  if (kind == Kind::kFolder) {
    if (!fs::create_directory(temp_, ec))
      throw InputError(temp_.string() + ": cannot create: " + ec.message());
  }
}

PendingOutput::~PendingOutput() {
  // Also reached after a failed commit(), which leaves committed_ false. The error_code overload
  // keeps a cleanup failure from throwing out of the destructor.
  if (committed_) return;
  std::error_code ec;
  std::filesystem::remove_all(temp_, ec);
}

void PendingOutput::commit() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (kind_ == Kind::kFolder && fs::exists(target_, ec)) {
    // Swap the old folder aside first so a failed rename keeps it.
    const fs::path old = target_.parent_path() / ("." + target_.filename().string() + ".old-" +
                                                  random_suffix());
    fs::rename(target_, old, ec);
    if (ec) throw InputError(target_.string() + ": cannot replace: " + ec.message());
    fs::rename(temp_, target_, ec);
    if (ec) {
      // A separate code, so that ec still holds the reason the new folder could not be moved in.
      std::error_code ignored;
      fs::rename(old, target_, ignored);
      throw InputError(target_.string() + ": cannot write: " + ec.message());
    }
    // The new folder is already in place, so a failure to delete the old one is ignored.
    fs::remove_all(old, ec);
  } else {
    fs::rename(temp_, target_, ec);
    if (ec) throw InputError(target_.string() + ": cannot write: " + ec.message());
  }
  committed_ = true;
}

Progress::Progress(double total_seconds, bool quiet)
    : total_(total_seconds),
      enabled_(!quiet && isatty(STDERR_FILENO) != 0 && total_seconds > 0),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(double done_seconds) {
  if (!enabled_ || done_) return;
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most every 100 ms; last_ begins at start_, so very short jobs draw nothing.
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double fraction = done_seconds / total_;
  const double speed = elapsed > 0 ? done_seconds / elapsed : 0.0;
  const double left = speed > 0 ? (total_ - done_seconds) / speed : 0.0;
  const int width = 30;
  // Rounds to the nearest cell: 15 of 60 seconds gives 7.5 + 0.5, so 8 of 30. If that took 3 s,
  // speed is 5x and 9 s are left.
  const int filled = static_cast<int>(fraction * width + 0.5);
  std::fprintf(stderr, "\r[%-*.*s] %5.1f%%  %6.1fx  %4.0f s left ", width, filled,
               "##############################", 100.0 * fraction, speed, left);
  std::fflush(stderr);
}

void Progress::finish() {
  // done_ makes a second call harmless, as when the destructor follows an explicit finish().
  if (!enabled_ || done_) return;
  done_ = true;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace vell::cli
