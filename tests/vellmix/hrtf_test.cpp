// vellmix render --hrtf FILE.sofa: the file is fitted to a field once and
// cached under the user's cache folder by its checksum; later runs, and the
// other headphone target, use the cache and render the same head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "sofa_writer.h"

namespace {

using namespace cli_test;

TEST(Hrtf, FittedOnceThenCached) {
  Scratch s;
  std::string error;
  const sofa_test::SphereData set = sofa_test::make_sphere_set(sofa_test::SphereSet{});
  ASSERT_TRUE(sofa_test::write_sofa((s / "head.sofa").string(), set.file, &error)) << error;
  write_sound(s / "src.wav", {noise(48000, 4)});
  s.text("scene.json", R"({"objects": [{"file": "src.wav", "keyframes": [
      {"time": 0, "direction": {"azimuth": 90, "elevation": 0, "distance": 1}}]}]})");
  const RunOptions env = with_env({"XDG_CACHE_HOME=" + (s / "cache").string()});
  auto render = [&](const std::string& target, const std::string& out) {
    return run({"render", (s / "scene.json").string(), "-o", (s / out).string(), "--target",
                target, "--room", target == "sofa" ? "none" : "default", "--hrtf",
                (s / "head.sofa").string()},
               env);
  };

  Result r = render("sofa", "first.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("fitting a field"), std::string::npos) << r.err;
  const fs::path fields = s / "cache" / "vellmix" / "fields";
  ASSERT_TRUE(fs::is_directory(fields));
  std::vector<std::string> cached;
  for (const auto& e : fs::directory_iterator(fields)) cached.push_back(e.path().filename().string());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].size(), 64u) << cached[0];  // SHA-256 in hex, no temporary left

  r = render("sofa", "second.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Planes first = read_sound(s / "first.wav"), second = read_sound(s / "second.wav");
  EXPECT_EQ(first, second);

  r = render("binaural", "binaural.wav");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The fitted head is the sphere of the file: the left ear leads by its
  // time difference, 0.0875 / 343 * (1 + pi / 2) s.
  const double itd = 48000.0 * 0.0875 / 343.0 * (1.0 + 3.14159265358979 / 2.0);
  EXPECT_NEAR(best_lag(first[0], first[1], 60, 6000, 42000), itd, 3.0);
  const Planes b = read_sound(s / "binaural.wav");
  EXPECT_NEAR(best_lag(b[0], b[1], 60, 6000, 42000), itd, 6.0);
}

}  // namespace
