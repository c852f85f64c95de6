// Inputs the fuzzers found, kept as plain cases: each must end in a clean
// error, never in an exception out of the reader.
#include <gtest/gtest.h>

#include <string>

#include "vellmix_host/scene.h"
#include "vellmix_host/side_info.h"

namespace host = vell::host;

// The JSON parser throws more than syntax errors: a number that does not
// fit a double is an out-of-range fault of the text.
TEST(FuzzFindings, SceneNumbersBeyondDoubleAreCleanErrors) {
  const char* cases[] = {
      R"({"objects": [{"file": "a.wav", "channel": 2e308, "keyframes": []}]})",
      R"({"objects": [], "lfe": {"file": "a.wav", "gain": -1e400}})",
      R"({"version": 1e309, "objects": []})",
  };
  for (const char* text : cases) {
    host::Scene scene;
    std::string error;
    bool ok = true;
    EXPECT_NO_THROW(ok = host::parse_scene(text, ".", &scene, &error)) << text;
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(error.rfind("not valid JSON", 0), 0u) << error;
  }
}

// Keys, names and file names come from the file; a control character in
// one (a JSON escape such as \n) must not break the one-line error.
TEST(FuzzFindings, ErrorsStayOnOneLine) {
  const std::string header =
      R"({"format":"vellmix side information","version":1,"sample_rate":48000,)"
      R"("frame_length":1536,"l\ngth":1000,"frames":2,"objects":["a"],"dc_filter":true})";
  host::SideInfoHeader h;
  std::string error;
  EXPECT_FALSE(host::parse_side_info_header(header, &h, &error));
  EXPECT_NE(error.find("unknown key"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;

  const char* scenes[] = {
      R"({"objects": [], "x\ny": 1})",
      R"({"objects": [{"file": "no\nsuch.wav", "keyframes": []}]})",
      R"({"objects": [{"\u0007": 1, "file": "a.wav", "keyframes": []}]})",
  };
  for (const char* text : scenes) {
    host::Scene scene;
    error.clear();
    EXPECT_FALSE(host::parse_scene(text, ".", &scene, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find_first_of("\n\a"), std::string::npos) << error;
  }
}
