// vellmix encode then decode: the objects come back, aligned, at the SNR the
// decoder's filter bank allows when they are linearly independent in the
// 5.1 downmix; bad side information and cores are refused naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "vellmix_host/side_info.h"

namespace {

using namespace cli_test;

const std::vector<std::pair<double, double>> kOctaves = {
    {100, 200},   {200, 400},   {400, 800},    {800, 1600},  {1600, 3200},
    {3200, 6400}, {6400, 12800}, {12800, 20000}};

class Codec : public ::testing::Test {
 protected:
  static constexpr std::size_t kFrames = 48000 * 3 + 123;
  void SetUp() override {
    // Four objects on independent directions of the 5.1 downmix: the left,
    // right and right-surround speakers, and one between left and centre.
    for (int o = 0; o < 4; ++o) {
      objects_.push_back(noise(kFrames, 10 + static_cast<unsigned>(o)));
      write_sound(s_ / ("o" + std::to_string(o) + ".wav"), {objects_.back()});
    }
    s_.text("scene.json", R"({"objects": [
      {"name": "left", "file": "o0.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]},
      {"name": "left centre", "file": "o1.wav", "keyframes": [{"time": 0, "position": {"x": 0.25, "y": 0}}]},
      {"name": "right", "file": "o2.wav", "keyframes": [{"time": 0, "position": {"x": 1, "y": 0}}]},
      {"name": "right surround", "file": "o3.wav", "keyframes": [{"time": 0, "position": {"x": 1, "y": 1}}]}]})");
  }
  Scratch s_;
  std::vector<std::vector<float>> objects_;
};

TEST_F(Codec, RoundTripReturnsTheObjects) {
  Result r = run({"encode", (s_ / "scene.json").string(), "-o", (s_ / "core.wav").string(),
                  "--side-info", (s_ / "side.jsonl").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // One summary line for both files.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.out.find("side.jsonl: 4 objects"), std::string::npos) << r.out;
  vell::host::AudioInfo ci;
  const Planes core = read_sound(s_ / "core.wav", &ci);
  EXPECT_EQ(ci.channels, 6);
  EXPECT_EQ(ci.channel_mask, vell::host::layout_channel_mask(0xF));
  ASSERT_EQ(core[0].size(), kFrames);

  vell::host::SideInfo info;
  std::string error;
  ASSERT_TRUE(vell::host::parse_side_info(read_text(s_ / "side.jsonl"), &info, &error)) << error;
  EXPECT_EQ(info.header.length, kFrames);
  EXPECT_EQ(info.frames.size(), vell::host::side_info_frames_for(kFrames));
  EXPECT_EQ(info.header.objects,
            (std::vector<std::string>{"left", "left centre", "right", "right surround"}));

  r = run({"decode", (s_ / "core.wav").string(), (s_ / "side.jsonl").string(), "-o",
           (s_ / "objects.wav").string(), "--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Planes got = read_sound(s_ / "objects.wav");
  ASSERT_EQ(got.size(), 4u);

  // The same core labelled as 5.1 with the back pair (mask 0x3F) decodes alike.
  std::string bytes = read_text(s_ / "core.wav");
  const std::string side_mask("\x0f\x06\x00\x00", 4), back_mask("\x3f\x00\x00\x00", 4);
  const auto fmt = bytes.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  ASSERT_EQ(bytes.substr(fmt + 8 + 20, 4), side_mask);  // dwChannelMask of the extensible format
  bytes.replace(fmt + 8 + 20, 4, back_mask);
  s_.text("back.wav", bytes);
  EXPECT_EQ(vell::host::probe_audio((s_ / "back.wav").string()).channel_mask, 0x3Fu);
  r = run({"decode", (s_ / "back.wav").string(), (s_ / "side.jsonl").string(), "-o",
           (s_ / "back_objects.wav").string(), "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_sound(s_ / "back_objects.wav"), got);
  ASSERT_EQ(got[0].size(), kFrames);
  // What the decoder's round trip allows, per octave from 100 Hz: the
  // front objects about 78 dB throughout (its filter bank's aliasing); the
  // surround object less below 800 Hz, where band 0 goes through the
  // decoder's DC filter instead of the plain -90 degree turn (52, 62, 72 dB).
  const std::vector<double> front(kOctaves.size(), 75.0);
  const std::vector<double> surround = {50, 60, 70, 75, 75, 75, 75, 75};
  // The first and last 0.1 s hold the fades in and out of the fit.
  for (std::size_t o = 0; o < 4; ++o) {
    const std::vector<double> snr = band_snr_db(objects_[o], got[o], kOctaves, 4800, kFrames - 4800);
    const std::vector<double>& floor = o == 3 ? surround : front;
    for (std::size_t b = 0; b < kOctaves.size(); ++b)
      EXPECT_GT(snr[b], floor[b]) << "object " << o << ", " << kOctaves[b].first << " .. "
                              << kOctaves[b].second << " Hz";
  }
}

// Decoding the same input with one or several threads gives the same file.
TEST_F(Codec, ThreadsDoNotChangeTheResult) {
  ASSERT_EQ(run({"encode", (s_ / "scene.json").string(), "-o", (s_ / "core.wav").string(),
                 "--side-info", (s_ / "side.jsonl").string(), "--quiet"})
                .status,
            0);
  ASSERT_EQ(run({"decode", (s_ / "core.wav").string(), (s_ / "side.jsonl").string(), "-o",
                 (s_ / "a.wav").string(), "--quiet"})
                .status,
            0);
  ASSERT_EQ(run({"decode", (s_ / "core.wav").string(), (s_ / "side.jsonl").string(), "-o",
                 (s_ / "b.wav").string(), "--quiet", "--threads", "4"})
                .status,
            0);
  EXPECT_EQ(read_sound(s_ / "a.wav"), read_sound(s_ / "b.wav"));
}

// Broken side information or a core that does not fit: status 1, one line
// naming the file (and the line of the fault), no output.
TEST_F(Codec, BadSideInformationAndCore) {
  ASSERT_EQ(run({"encode", (s_ / "scene.json").string(), "-o", (s_ / "core.wav").string(),
                 "--side-info", (s_ / "side.jsonl").string(), "--quiet"})
                .status,
            0);
  const std::string good = read_text(s_ / "side.jsonl");
  const std::size_t first_nl = good.find('\n');
  const std::string header = good.substr(0, first_nl), body = good.substr(first_nl + 1);
  const std::string frame1 = body.substr(0, body.find('\n'));
  auto replace = [](std::string s, const std::string& a, const std::string& b) {
    const auto at = s.find(a);
    if (at != std::string::npos) s.replace(at, a.size(), b);
    return s;
  };
  write_sound(s_ / "stereo.wav", {noise(1000, 1), noise(1000, 2)});
  struct Case {
    std::string side;  // text of the side-information file
    std::string core;  // core file name
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "core.wav", "side.jsonl: empty"},
      {"not json\n", "core.wav", "side.jsonl: line 1: not valid JSON"},
      {replace(good, "\"version\":1", "\"version\":7"), "core.wav", "line 1: version"},
      {replace(good, "\"frames\":", "\"extra\":1,\"frames\":"), "core.wav", "line 1: extra: unknown key"},
      {replace(good, "\"length\":", "\"length\":1,\"x\":"), "core.wav", "line 1: x: unknown key"},
      {header + "\n" + replace(body, "\"bands\":23", "\"bands\":4"), "core.wav",
       "line 2: objects[0].bands: must be 1, 3, 5, 7, 9, 12, 15 or 23"},
      {header + "\n" + replace(body, "\"points\":1", "\"points\":3"), "core.wav",
       "line 2: objects[0].points: must be between 1 and 2"},
      {header + "\n" + replace(body, "\"slope\":1", "\"slope\":true"), "core.wav",
       "line 2: objects[0].slope: must be a whole number"},
      {header + "\n" + replace(body, "[[[", "[[[\"a\","), "core.wav", "line 2: objects[0].matrix"},
      {header + "\n" + replace(body, "]]]", ",1]]]"), "core.wav", "line 2: objects[0].matrix[0][4]"},
      {header + "\n" + frame1 + "\n", "core.wav", "side.jsonl: ends after 1 of"},
      {good + frame1 + "\n", "core.wav", "more frames than the header's frames"},
      {header + "\n" + std::string(vell::host::kSideInfoMaxLine + 1, ' ') + "\n", "core.wav",
       "side.jsonl: line 2: longer than 1048576 bytes"},
      {replace(good, "\"length\":" + std::to_string(kFrames), "\"length\":1000"), "core.wav",
       "side.jsonl: length 1000 does not match"},
      {good, "stereo.wav", "stereo.wav: has 2 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    s_.text("side.jsonl", c.side);
    std::error_code ec;
    fs::remove(s_ / "objects.wav", ec);
    const Result r = run({"decode", (s_ / c.core).string(), (s_ / "side.jsonl").string(), "-o",
                          (s_ / "objects.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(s_ / "objects.wav"));
  }
  for (const std::string& f : s_.files()) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

}  // namespace
