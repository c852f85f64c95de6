// Inputs the fuzzers found, kept as plain cases: each must end in a clean
// error, never in an exception out of the reader.
#include <gtest/gtest.h>

#include <string>

#include "vellmix_host/scene.h"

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
