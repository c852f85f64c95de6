// vellmix render --hrtf FILE.sofa: the file is fitted to a field once and
// cached under the user's cache folder by its checksum and the fit's
// version and settings; later runs, and the other headphone target, use the
// cache and render the same head; an entry from another fit is not used.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "sofa_writer.h"
#include "vellmix_host/field.h"
#include "vellmix_host/sha256.h"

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

// A field cached for the same file by another fit (an older vellmix keyed
// entries by the file's checksum alone; an entry's key may name an earlier
// fit) is fitted again, not rendered. The planted fields have their ears
// swapped, so using one would put the source on the wrong side.
TEST(Hrtf, CacheEntryOfAnotherFitIsNotReused) {
  Scratch s;
  std::string error;
  const sofa_test::SphereData set = sofa_test::make_sphere_set(sofa_test::SphereSet{});
  ASSERT_TRUE(sofa_test::write_sofa((s / "head.sofa").string(), set.file, &error)) << error;
  write_sound(s / "src.wav", {noise(48000, 5)});
  s.text("scene.json", R"({"objects": [{"file": "src.wav", "keyframes": [
      {"time": 0, "direction": {"azimuth": 90, "elevation": 0, "distance": 1}}]}]})");
  const RunOptions env = with_env({"XDG_CACHE_HOME=" + (s / "cache").string()});
  auto render = [&] {
    return run({"render", (s / "scene.json").string(), "-o", (s / "out.wav").string(), "--target",
                "sofa", "--room", "none", "--hrtf", (s / "head.sofa").string()},
               env);
  };
  // Positive: the left ear leads, as it should for azimuth 90.
  auto lag = [&] {
    const Planes out = read_sound(s / "out.wav");
    return best_lag(out[0], out[1], 60, 6000, 42000);
  };
  Result r = render();
  ASSERT_EQ(r.status, 0) << r.err;
  const double itd = lag();
  ASSERT_GT(itd, 20.0);
  const fs::path fields = s / "cache" / "vellmix" / "fields";
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(fields)) entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  const fs::path entry = entries[0];

  vell::host::Field mirrored;
  ASSERT_TRUE(vell::host::load_field(entry.string(), &mirrored, &error)) << error;
  for (std::size_t c = 0; c < 36; ++c) {
    for (std::size_t k = 0; k < 77 * 2; ++k)
      std::swap(mirrored.coefficients[(2 * c) * 154 + k], mirrored.coefficients[(2 * c + 1) * 154 + k]);
    std::swap(mirrored.delays[2 * c], mirrored.delays[2 * c + 1]);
  }
  std::swap(mirrored.limits[0], mirrored.limits[2]);
  std::swap(mirrored.limits[1], mirrored.limits[3]);

  const std::string checksum = vell::host::sha256_file((s / "head.sofa").string());
  ASSERT_EQ(checksum.size(), 64u);
  struct Case {
    const char* what;
    fs::path dir;
    bool stale_key;
  };
  for (const Case& c : {Case{"entry named by the file's checksum alone", fields / checksum, false},
                        Case{"entry whose key names an earlier fit", entry, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fields);
    fs::create_directories(c.dir);
    ASSERT_TRUE(vell::host::save_field(mirrored, c.dir.string(), &error)) << error;
    if (c.stale_key) {
      std::ofstream key(c.dir / "cache_key");
      key << "source sha256 " << checksum << "\nformat_version 1\nfit_revision 0\n";
    }
    r = render();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("fitting a field"), std::string::npos) << r.err;
    EXPECT_NEAR(lag(), itd, 1.0);
    // The new fit is cached in its place and used from then on.
    ASSERT_TRUE(fs::is_directory(entry));
    r = render();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NEAR(lag(), itd, 1.0);
  }
}

}  // namespace
