// Assembling a whole kernel set and writing it out as raw files.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "vellmix_host/kernel_set.h"

namespace vell::host {

// None of the tables is byte-swapped on the way out, so the build stops here on a big-endian
// machine.
static_assert(std::endian::native == std::endian::little,
              "the raw files are written in the machine's byte order");

// Fills a local set and moves it to *out only once it is complete, so a false return leaves *out
// as it was. Running out of memory is reported as false, not thrown.
bool build_kernel_set(KernelSet* out) {
  if (out == nullptr) return false;
  try {
    KernelSet ks;
    ks.analysis_window.resize(kAnalysisWindowSize);
    ks.hybrid_matrix.resize(kHybridMatrixSize);
    // The builders get bare pointers and no sizes, so each vector must have its full length before
    // they run. One entry takes four values in entries and one in weights.
    ks.entry_count = static_cast<uint32_t>(synthesis_entry_count());
    ks.entries.resize(4 * static_cast<std::size_t>(ks.entry_count));
    ks.weights.resize(ks.entry_count);
    ks.synthesis_matrix.resize(kSynthesisMatrixSize);
    ks.synthesis_window.resize(kSynthesisWindowSize);
    ks.band_frequencies.resize(kHybridBands);
    build_analysis_window(ks.analysis_window.data());
    build_hybrid_matrix(ks.hybrid_matrix.data());
    build_synthesis_list(ks.entries.data(), ks.weights.data());
    build_synthesis_matrix(ks.synthesis_matrix.data());
    build_synthesis_window(ks.synthesis_window.data());
    build_band_frequencies(ks.band_frequencies.data());
    *out = std::move(ks);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Turns a failed build into std::bad_alloc. When the initialiser throws, the static stays
// uninitialised and the next call builds again.
const KernelSet& default_kernel_set() {
  // A function-local static is initialised once, also with several threads.
  static const KernelSet set = [] {
    KernelSet ks;
    if (!build_kernel_set(&ks)) throw std::bad_alloc();
    return ks;
  }();
  return set;
}

namespace {

bool write_file(const std::string& dir, const char* name, const void* data, std::size_t bytes,
                std::string* error) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    if (error != nullptr) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // An empty table still creates its file; the test keeps a possibly null data pointer away from
  // fwrite.
  const bool wrote = bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
  // Buffered bytes may reach the disk only in fclose, so its result counts as part of the write.
  // It runs after a failed write too and so releases the handle.
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    if (error != nullptr) *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Checks the element count before the file is created, so a table that disagrees with entry_count
// or a fixed size leaves no file of its own.
template <typename T>
bool write_array(const std::string& dir, const char* name, const std::vector<T>& v,
                 std::size_t expected, std::string* error) {
  if (v.size() != expected) {
    if (error != nullptr) *error = std::string("kernel set table ") + name + " has the wrong size";
    return false;
  }
  return write_file(dir, name, v.data(), v.size() * sizeof(T), error);
}

}  // namespace

bool write_kernel_set(const KernelSet& set, const std::string& dir, std::string* error) {
  try {
    const std::size_t n = set.entry_count;
    // The chain stops at the first failure; files written before it stay in the folder.
    return write_array(dir, "analysis_window.f64", set.analysis_window, kAnalysisWindowSize,
                       error) &&
           write_array(dir, "hybrid_matrix.f64", set.hybrid_matrix, kHybridMatrixSize, error) &&
           write_array(dir, "entries.i16", set.entries, 4 * n, error) &&
           write_array(dir, "weights.f64", set.weights, n, error) &&
           write_array(dir, "synthesis_matrix.f64", set.synthesis_matrix, kSynthesisMatrixSize,
                       error) &&
           write_array(dir, "synthesis_window.f64", set.synthesis_window, kSynthesisWindowSize,
                       error) &&
           write_array(dir, "band_frequencies.f64", set.band_frequencies,
                       static_cast<std::size_t>(kHybridBands), error);
  } catch (const std::bad_alloc&) {
    // Composing a message could need memory again, so false with an empty error means that memory
    // ran out.
    if (error != nullptr) error->clear();
    return false;
  }
}

}  // namespace vell::host
