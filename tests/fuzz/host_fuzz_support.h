// Shared pieces of the host parser fuzzers: the readers take file names, so
// each input goes to a scratch file of this process first (in memory where
// the system has /dev/shm).
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"

namespace vell_fuzz {

// A folder of this process, created on first use and kept for the run.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    std::filesystem::path d = base / ("vellmix-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::error_code e; std::filesystem::remove_all(scratch_dir(), e); });
    return d;
  }();
  return dir;
}

// Writes the bytes to scratch_dir()/name and returns its path.
inline std::string write_scratch(const std::string& name, const std::uint8_t* data,
                                 std::size_t size) {
  const std::string path = (scratch_dir() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  FUZZ_CHECK(out.good());
  return path;
}

// An error message as the tools print it: not empty, one line, and no
// control character from the input that could move a terminal's cursor.
inline bool one_line_message(const std::string& error) {
  if (error.empty()) return false;
  for (char c : error)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// With VELL_FUZZ_VERBOSE set, prints why an input was refused (for looking
// at a corpus by hand).
inline void note_refusal(const std::string& error) {
  static const bool verbose = std::getenv("VELL_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "refused: %s\n", error.c_str());
}

}  // namespace vell_fuzz
