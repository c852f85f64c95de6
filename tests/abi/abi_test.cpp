// Checks the shipped shared library: soname, exported symbols, build info.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "vellmix_core.h"

// Defined in a C source file, so linking this test proves that the public header compiles as C and
// that its functions link from there.
extern "C" int vell_header_c_check(void);

namespace {

// Returns what the command wrote to standard output. A command that cannot be started gives an
// empty string, and the exit status is not reported, so callers have to judge the text itself.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(Abi, VersionAndBuildInfoAreStable) {
  EXPECT_EQ(vell_abi_version(), 1);
  EXPECT_EQ(vell_abi_version(), VELL_VERSION_MAJOR);
  EXPECT_EQ(vell_header_c_check(), 1);
  const char* a = vell_build_info();
  // Compares the pointers, not the text: both calls must return the same string.
  EXPECT_EQ(a, vell_build_info());
  EXPECT_STREQ(a, "vellmix-core abi=1 compiler=GCC fft=fixed64 speaker=double binaural=double");
}

TEST(Abi, SonameIsVersionOne) {
  EXPECT_STREQ(VELL_LIBRARY_SONAME, "libvellmix_core.so.1");
  // The macro check above covers only what the build was told; this one reads the name recorded in
  // the library file. The quotes keep a path with spaces in one piece.
  std::string dyn = run(std::string("readelf -d '") + VELL_LIBRARY_FILE + "'");
  EXPECT_NE(dyn.find("Library soname: [libvellmix_core.so.1]"), std::string::npos) << dyn;
}

TEST(Abi, OnlyVellFunctionsAreExported) {
  std::string syms =
      run(std::string("nm -D --defined-only '") + VELL_LIBRARY_FILE + "' | awk '{print $3}'");
  // An empty listing would pass the prefix loop without checking anything, so stop here.
  ASSERT_FALSE(syms.empty());
  std::set<std::string> exported;
  size_t pos = 0;
  while (pos < syms.size()) {
    size_t end = syms.find('\n', pos);
    // The last line may lack a newline; pos then becomes size + 1 and ends the loop.
    if (end == std::string::npos) end = syms.size();
    std::string s = syms.substr(pos, end - pos);
    pos = end + 1;
    if (!s.empty()) exported.insert(s);
  }
  for (const std::string& s : exported) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("vell_", 0), 0u) << "unexpected export: " << s;
  }
  // The list works one way: a missing name fails, while a new export with the right prefix passes
  // without being listed here.
  const char* required[] = {
      "vell_abi_version", "vell_build_info",
      "vell_renderer_create", "vell_renderer_destroy", "vell_renderer_reset",
      "vell_renderer_set_dc_filter", "vell_renderer_set_threads", "vell_renderer_thread_count",
      "vell_renderer_last_error", "vell_renderer_process",
      "vell_speaker_layout_channel_count", "vell_speaker_renderer_create",
      "vell_speaker_renderer_destroy", "vell_speaker_renderer_reset",
      "vell_speaker_renderer_last_error", "vell_speaker_renderer_process",
      "vell_binaural_renderer_create", "vell_binaural_renderer_destroy",
      "vell_binaural_renderer_reset", "vell_binaural_renderer_last_error",
      "vell_binaural_renderer_configure_kernels", "vell_binaural_renderer_configure_room",
      "vell_binaural_renderer_process",
      "vell_sofa_binaural_create", "vell_sofa_binaural_destroy", "vell_sofa_binaural_reset",
      "vell_sofa_binaural_last_error", "vell_sofa_binaural_configure_kernels",
      "vell_sofa_binaural_configure_field", "vell_sofa_binaural_configure_room",
      "vell_sofa_binaural_set_source", "vell_sofa_binaural_process", "vell_sofa_binaural_finish",
  };
  for (const char* r : required) EXPECT_EQ(exported.count(r), 1u) << "missing export: " << r;
}

}  // namespace
