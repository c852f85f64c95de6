// vellmix render and layouts, run as a user runs them: generated files in,
// sound files out, checked against the engines and against what the scene
// asks for (movement in time, ear differences, channel masks, alignment).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/ear_weights.h"
#include "vellmix_host/field.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/layouts.h"
#include "vellmix_host/stream.h"

namespace {

using namespace cli_test;

std::vector<std::string> render_args(const Scratch& s, const std::string& scene,
                                     const std::string& out, const std::string& target) {
  return {"render", (s / scene).string(), "-o", (s / out).string(), "--target", target};
}

TEST(Layouts, ListsEveryTargetWithCountAndOrder) {
  const Result r = run({"layouts"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const vell::host::LayoutInfo& l : vell::host::speaker_layouts()) {
    // Listed in the order the layout's files hold the channels.
    const std::vector<std::string> names = vell::host::layout_channel_names(l.bitfield);
    const std::vector<int> file_at = vell::host::layout_file_order(l.bitfield);
    ASSERT_EQ(file_at.size(), names.size());
    std::vector<std::string> in_file(names.size());
    for (std::size_t c = 0; c < names.size(); ++c)
      in_file[static_cast<std::size_t>(file_at[c])] = names[c];
    std::string order;
    for (const std::string& n : in_file) order += (order.empty() ? "" : " ") + n;
    const std::string row = std::string(l.name) + " ";
    const auto at = r.out.find("\n" + row);
    ASSERT_NE(at, std::string::npos) << l.name << "\n" << r.out;
    const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(" " + std::to_string(l.channels) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(order), std::string::npos) << line;
    EXPECT_EQ(static_cast<int>(vell::host::layout_channel_names(l.bitfield).size()), l.channels);
  }
  EXPECT_NE(r.out.find("\nbinaural "), std::string::npos);
  EXPECT_NE(r.out.find("\nsofa "), std::string::npos);
}

// A user routes a rendered file by the names `vellmix layouts` prints: a
// source placed on a speaker comes out loudest in the file channel listed
// under that speaker's name (wide and top-middle pairs included, which the
// WAVE mask order moves away from the renderer's own order).
TEST(Layouts, ListedOrderIsTheOrderInTheFile) {
  Scratch s;
  write_sound(s / "src.wav", {noise(9600, 5)});
  const Result list = run({"layouts"});
  ASSERT_EQ(list.status, 0) << list.err;
  struct Place {
    const char* speaker;
    double x, y, z;
  };
  const Place places[] = {{"Ls", 0, 0.5, 0},  {"Rb", 1, 1, 0},   {"Lw", 0, 0.25, 0},
                          {"Rw", 1, 0.25, 0}, {"Ltm", 0, 0.5, 1}, {"Rtb", 1, 1, 1}};
  int checked = 0;
  for (const char* layout : {"5.1", "7.1", "5.1.2", "7.1.4", "9.1.4", "9.1.6"}) {
    const auto at = list.out.find("\n" + std::string(layout) + " ");
    ASSERT_NE(at, std::string::npos) << layout;
    std::istringstream row(list.out.substr(at + 1, list.out.find('\n', at + 1) - at - 1));
    std::vector<std::string> words;
    for (std::string w; row >> w;) words.push_back(w);
    ASSERT_GT(words.size(), 4u) << layout;
    const std::vector<std::string> order(words.begin() + 4, words.end());
    for (const Place& p : places) {
      const auto named = std::find(order.begin(), order.end(), p.speaker);
      if (named == order.end()) continue;
      SCOPED_TRACE(std::string(layout) + " " + p.speaker);
      s.text("scene.json", "{\"objects\": [{\"file\": \"src.wav\", \"keyframes\": [{\"time\": 0, "
                           "\"position\": {\"x\": " + std::to_string(p.x) + ", \"y\": " +
                           std::to_string(p.y) + ", \"z\": " + std::to_string(p.z) + "}}]}]}");
      const Result r = run(render_args(s, "scene.json", "out.wav", layout));
      ASSERT_EQ(r.status, 0) << r.err;
      const Planes got = read_sound(s / "out.wav");  // as stored, no reordering
      ASSERT_EQ(got.size(), order.size());
      std::size_t loudest = 0;
      for (std::size_t c = 1; c < got.size(); ++c)
        if (energy(got[c], 0, 9600) > energy(got[loudest], 0, 9600)) loudest = c;
      EXPECT_EQ(order[loudest], p.speaker);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 19);  // every place on every layout that has its speaker
}

// Each layout: channel count, WAVE mask and length of the file, and samples
// identical to the speaker renderer fed directly with the same event.
TEST(Render, EveryLayoutMatchesTheSpeakerRenderer) {
  Scratch s;
  const std::size_t n = 24000 + 77;
  const std::vector<float> obj = noise(n, 1), lfe = noise(n, 2);
  write_sound(s / "obj.wav", {obj});
  write_sound(s / "lfe.wav", {lfe});
  s.text("scene.json", R"({"objects": [{"file": "obj.wav", "gain": 0.8,
      "keyframes": [{"time": 0, "position": {"x": 0.25, "y": 0.5, "z": 0.5}}]}],
      "lfe": {"file": "lfe.wav", "gain": 0.5}})");
  for (const vell::host::LayoutInfo& l : vell::host::speaker_layouts()) {
    SCOPED_TRACE(l.name);
    const Result r = run(render_args(s, "scene.json", "out.wav", l.name));
    ASSERT_EQ(r.status, 0) << r.err;
    vell::host::AudioInfo info;
    const Planes got = read_sound(s / "out.wav", &info, l.bitfield);
    EXPECT_EQ(info.channels, l.channels);
    EXPECT_EQ(info.channel_mask, vell::host::layout_channel_mask(l.bitfield));
    EXPECT_NE(info.channel_mask, 0u);
    EXPECT_EQ(info.sample_rate, 48000.0);
    ASSERT_EQ(got[0].size(), n);

    vell::host::SpeakerStream ref(l.bitfield);
    vell::host::SpeakerEvent ev;
    ev.objects[0] = {8192, 16384, 16384, 0, true, 0.8};
    for (int o = 1; o < 15; ++o) ev.objects[o].gain = 0.0;
    ASSERT_TRUE(ref.add_event(ev));
    std::vector<float> lfe_in(n);
    for (std::size_t i = 0; i < n; ++i) lfe_in[i] = static_cast<float>(0.5 * double(lfe[i]));
    std::vector<const float*> in(16, nullptr);
    in[0] = lfe_in.data();
    in[1] = obj.data();
    Planes want(static_cast<std::size_t>(l.channels), std::vector<float>(n));
    std::vector<float*> wp;
    for (auto& c : want) wp.push_back(c.data());
    std::size_t w = ref.process(in.data(), n, wp.data());
    for (;;) {
      std::vector<float*> at;
      for (auto& c : want) at.push_back(c.data() + w);
      const std::size_t k = ref.flush(at.data(), n - w);
      if (k == 0) break;
      w += k;
    }
    ASSERT_EQ(w, n);
    for (int c = 0; c < l.channels; ++c)
      ASSERT_EQ(got[static_cast<std::size_t>(c)], want[static_cast<std::size_t>(c)]) << "channel " << c;
    // The LFE input reaches the LFE channel (index 3 in every layout but 2.0).
    if (l.channels > 2) {
      EXPECT_GT(energy(got[3], 0, n), 0.1 * energy(lfe_in, 0, n));
    }
  }
}

// A source keyframed from the left to the right wall, the move starting at
// 1 s and taking 1 s: its energy crosses from channel 0 to channel 1 around
// 1.5 s. The input is at 44.1 kHz, so it is resampled on the way.
TEST(Render, MoveFromLeftToRightOnStereo) {
  Scratch s;
  write_sound(s / "src.wav", {noise(44100 * 3, 3)}, 44100.0);
  s.text("scene.json", R"({"objects": [{"file": "src.wav", "keyframes": [
      {"time": 0, "position": {"x": 0, "y": 0}},
      {"time": 1.0, "position": {"x": 1, "y": 0}, "ramp": 1.0}]}]})");
  const Result r = run(render_args(s, "scene.json", "out.wav", "2.0"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Planes out = read_sound(s / "out.wav");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(static_cast<double>(out[0].size()), 144000.0, 2.0);
  // Share of channel 1 in 50 ms windows.
  auto right_share = [&](double t) {
    const auto a = static_cast<std::size_t>(t * 48000), b = a + 2400;
    const double l = energy(out[0], a, b), rr = energy(out[1], a, b);
    return rr / (l + rr);
  };
  EXPECT_LT(right_share(0.2), 1e-6);
  EXPECT_LT(right_share(0.94), 1e-6);
  EXPECT_GT(right_share(2.05), 1 - 1e-6);
  EXPECT_GT(right_share(2.8), 1 - 1e-6);
  // Monotonic rise through the move, crossing one half near its middle.
  double crossing = -1, prev = 0;
  for (double t = 1.0; t < 2.0; t += 0.05) {
    const double share = right_share(t);
    EXPECT_GE(share, prev - 0.02) << t;
    if (crossing < 0 && share >= 0.5) crossing = t + 0.025;
    prev = share;
  }
  EXPECT_NEAR(crossing, 1.5, 0.1);
}

// A source at azimuth 90 degrees (left) reaches the left ear first, by the
// built-in head's time difference (a sphere of 8.75 cm: 0.0875 / 343.3 *
// (1 + pi / 2) s, 31.5 frames), and is louder there above 2 kHz.
TEST(Render, LeftSourceLeadsInTheLeftEar) {
  Scratch s;
  write_sound(s / "src.wav", {noise(48000 * 2, 4)});
  s.text("scene.json", R"({"objects": [{"file": "src.wav", "keyframes": [
      {"time": 0, "direction": {"azimuth": 90, "elevation": 0, "distance": 1}}]}]})");
  const double itd = 48000.0 * 0.0875 / 343.3 * (1.0 + 3.14159265358979 / 2.0);
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    double itd_tolerance;
  };
  // The parametric engine has no delay line: the lag comes from phases per
  // band only, so it is looser.
  for (const Case& c : {Case{"sofa", {"--room", "none"}, 3.0}, Case{"sofa", {}, 4.0},
                        Case{"binaural", {}, 6.0}}) {
    SCOPED_TRACE(c.target + (c.extra.empty() ? "" : " " + c.extra[1]));
    auto args = render_args(s, "scene.json", "out.wav", c.target);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Planes out = read_sound(s / "out.wav");
    ASSERT_EQ(out.size(), 2u);
    ASSERT_GE(out[0].size(), 96000u);
    // Right trails left by the time difference (low frequencies dominate
    // the correlation of white noise through a head shadow).
    const int lag = best_lag(out[0], out[1], 60, 12000, 84000);
    EXPECT_NEAR(lag, itd, c.itd_tolerance);
    const double left_hf = energy_above_db(out[0], 2000, 12000, 84000);
    const double right_hf = energy_above_db(out[1], 2000, 12000, 84000);
    EXPECT_GT(left_hf - right_hf, 3.0);
    EXPECT_GT(rms_db(out[0], 12000, 84000), -40.0);
  }
}

// The headphone renders (sofa with no room, binaural) are their engines'
// output for the same source, frame for frame; the default room adds a tail
// by default.
TEST(Render, HeadphoneTargetsMatchTheirRenderers) {
  Scratch s;
  const std::size_t n = 30000;
  const std::vector<float> x = noise(n, 5);
  write_sound(s / "src.wav", {x});
  s.text("scene.json", R"({"objects": [{"file": "src.wav", "keyframes": [
      {"time": 0, "direction": {"azimuth": 30, "elevation": 10, "distance": 2}, "gain": 0.7}]}]})");
  auto args = render_args(s, "scene.json", "dry.wav", "sofa");
  args.insert(args.end(), {"--room", "none"});
  Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const Planes got = read_sound(s / "dry.wav");
  ASSERT_EQ(got[0].size(), n);

  vell::host::KernelSet kernels;
  ASSERT_TRUE(vell::host::build_kernel_set(&kernels));
  vell::host::SofaStream ref(kernels, vell::host::default_field(), vell::host::dry_sofa_room());
  vell::host::SofaSource src;
  const double a = 30.0 * 3.14159265358979323846 / 180.0, e = 10.0 * 3.14159265358979323846 / 180.0;
  const double metres_per_unit = 2.19327927;  // distance scale 1
  src.xyz[0] = -std::sin(a) * std::cos(e) * 2.0 / metres_per_unit;
  src.xyz[1] = std::cos(a) * std::cos(e) * 2.0 / metres_per_unit;
  src.xyz[2] = std::sin(e) * 2.0 / metres_per_unit;
  src.gain = 0.7;
  src.smooth = false;
  ASSERT_TRUE(ref.set_source(src));
  std::vector<const float*> in(16, nullptr);
  in[0] = x.data();
  Planes want(2, std::vector<float>(n + ref.tail() + 8192));
  std::vector<float*> wp = {want[0].data(), want[1].data()};
  std::size_t w = ref.process(in.data(), n, wp.data());
  for (;;) {
    std::vector<float*> at = {want[0].data() + w, want[1].data() + w};
    const std::size_t k = ref.flush(at.data(), 4096);
    if (k == 0) break;
    w += k;
  }
  for (int c = 0; c < 2; ++c) {
    want[static_cast<std::size_t>(c)].resize(n);
    double err = 0;
    for (std::size_t i = 0; i < n; ++i) err = std::max(err, double(std::fabs(got[c][i] - want[c][i])));
    EXPECT_EQ(err, 0.0) << "ear " << c;
  }

  // The parametric engine with the same head's ear weights; it has no
  // distance model, so the level falls as 1 / distance beyond 1 m.
  r = run(render_args(s, "scene.json", "binaural.wav", "binaural"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Planes bin = read_sound(s / "binaural.wav");
  ASSERT_EQ(bin[0].size(), n);
  vell::host::BinauralStream bref(kernels, vell::host::dry_binaural_room());
  vell::host::BinauralObject obj;
  const double dir[3] = {src.xyz[0], src.xyz[1], src.xyz[2]};
  vell::host::ear_weights_from_field(vell::host::default_field(), dir, 0.7 / 2.0,
                                     reinterpret_cast<double*>(obj.ears));
  ASSERT_TRUE(bref.set_object(obj));
  Planes bwant(2, std::vector<float>(n + bref.tail() + 8192));
  std::vector<float*> bp = {bwant[0].data(), bwant[1].data()};
  w = bref.process(in.data(), n, bp.data());
  for (;;) {
    std::vector<float*> at = {bwant[0].data() + w, bwant[1].data() + w};
    const std::size_t k = bref.flush(at.data(), 4096);
    if (k == 0) break;
    w += k;
  }
  for (std::size_t c = 0; c < 2; ++c) {
    bwant[c].resize(n);
    EXPECT_EQ(bin[c], bwant[c]) << "binaural ear " << c;
  }

  // Default room: the output runs on past the input by the room's decay.
  r = run(render_args(s, "scene.json", "room.wav", "sofa"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Planes room = read_sound(s / "room.wav");
  ASSERT_GT(room[0].size(), n + 24000);
  EXPECT_GT(rms_db(room[0], n + 2400, n + 9600), rms_db(room[0], 0, n) - 50.0);
  // --tail 0 stops at the end of the input.
  args = render_args(s, "scene.json", "room0.wav", "sofa");
  args.insert(args.end(), {"--tail", "0"});
  ASSERT_EQ(run(args).status, 0);
  EXPECT_EQ(read_sound(s / "room0.wav")[0].size(), n);
}

// An impulse at input frame 4800 comes out at frame 4800 on loudspeakers,
// and within the head's delays there on headphones; the output is as long
// as the longest input plus --tail.
TEST(Render, OutputAlignedWithTheInput) {
  Scratch s;
  std::vector<float> imp(9600, 0.0f);
  imp[4800] = 0.5f;
  write_sound(s / "imp.wav", {imp});
  write_sound(s / "long.wav", {std::vector<float>(12000, 0.0f)});
  s.text("scene.json", R"({"objects": [
      {"file": "imp.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]},
      {"file": "long.wav", "keyframes": [{"time": 0, "position": {"x": 1, "y": 0}}]}]})");
  for (const std::string target : {"2.0", "binaural", "sofa"}) {
    SCOPED_TRACE(target);
    auto args = render_args(s, "scene.json", "out.wav", target);
    args.insert(args.end(), {"--tail", "0.25"});
    if (target == "sofa") args.insert(args.end(), {"--room", "none"});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Planes out = read_sound(s / "out.wav");
    ASSERT_EQ(out[0].size(), 12000u + 12000u);
    const auto peak = static_cast<std::size_t>(
        std::max_element(out[0].begin(), out[0].end(),
                         [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
        out[0].begin());
    if (target == "2.0") {
      EXPECT_EQ(peak, 4800u);
      EXPECT_FLOAT_EQ(out[0][4800], 0.5f);
    } else {
      EXPECT_GE(peak, 4800u - 8);
      EXPECT_LE(peak, 4800u + 40);
      // The filter banks ring ahead of the impulse (-32 dB within 130
      // frames), and below -40 dB further out.
      EXPECT_LT(energy(out[0], 0, 4600), 1e-4 * energy(out[0], 4600, 5000));
    }
  }
}

// The example scene of the README, its sources written by its script,
// renders to the README's three targets.
TEST(Render, ExampleScene) {
#ifndef VELL_PYTHON
  GTEST_SKIP() << "no Python interpreter found at configure time";
#else
  Scratch s;
  const fs::path examples = VELL_EXAMPLES_DIR;
  const std::string command = std::string(VELL_PYTHON) + " " +
                              (examples / "scene" / "make_sources.py").string() + " " +
                              s.dir().string() + " > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::copy_file(examples / "scene" / "scene.json", s / "scene.json");
  for (const std::string target : {"5.1", "7.1.4", "sofa"}) {
    auto args = render_args(s, "scene.json", "out.wav", target);
    args.push_back("--quiet");
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << target << ": " << r.err;
    const Planes out = read_sound(s / "out.wav");
    EXPECT_GE(out[0].size(), 8u * 48000u) << target;
    double peak = 0;
    for (const auto& c : out)
      for (float v : c) peak = std::max(peak, double(std::fabs(v)));
    EXPECT_GT(peak, 0.05) << target;
    EXPECT_LT(peak, 1.0) << target;  // the example does not clip
  }
#endif
}

// Output rate and container: --rate resamples, FLAC holds 24-bit PCM.
TEST(Render, RateAndContainer) {
  Scratch s;
  write_sound(s / "src.wav", {sine(48000, 1000.0)});
  s.text("scene.json", R"({"objects": [{"file": "src.wav", "keyframes": [
      {"time": 0, "position": {"x": 0, "y": 0}}]}]})");
  auto args = render_args(s, "scene.json", "out.flac", "2.0");
  args.insert(args.end(), {"--rate", "44100"});
  const Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  vell::host::AudioInfo info;
  const Planes out = read_sound(s / "out.flac", &info);
  EXPECT_EQ(info.type, vell::host::FileType::kFlac);
  EXPECT_EQ(info.sample_rate, 44100.0);
  EXPECT_NEAR(static_cast<double>(out[0].size()), 44100.0, 2.0);
  // Still a 1 kHz sine of the same level: 1000 periods in the second.
  int crossings = 0;
  for (std::size_t i = 1001; i < 43100; ++i) crossings += (out[0][i - 1] < 0) != (out[0][i] < 0);
  EXPECT_NEAR(crossings, 2 * 1000 * 42099 / 44100, 2);
  EXPECT_NEAR(rms_db(out[0], 2000, 42000), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
}

}  // namespace
