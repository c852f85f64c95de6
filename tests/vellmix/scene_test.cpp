// The scene reader on text in memory: keyframe evaluation (ramps, moves cut
// short, the short way round), the one mapping between the cube and
// directions, and the side-information reader and writer.
#include <gtest/gtest.h>

#include <fstream>

#include <cmath>
#include <string>

#include "cli_support.h"
#include "vellmix_host/scene.h"
#include "vellmix_host/side_info.h"

namespace {

using namespace cli_test;
using vell::host::CubePosition;
using vell::host::Direction;

class SceneText : public ::testing::Test {
 protected:
  void SetUp() override { write_sound(s_ / "a.wav", {noise(4800, 1), noise(4800, 2)}); }
  vell::host::Scene parse(const std::string& text) {
    vell::host::Scene scene;
    std::string error;
    EXPECT_TRUE(vell::host::parse_scene(text, s_.dir(), &scene, &error)) << error;
    return scene;
  }
  Scratch s_;
};

TEST_F(SceneText, KeyframesMoveAsTheSpeakerEventsDo) {
  const auto scene = parse(R"({"objects": [{"file": "a.wav", "channel": 1, "gain": 0.5,
    "keyframes": [
      {"time": 0, "position": {"x": 0, "y": 0, "z": 0}, "gain": 1},
      {"time": 1, "position": {"x": 1, "y": 0}, "gain": 0, "ramp": 2},
      {"time": 2, "position": {"x": 1, "y": 1, "z": 1}, "ramp": 1, "region": 3, "elevation": false},
      {"time": 5, "ramp": 0}]}]})");
  ASSERT_EQ(scene.objects.size(), 1u);
  const auto& o = scene.objects[0];
  EXPECT_EQ(o.source.channel, 1);
  EXPECT_EQ(o.source.file_channels, 2);
  EXPECT_EQ(o.source.frames, 4800);
  EXPECT_EQ(o.name, "object 0");
  struct Expect {
    double t, x, y, z, gain;
    int region;
    bool elevation;
  };
  // Before its time the first keyframe holds; the move to keyframe 1 is cut
  // at 2 s half way (x 0.5, gain 0.5) and keyframe 2's move starts there.
  for (const Expect& e : {Expect{0.0, 0, 0, 0, 1, 0, true}, Expect{0.5, 0, 0, 0, 1, 0, true},
                          Expect{1.5, 0.25, 0, 0, 0.75, 0, true},
                          Expect{2.0, 0.5, 0, 0, 0.5, 3, false},
                          Expect{2.5, 0.75, 0.5, 0.5, 0.25, 3, false},
                          Expect{3.0, 1, 1, 1, 0, 3, false}, Expect{9.0, 1, 1, 1, 0, 3, false}}) {
    SCOPED_TRACE(e.t);
    const auto st = o.state_at(e.t);
    EXPECT_NEAR(st.position.x, e.x, 1e-12);
    EXPECT_NEAR(st.position.y, e.y, 1e-12);
    EXPECT_NEAR(st.position.z, e.z, 1e-12);
    EXPECT_NEAR(st.gain, 0.5 * e.gain, 1e-12);  // times the object's trim
    EXPECT_EQ(st.region, e.region);
    EXPECT_EQ(st.elevation, e.elevation);
  }
  EXPECT_TRUE(o.moving_at(1.0));
  EXPECT_TRUE(o.moving_at(2.9));
  EXPECT_FALSE(o.moving_at(3.0));
  EXPECT_FALSE(o.moving_at(0.5));
}

TEST_F(SceneText, DirectionsTurnTheShortWayRound) {
  const auto scene = parse(R"({"objects": [{"file": "a.wav", "keyframes": [
      {"time": 0, "direction": {"azimuth": 170, "elevation": 0, "distance": 1}},
      {"time": 0, "direction": {"azimuth": -170, "elevation": 40, "distance": 3}, "ramp": 1}]}]})");
  const auto& o = scene.objects[0];
  const auto mid = o.state_at(0.5);
  EXPECT_NEAR(std::fabs(mid.direction.azimuth), 180.0, 1e-9);
  EXPECT_NEAR(mid.direction.elevation, 20.0, 1e-9);
  EXPECT_NEAR(mid.direction.distance, 2.0, 1e-9);
  EXPECT_NEAR(o.state_at(0.25).direction.azimuth, 175.0, 1e-9);
  EXPECT_NEAR(o.state_at(0.75).direction.azimuth, -175.0, 1e-9);
}

// The mapping's fixed points, and the two directions inverting each other
// inside the upper half of the cube.
TEST(SceneMapping, CubeAndDirections) {
  struct Case {
    CubePosition p;
    double azimuth, elevation, distance;
  };
  for (const Case& c : {Case{{0.5, 0, 0}, 0, 0, 1}, Case{{0, 0.5, 0}, 90, 0, 1},
                        Case{{1, 0.5, 0}, -90, 0, 1}, Case{{0, 0, 0}, 45, 0, 1},
                        Case{{1, 1, 0}, -135, 0, 1}, Case{{0.5, 1, 0}, 180, 0, 1},
                        Case{{0.5, 0.5, 1}, 0, 90, 1}, Case{{0.5, 0.25, 0}, 0, 0, 0.5}}) {
    SCOPED_TRACE(std::to_string(c.p.x) + " " + std::to_string(c.p.y) + " " + std::to_string(c.p.z));
    const Direction d = vell::host::cube_to_direction(c.p);
    if (c.elevation < 90) {
      EXPECT_NEAR(std::fabs(std::remainder(d.azimuth - c.azimuth, 360.0)), 0, 1e-9);
    }
    EXPECT_NEAR(d.elevation, c.elevation, 1e-9);
    EXPECT_NEAR(d.distance, c.distance, 1e-12);
    const CubePosition back = vell::host::direction_to_cube(d);
    EXPECT_NEAR(back.x, c.p.x, 1e-12);
    EXPECT_NEAR(back.y, c.p.y, 1e-12);
    EXPECT_NEAR(back.z, c.p.z, 1e-12);
  }
  // The listener's own position maps to ahead at the nearest distance.
  const Direction centre = vell::host::cube_to_direction({0.5, 0.5, 0});
  EXPECT_EQ(centre.azimuth, 0.0);
  EXPECT_EQ(centre.distance, vell::host::kMinDistance);
  // Below ear height lands on the floor of the cube; far away on its walls.
  const CubePosition low = vell::host::direction_to_cube({90, -30, 1});
  EXPECT_NEAR(low.x, 0.0, 1e-12);
  EXPECT_EQ(low.z, 0.0);
  const CubePosition far = vell::host::direction_to_cube({0, 0, 20});
  EXPECT_NEAR(far.y, 0.0, 1e-12);
  EXPECT_NEAR(far.x, 0.5, 1e-12);
}

TEST(SideInfoText, WriterAndReaderAgree) {
  Scratch s;
  vell::host::SideInfoHeader h;
  h.length = 5000;
  h.frames = vell::host::side_info_frames_for(h.length);
  EXPECT_EQ(h.frames, 5u);  // 5000 + 1217 frames of decoder input
  h.objects = {"a", "b \"quoted\""};
  h.dc_filter = true;
  vell::host::DecoderSideInfo f;
  f.object_mask = 0x2;
  f.parameter_bands[1] = 7;
  f.n_dpoints[1] = 2;
  f.slope_idx[1] = 1;
  f.dpoint_offsets[2] = 3;
  f.dpoint_offsets[3] = 200;
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 5; ++c)
      for (int b = 0; b < 7; ++b) f.matrix[((1 * 2 + p) * 5 + c) * 23 + b] = 0.1 * p - 0.37 * c + b / 3.0;
  f.clipgain = 0.5;
  f.phase_new = 0.125f;
  f.output_scale = 2.0f;
  vell::host::SideInfoWriter w;
  std::string error;
  const std::string path = (s / "side.jsonl").string();
  ASSERT_TRUE(w.open(path, h, &error)) << error;
  for (std::uint64_t k = 0; k < h.frames; ++k) ASSERT_TRUE(w.write(f, &error)) << error;
  EXPECT_FALSE(w.write(f, &error));
  ASSERT_TRUE(w.close(&error)) << error;

  vell::host::SideInfoReader r;
  ASSERT_TRUE(r.open(path, &error)) << error;
  EXPECT_EQ(r.header().objects, h.objects);
  EXPECT_EQ(r.header().length, 5000u);
  EXPECT_TRUE(r.header().dc_filter);
  vell::host::DecoderSideInfo g;
  for (std::uint64_t k = 0; k < h.frames; ++k) {
    ASSERT_TRUE(r.next(&g, &error)) << error;
    EXPECT_EQ(g.object_mask, 0x2u);
    EXPECT_EQ(g.parameter_bands[1], 7);
    EXPECT_EQ(g.n_dpoints[1], 2);
    EXPECT_EQ(g.slope_idx[1], 1);
    EXPECT_EQ(g.dpoint_offsets[2], 3);
    EXPECT_EQ(g.dpoint_offsets[3], 200);
    for (int p = 0; p < 2; ++p)
      for (int c = 0; c < 5; ++c)
        for (int b = 0; b < 7; ++b) {
          const std::size_t i = static_cast<std::size_t>(((1 * 2 + p) * 5 + c) * 23 + b);
          EXPECT_EQ(g.matrix[i], f.matrix[i]);  // doubles survive the text exactly
        }
    EXPECT_EQ(g.clipgain, 0.5);
    EXPECT_EQ(g.phase_new, 0.125f);
    EXPECT_EQ(g.output_scale, 2.0f);
  }
  EXPECT_FALSE(r.next(&g, &error));
  EXPECT_EQ(error, "");

  // The same text parsed in memory.
  vell::host::SideInfo whole;
  ASSERT_TRUE(vell::host::parse_side_info(read_text(path), &whole, &error)) << error;
  EXPECT_EQ(whole.frames.size(), h.frames);

  // A header whose frames do not cover the length is refused at once.
  h.frames = 4;
  vell::host::SideInfoHeader back;
  EXPECT_FALSE(vell::host::parse_side_info_header(vell::host::side_info_header_line(h), &back, &error));
  EXPECT_EQ(error, "frames: 4 frames, but length 5000 needs 5");
}

// The whole-text parser and the streaming reader give the same verdict on
// every ending of a file (a blank last line used to split them).
TEST(SideInfoText, WholeAndStreamedAgreeOnEndings) {
  Scratch s;
  vell::host::SideInfoHeader h;
  h.length = 0;
  h.frames = 1;
  h.objects = {"a"};
  const std::string head = vell::host::side_info_header_line(h) + "\n";
  vell::host::DecoderSideInfo f;
  f.object_mask = 0x1;
  f.parameter_bands[0] = 1;
  f.n_dpoints[0] = 1;
  const std::string frame = vell::host::side_info_frame_line(f, 1);
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {head + frame + "\n", true},
      {head + frame, true},                       // no newline at the end
      {head + frame + "\n\n", true},               // one blank last line
      {head + frame + "\n\n\n", false},            // blank lines are not frames
      {head + frame + "\n \n", false},
      {head + "\n", false},                       // the frame missing
      {head + frame + "\n" + frame + "\n", false},  // one frame too many
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = (s / ("side" + std::to_string(n++) + ".jsonl")).string();
    {
      std::ofstream out(path, std::ios::binary);
      out << c.text;
    }
    vell::host::SideInfo whole;
    std::string error;
    EXPECT_EQ(vell::host::parse_side_info(c.text, &whole, &error), c.accepted) << n << ": " << error;
    vell::host::SideInfoReader r;
    ASSERT_TRUE(r.open(path, &error)) << error;
    vell::host::DecoderSideInfo d;
    std::size_t frames = 0;
    while (r.next(&d, &error)) ++frames;
    EXPECT_EQ(error.empty(), c.accepted) << n << ": " << error;
    if (c.accepted) {
      EXPECT_EQ(frames, 1u) << n;
    }
  }
}

}  // namespace
