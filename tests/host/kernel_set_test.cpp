// The builder's tables on their own and the raw-file writer.
#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "engine_fixture.h"

namespace {

using kernels_test::builder_set;
using vell::host::KernelSet;

// Checks the kernel tables without running a renderer, by folding the hybrid matrix back, refusing
// a null target, writing the set to disk and reading it back, and comparing the prototype filter
// with its text file. The tests share the set returned by builder_set() through const references,
// so the one that needs a damaged set works on a copy. read_raw turns each written file back into
// typed values, which lets the writer be judged by exact equality with the tables in memory.
TEST(KernelSetBuilder, HybridSubFiltersOfEachBandSumToSixSlotDelay) {
  // Folding the hybrid bands of one filter-bank band back by plain addition
  // must give that band delayed by six slots, for its real and imaginary part
  // alike, and nothing of the other two bands.
  const auto& m = builder_set().hybrid_matrix;
  const int first[3] = {0, 8, 12}, count[3] = {8, 4, 4};
  for (int plane = 0; plane < 6; ++plane) {
    const std::complex<double> unit = plane % 2 == 0 ? 1.0 : std::complex<double>(0.0, 1.0);
    for (int group = 0; group < 3; ++group) {
      for (int t = 0; t < 13; ++t) {
        std::complex<double> sum = 0.0;
        for (int s = first[group]; s < first[group] + count[group]; ++s) {
          // The matrix runs plane, tap, sub-filter, with two doubles per complex value. Plane 1,
          // tap 6, sub-filter 8 gives (13 + 6) * 16 + 8 = 312, so its parts are doubles 624 and
          // 625.
          const std::size_t i = static_cast<std::size_t>((13 * plane + t) * 16 + s);
          sum += std::complex<double>(m[2 * i], m[2 * i + 1]);
        }
        // Planes pair up as the real and imaginary input of one band: planes 2 and 3 both halve to
        // 1 and belong to group 1.
        const bool own = plane / 2 == group;
        const std::complex<double> expected = own && t == 6 ? unit : 0.0;
        EXPECT_NEAR(std::abs(sum - expected), 0.0, 1e-15)
            << "plane " << plane << " group " << group << " tap " << t;
      }
    }
  }
}

TEST(KernelSetBuilder, NullTargetIsRefused) { EXPECT_FALSE(vell::host::build_kernel_set(nullptr)); }

template <typename T>
std::vector<T> read_raw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The division drops a trailing partial element, which the remainder check below then reports. A
  // file that cannot be opened gives an empty vector, so the caller's size comparison fails.
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  EXPECT_EQ(bytes.size() % sizeof(T), 0u) << path;
  return v;
}

TEST(KernelSetBuilder, WritesEveryTableAsRawLittleEndianFiles) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array rather than a
  // pointer to a literal.
  char dir_template[] = "/tmp/vellmix-kernelset-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const KernelSet& ks = builder_set();
  std::string error;
  ASSERT_TRUE(vell::host::write_kernel_set(ks, dir, &error)) << error;

  struct File {
    const char* name;
    const std::vector<double>* table;
    std::size_t count;
  };
  const File files[] = {{"analysis_window.f64", &ks.analysis_window, 640},
                        {"hybrid_matrix.f64", &ks.hybrid_matrix, 2496},
                        {"weights.f64", &ks.weights, ks.entry_count},
                        {"synthesis_matrix.f64", &ks.synthesis_matrix, 32768},
                        {"synthesis_window.f64", &ks.synthesis_window, 2560},
                        {"band_frequencies.f64", &ks.band_frequencies, 77}};
  for (const File& f : files) {
    const auto v = read_raw<double>(dir + "/" + f.name);
    EXPECT_EQ(v.size(), f.count) << f.name;
    EXPECT_EQ(v, *f.table) << f.name;
    std::remove((dir + "/" + f.name).c_str());
  }
  const auto entries = read_raw<int16_t>(dir + "/entries.i16");
  EXPECT_EQ(entries.size(), 4u * ks.entry_count);
  EXPECT_EQ(entries, ks.entries);
  std::remove((dir + "/entries.i16").c_str());
  rmdir(dir.c_str());

  // A directory that is not there: the failure names the file.
  error.clear();
  EXPECT_FALSE(vell::host::write_kernel_set(ks, dir + "/missing", &error));
  EXPECT_NE(error.find("analysis_window.f64"), std::string::npos) << error;

  // A set with a table of the wrong size is not written half.
  KernelSet broken = ks;
  broken.synthesis_window.pop_back();
  EXPECT_FALSE(vell::host::write_kernel_set(broken, "/tmp", &error));
  EXPECT_NE(error.find("synthesis_window.f64"), std::string::npos) << error;
}

}  // namespace

namespace {

TEST(KernelSetBuilder, CompiledPrototypeMatchesTheDataFile) {
  std::ifstream f(std::string(VELL_DATA_DIR) + "/qmf_prototype_640.txt");
  ASSERT_TRUE(f.good());
  const double* p = vell::host::qmf_prototype();
  int n = 0;
  for (double v; f >> v; ++n) {
    // Stops before p[n] is read past the table when the text file holds a 641st number; a file
    // that is too short is caught by the count after the loop.
    ASSERT_LT(n, 640);
    EXPECT_EQ(p[n], v) << n;
  }
  EXPECT_EQ(n, 640);
}

}  // namespace
