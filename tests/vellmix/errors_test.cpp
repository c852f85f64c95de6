// What every command does around the audio: exit status 1 for bad input and
// 2 for a bad command line, one line on stderr naming the file and the
// fault, nothing written (and an existing output untouched) on failure,
// silence with --quiet and off a terminal, a progress bar on one, constant
// memory on long input and a clean stop on Ctrl-C.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace cli_test;

// Deliberately not audio, so a render that does replace the file can't end up with the same bytes.
// Tests plant it at the output path and read it back to tell an untouched file from a rewritten
// one.
constexpr const char* kOld = "previous output, must survive";

// True for "a\n", false for "", "a" and "a\nb\n". The empty check must come first, because back()
// on an empty string is undefined.
bool one_line(const std::string& s) {
  return !s.empty() && s.back() == '\n' && std::count(s.begin(), s.end(), '\n') == 1;
}

// The folder holds exactly `names` (no temporaries left behind).
void expect_files(const Scratch& s, std::vector<std::string> names) {
  // The names arrive by value, so callers may list them in any order. The comparison covers the
  // whole listing in order: a leftover file fails it just as a lost one does.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(s.files(), names);
}

// Shared setup for scene faults and for command-line, write and summary tests. gtest builds a new
// fixture object for each test, so files that one test adds don't turn up in the listings another
// one checks.
class BadScene : public ::testing::Test {
 protected:
  // 4800 frames are 0.1 s at 48000 Hz, which keeps the many runs short. notsound.wav has a sound
  // file's name but text inside, and out.wav plays the earlier output that a failed run must leave
  // alone. Adding a file here means adding its name to every expect_files list in the BadScene
  // tests.
  void SetUp() override {
    write_sound(s_ / "mono.wav", {noise(4800, 1)});
    write_sound(s_ / "stereo.wav", {noise(4800, 2), noise(4800, 3)});
    s_.text("notsound.wav", "this is text, not audio");
    s_.text("out.wav", kOld);
  }
  Scratch s_;
};

// Each bad scene: rejected with exit status 1 before any audio is read, the
// JSON path of the fault in a one-line message that starts with the scene
// file, and the existing output left as it was.
TEST_F(BadScene, RejectedWithThePathOfTheFault) {
  // The smallest keyframe that can stand first in an object: a time and a position. Rows that
  // should fail on something else build on it, so that their one fault is what gets reported.
  const std::string k0 = R"({"time": 0, "position": {"x": 0, "y": 0}})";
  // Splices extra in after the keyframes array, inside the object, so a non-empty extra has to
  // bring its own leading comma. obj("") is a valid object, and obj with `, "volume": 2` is the
  // same object with one unknown key.
  auto obj = [&](const std::string& extra) {
    return R"({"file": "mono.wav", "keyframes": [)" + k0 + "]" + extra + "}";
  };
  auto scene = [&](const std::string& objects) { return R"({"objects": [)" + objects + "]}"; };
  std::string sixteen, fifteen;
  // The comma goes before each object but the first (i is 0 there), since JSON allows no trailing
  // comma. These are bare lists, without the surrounding scene, so that a row can add an lfe next
  // to them.
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + obj("");
  for (int i = 0; i < 15; ++i) fifteen += (i ? "," : "") + obj("");
  // message is a fragment expected somewhere in stderr. An empty one marks a scene that must
  // render, which the loop handles in a branch of its own.
  struct Case {
    std::string json, target, message;
  };
  // Indices in the paths count from 0: three good objects come first in the row that expects
  // objects[3], whose third keyframe (keyframes[2]) steps back from time 2 to 1. The rows on
  // object counts pin both sides of the limits. For sofa the lfe counts as an input, so 15 objects
  // and an lfe make 16 and fit, while 16 and an lfe make 17 and fail. On a layout 15 objects
  // render and 16 are refused.
  const std::vector<Case> cases = {
      {"{\"objects\": [", "2.0", "not valid JSON at line 1"},
      {R"({"objects": [], "colour": 1})", "2.0", "colour: unknown key"},
      {scene(obj(R"(, "volume": 2)")), "2.0", "objects[0].volume: unknown key"},
      {R"({"objects": [{"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0, "w": 1}}]}]})",
       "2.0", "objects[0].keyframes[0].position.w: unknown key"},
      {R"({"objects": {}})", "2.0", "objects: must be an array"},
      {scene(R"({"file": 3, "keyframes": [)" + k0 + "]}"), "2.0", "objects[0].file: must be a string"},
      {scene(obj(R"(, "channel": "left")")), "2.0", "objects[0].channel: must be a whole number"},
      {scene(obj(R"(, "channel": 0.5)")), "2.0", "objects[0].channel: must be a whole number, not 0.5"},
      {"[]", "2.0", ".json: must be an object, not an array"},
      // Keys given twice, which the parsed tree no longer shows.
      {scene(obj(R"(, "file": "stereo.wav")")), "2.0", "objects[0].file: given twice"},
      {scene(obj("") + "," + R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0, "x": 1}}]})"),
       "2.0", "objects[1].keyframes[0].position.x: given twice"},
      {R"({"objects": [)" + obj("") + R"(], "lfe": {"file": "mono.wav"}, "lfe": {"file": "mono.wav"}})",
       "2.0", ": lfe: given twice"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": "0", "position": {"x": 0, "y": 0}}]})"),
       "2.0", "objects[0].keyframes[0].time: must be a number"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}, "elevation": 1}]})"),
       "2.0", "objects[0].keyframes[0].elevation: must be true or false"},
      {scene(obj("") + "," + obj("") + "," + obj("") + "," +
             R"({"file": "mono.wav", "keyframes": [)" + k0 + "," +
             R"({"time": 2, "gain": 0.5}, {"time": 1, "gain": 1}]})"),
       "2.0", "objects[3].keyframes[2].time: must not be earlier than the previous keyframe"},
      {scene(R"({"file": "missing.wav", "keyframes": [)" + k0 + "]}"), "2.0",
       "objects[0].file: "},
      {scene(R"({"file": "notsound.wav", "keyframes": [)" + k0 + "]}"), "2.0",
       "objects[0].file: "},
      {scene(R"({"file": "/dev/zero", "keyframes": [)" + k0 + "]}"), "2.0",
       "objects[0].file: /dev/zero: not a regular file"},
      {scene(R"({"file": ".", "keyframes": [)" + k0 + "]}"), "2.0", "is a folder"},
      {scene(R"({"file": "stereo.wav", "channel": 2, "keyframes": [)" + k0 + "]}"), "2.0",
       "objects[0].channel: 2 is out of range"},
      {scene(sixteen), "2.0", "objects: 16 objects"},
      {scene(fifteen), "7.1.4", ""},  // fits: 15 objects on a layout
      {R"({"objects": [)" + fifteen + R"(], "lfe": {"file": "mono.wav"}})", "sofa", ""},
      {R"({"objects": [)" + sixteen + R"(], "lfe": {"file": "mono.wav"}})", "sofa",
       "objects: 16 objects and an lfe, but target sofa takes at most 16 inputs"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 1.5, "y": 0}}]})"),
       "2.0", "objects[0].keyframes[0].position.x: must be between 0 and 1"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": -1, "position": {"x": 0, "y": 0}}]})"),
       "2.0", "objects[0].keyframes[0].time: must be between 0"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "direction": {"azimuth": 0, "distance": 0}}]})"),
       "sofa", "objects[0].keyframes[0].direction.distance: must be between"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "direction": {"azimuth": 0, "elevation": 91}}]})"),
       "sofa", "objects[0].keyframes[0].direction.elevation: must be between -90 and 90"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}, "ramp": -0.5}]})"),
       "2.0", "objects[0].keyframes[0].ramp: must be between 0"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}, "region": 7}]})"),
       "2.0", "objects[0].keyframes[0].region: must be between 0 and 6"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}, "gain": 1e400}]})"),
       "2.0", "not valid JSON: the number '1e400' is too large"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "gain": 1}]})"), "2.0",
       "objects[0].keyframes[0]: the first keyframe needs a position or a direction"},
      {scene(R"({"file": "mono.wav", "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}, "direction": {"azimuth": 0}}]})"),
       "2.0", "objects[0].keyframes[0]: give either position or direction"},
      {scene(R"({"file": "mono.wav", "keyframes": []})"), "2.0",
       "objects[0].keyframes: needs at least one keyframe"},
      {scene(R"({"file": "mono.wav"})"), "2.0", "objects[0].keyframes: missing"},
      {R"({"objects": [], "lfe": {"file": "mono.wav", "channel": 1}})", "2.0",
       "lfe.channel: 1 is out of range"},
  };
  for (const Case& c : cases) {
    // Every row goes through the same assertions, so the trace with the row's JSON is what tells
    // which one failed.
    SCOPED_TRACE(c.json);
    // Each row overwrites the same scene.json, which keeps the folder listing identical from row
    // to row.
    const fs::path scene_file = s_.text("scene.json", c.json);
    const Result r = run({"render", scene_file.string(), "-o", (s_ / "out.wav").string(),
                          "--target", c.target, "--quiet"});
    // A scene that fits must really replace the old output. That also shows the unchanged out.wav
    // in the failing rows means something, as the same command line does write there when the
    // scene is good.
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(read_text(s_ / "out.wav"), kOld);
      // Puts the old text back, because the next row expects to find it.
      s_.text("out.wav", kOld);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(scene_file.string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // nlohmann/json starts its exception texts with this tag. Parse errors have to be reworded
    // before they reach the user.
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    // Catches an empty part joined in between separators. The row "[]" is such a case: its fault
    // is at the root, where there is no path to print, so the message must read "scene.json: must
    // be an object".
    EXPECT_EQ(r.err.find(": : "), std::string::npos) << r.err;
    // Compared inside EXPECT_TRUE, so a mismatch prints just false and not the contents, which
    // could be a whole sound file.
    EXPECT_TRUE(read_text(s_ / "out.wav") == kOld);
    // Restored even after a failing row, so that one wrongly written output doesn't make the rows
    // after it fail too.
    s_.text("out.wav", kOld);
    expect_files(s_, {"mono.wav", "notsound.wav", "out.wav", "scene.json", "stereo.wav"});
  }
}

// A sound file holding a NaN or an infinite sample: the engines pass it on
// (and the peak in the summary would not show a NaN), so the run fails
// naming the output, which is not written.
// A file cut off after the scene's check (found on opening it for reading)
// is reported like every scene fault: scene file, JSON path, then the file.
TEST_F(BadScene, CutOffInputNamesTheSceneEntry) {
  write_sound(s_ / "cut.wav", {noise(48000, 4)});
  // Cuts 4000 bytes off the end and leaves the header at the start as it was, so the file still
  // opens as a sound file but holds less than it announces.
  fs::resize_file(s_ / "cut.wav", fs::file_size(s_ / "cut.wav") - 4000);
  const std::string k0 = R"({"time": 0, "position": {"x": 0, "y": 0}})";
  // The intact mono.wav goes first so that the faulty entry is objects[1]. A message that always
  // named the first object would not pass.
  const fs::path scene_file = s_.text(
      "scene.json", R"({"objects": [{"file": "mono.wav", "keyframes": [)" + k0 +
                        R"(]}, {"file": "cut.wav", "keyframes": [)" + k0 + "]}]}");
  // Runs a loudspeaker layout and a headphone target, as both have to report the fault in the same
  // form.
  for (const char* target : {"2.0", "sofa"}) {
    SCOPED_TRACE(target);
    const Result r = run({"render", scene_file.string(), "-o", (s_ / "out.wav").string(),
                          "--target", target, "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(scene_file.string() + ": objects[1].file: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut.wav: truncated"), std::string::npos) << r.err;
    EXPECT_TRUE(read_text(s_ / "out.wav") == kOld);
  }
}

// The fault lies in sample values, so the scene and the file's structure are valid and the message
// names the output, not a scene entry.
TEST_F(BadScene, NonFiniteSamplesFailTheRun) {
  // HUGE_VALF is positive infinity as a float. Both values are tried because they behave
  // differently: a NaN fails every comparison, so a peak search by "greater than" skips it, while
  // infinity would win that search.
  for (const float bad : {std::nanf(""), HUGE_VALF}) {
    std::vector<float> x = noise(9600, 4);
    // Sample 5000 of 9600 lies just past the middle, with ordinary noise on both sides of the bad
    // value.
    x[5000] = bad;
    write_sound(s_ / "bad.wav", {x});
    const fs::path scene = s_.text("scene.json", R"({"objects": [{"file": "bad.wav",
        "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]}]})");
    for (const char* target : {"2.0", "sofa"}) {
      SCOPED_TRACE(std::string(target) + (std::isnan(bad) ? " nan" : " inf"));
      const Result r =
          run({"render", scene.string(), "-o", (s_ / "out.wav").string(), "--target", target});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(one_line(r.err)) << r.err;
      EXPECT_NE(r.err.find((s_ / "out.wav").string() +
                           ": not written: the output holds NaN or infinite samples"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(read_text(s_ / "out.wav") == kOld);
      // bad.wav is rewritten for each value under one name, so a single list serves all the
      // passes.
      expect_files(s_, {"bad.wav", "mono.wav", "notsound.wav", "out.wav", "scene.json", "stereo.wav"});
    }
  }
}

// Bad command lines exit with 2 and one line; bad files with 1 and the
// file's name. Neither leaves an output behind.
TEST_F(BadScene, UsageAndFileErrors) {
  const fs::path scene = s_.text("scene.json", R"({"objects": [{"file": "mono.wav",
      "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]}]})");
  // new.wav does not exist beforehand, so a run that writes it shows up as an extra name in the
  // folder listing.
  const std::string sc = scene.string(), out = (s_ / "new.wav").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The rows with status 2 must fail on the arguments alone: a.wav, b.json and x.sofa don't exist,
  // yet the option is what gets reported. The value nan deserves its rows because it parses as a
  // number but compares false with any bound, so a test of the form "below low or above high"
  // would let it through. The rows with status 1 have a valid command line and fail on a file or
  // folder.
  const std::vector<Case> cases = {
      {{"render", sc, "-o", out}, 2, "--target"},
      {{"render", sc, "--target", "2.0"}, 2, "--output"},
      {{"render", sc, "-o", out, "--target", "4.0"}, 2, "--target 4.0: unknown target"},
      {{"render", sc, "-o", out, "--target", "2.0", "--hrtf", "x.sofa"}, 2, "--hrtf"},
      {{"render", sc, "-o", out, "--target", "binaural", "--room", "6x5x3"}, 2, "--room"},
      {{"render", sc, "-o", out, "--target", "sofa", "--room", "tiny"}, 2, "--room tiny"},
      {{"render", sc, "-o", (s_ / "new.mp3").string(), "--target", "2.0"}, 2, "new.mp3"},
      {{"render", sc, "-o", out, "--target", "2.0", "--format", "pcm12"}, 2, "pcm12"},
      {{"render", sc, "-o", out, "--target", "2.0", "--tail", "-1"}, 2, "--tail"},
      {{"render", sc, "-o", out, "--target", "2.0", "--tail", "nan"}, 2, "--tail"},
      {{"render", sc, "-o", out, "--target", "2.0", "--tail", "3601"}, 2, "--tail"},
      {{"render", sc, "-o", out, "--target", "2.0", "--rate", "nan"}, 2, "--rate"},
      {{"render", sc, "-o", out, "--target", "2.0", "--rate", "44100.5"}, 2, "--rate"},
      {{"render", sc, "-o", out, "--target", "2.0", "--bogus"}, 2, "--bogus"},
      {{"frobnicate"}, 2, "frobnicate: unknown command"},
      {{"decode", "a.wav", "b.json", "-o", out, "--threads", "0"}, 2, "--threads"},
      {{"render", (s_ / "none.json").string(), "-o", out, "--target", "2.0"}, 1,
       (s_ / "none.json").string() + ": cannot read"},
      {{"render", (s_ / "mono.wav").string(), "-o", out, "--target", "2.0"}, 1,
       (s_ / "mono.wav").string() + ": not valid JSON"},
      {{"render", sc, "-o", (s_ / "nofolder" / "x.wav").string(), "--target", "2.0"}, 1,
       "nofolder: no such folder"},
      {{"render", sc, "-o", out, "--target", "sofa", "--field", (s_ / "nofield").string()}, 1,
       "nofield"},
      {{"render", sc, "-o", out, "--target", "sofa", "--hrtf", (s_ / "notsound.wav").string()}, 1,
       "notsound.wav"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the arguments into one line for the trace, so a failure shows the command that caused
    // it.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Errors belong on stderr alone; a script reading stdout must not receive them.
    EXPECT_EQ(r.out, "");
    // The same list serves every row: it has no new.wav, no new.mp3 and no nofolder, so a run may
    // not create the missing folder either.
    expect_files(s_, {"mono.wav", "notsound.wav", "out.wav", "scene.json", "stereo.wav"});
  }
}

// A write that fails (the disk full) ends the run with status 1, the
// target named, and no temporary left.
TEST_F(BadScene, WriteFailureLeavesNothing) {
  // Written by the test itself, before the limit below is handed to the run, so only the command
  // meets it.
  write_sound(s_ / "long.wav", {noise(48000 * 4, 9)});
  const fs::path scene = s_.text("scene.json", R"({"objects": [{"file": "long.wav",
      "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]}]})");
  RunOptions limited;
  // 1 << 20 is 1048576 bytes. 4 s are 192000 frames, and two channels at 4 bytes a sample make
  // 1536000 bytes, so the limit is hit about two thirds of the way through. A shorter input could
  // fit under it, and the test would then see a successful run.
  limited.file_size_limit = 1 << 20;  // the 4 s render needs 1.5 MB
  const Result r = run({"render", scene.string(), "-o", (s_ / "out.wav").string(), "--target",
                        "2.0"},
                       limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  // The message must name the path the user gave, not a temporary file's name.
  EXPECT_EQ(r.err.find(".tmp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find((s_ / "out.wav").string() + ": write failed"), std::string::npos) << r.err;
  EXPECT_TRUE(read_text(s_ / "out.wav") == kOld);
  expect_files(s_, {"long.wav", "mono.wav", "notsound.wav", "out.wav", "scene.json", "stereo.wav"});
}

TEST_F(BadScene, HelpAndVersionSucceed) {
  // The first element spells out its type because the compiler can't deduce one from nested braces
  // alone; the others convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--version"}, {"render", "--help"},
        {"encode", "--help"}, {"decode", "--help"}, {"layouts", "--help"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // Help and version text is expected on stdout, since it is the requested result and not an
    // error.
    EXPECT_FALSE(r.out.empty()) << args[0];
  }
}

// Off a terminal: one summary line on stdout, nothing on stderr; --quiet:
// nothing at all. On a terminal: a progress bar with percent, speed and
// time left.
TEST_F(BadScene, SummaryQuietAndProgress) {
  const fs::path scene = s_.text("scene.json", R"({"objects": [{"file": "mono.wav",
      "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]}]})");
  Result r = run({"render", scene.string(), "-o", (s_ / "a.wav").string(), "--target", "5.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(one_line(r.out)) << r.out;
  // 4800 frames at 48000 Hz give 0.10 s, and 5.1 counts as 6 channels. The speed and the peak
  // vary, so only the words around them are checked.
  for (const char* part : {"a.wav: 0.10 s", "6 channels", "real time", "peak", "dBFS", "clipped"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;

  // Joining both streams checks in one go that neither got any text.
  r = run({"render", scene.string(), "-o", (s_ / "b.wav").string(), "--target", "5.1", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // Long enough (10 minutes of silence, compressed) for the bar to show.
  {
    vell::host::WriteOptions o;
    o.type = vell::host::FileType::kFlac;
    o.format = vell::host::SampleFormat::kPcm16;
    // The writer takes an array of channel pointers; with one channel, the address of p is that
    // array.
    vell::host::AudioWriter w((s_ / "quiet.flac").string(), o);
    const std::vector<float> zero(48000, 0.0f);
    const float* p = zero.data();
    // Each pass writes the same 48000 zeros, one second, so 600 passes make 10 minutes without
    // holding them in memory.
    for (int i = 0; i < 600; ++i) w.write(&p, zero.size());
    // The file must be complete before the render below opens it.
    w.close();
  }
  const fs::path long_scene = s_.text("long.json", R"({"objects": [{"file": "quiet.flac",
      "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}}]}]})");
  // In the terminal runs the bar and the summary are both looked for in r.out.
  r = run({"render", long_scene.string(), "-o", (s_ / "c.flac").string(), "--target", "2.0"},
          on_terminal());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("left"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("c.flac: 600.00 s"), std::string::npos) << r.out;
  // The same long render with --quiet: being on a terminal must not bring the bar back.
  r = run({"render", long_scene.string(), "-o", (s_ / "d.flac").string(), "--target", "2.0",
           "--quiet"},
          on_terminal());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

// An hour of silence renders in the memory a minute takes; Ctrl-C during a
// long render stops it with status 1 and leaves neither the output nor a
// temporary.
TEST(LongInput, ConstantMemoryAndInterrupt) {
  Scratch s;
  // Writes a mono FLAC one second at a time from a single buffer. An hour of zeros compresses to
  // very little, so the test needs hardly any disk space for it.
  auto silence = [&](const std::string& name, int seconds) {
    vell::host::WriteOptions o;
    o.type = vell::host::FileType::kFlac;
    o.format = vell::host::SampleFormat::kPcm16;
    vell::host::AudioWriter w((s / name).string(), o);
    const std::vector<float> zero(48000, 0.0f);
    const float* p = zero.data();
    for (int i = 0; i < seconds; ++i) w.write(&p, zero.size());
    w.close();
  };
  silence("minute.flac", 60);
  silence("hour.flac", 3600);
  auto scene = [&](const std::string& file) {
    // The scene is named after its sound file, as in minute.flac.json, so both scenes exist side
    // by side. The second keyframe, at time 30, falls within the minute too, so both renders go
    // through the same movement and differ in length alone.
    return s.text(file + ".json", R"({"objects": [{"file": ")" + file + R"(",
        "keyframes": [{"time": 0, "position": {"x": 0, "y": 0}},
                      {"time": 30, "position": {"x": 1, "y": 0}, "ramp": 20}]}]})");
  };
  const fs::path minute = scene("minute.flac"), hour = scene("hour.flac");
  const Result short_run = run({"render", minute.string(), "-o", (s / "m.flac").string(),
                                "--target", "2.0", "--quiet"});
  // Asserted, not expected: the peak memory of a failed run would make the comparison below
  // meaningless.
  ASSERT_EQ(short_run.status, 0) << short_run.err;
  const Result long_run = run({"render", hour.string(), "-o", (s / "h.flac").string(),
                               "--target", "2.0", "--quiet"});
  ASSERT_EQ(long_run.status, 0) << long_run.err;
  // 3600 * 48000 is 172800000 frames. This proves that the whole hour was rendered, as a run that
  // stopped early would pass the memory check for the wrong reason.
  EXPECT_EQ(vell::host::probe_audio((s / "h.flac").string()).frames, 3600 * 48000);
  // The hour is 3540 s longer than the minute, so the margin of 4096 kB comes to roughly 1.2 kB
  // for each extra second. Anything that keeps audio or per-block data for the whole run exceeds
  // it at once.
  EXPECT_LT(long_run.max_rss_kb, short_run.max_rss_kb + 4096)
      << "minute " << short_run.max_rss_kb << " kB, hour " << long_run.max_rss_kb << " kB";

  s.text("h.flac", kOld);  // an earlier output, to survive the interrupted run
  // Taken after the old output is planted, so the later comparison requires h.flac to be there and
  // no new name beside it.
  const auto before = s.files();
  // Uses the hour-long scene so that the render is still going when the interrupt arrives. If
  // rendering gets much faster, this needs a longer input or an earlier interrupt.
  const Result stopped = run({"render", hour.string(), "-o", (s / "h.flac").string(), "--target",
                              "2.0", "--quiet"},
                             interrupt_after(300));
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("h.flac: interrupted, nothing written"), std::string::npos) << stopped.err;
  // Counts the line breaks without asking that the text ends in one, which is looser than
  // one_line.
  EXPECT_EQ(std::count(stopped.err.begin(), stopped.err.end(), '\n'), 1) << stopped.err;
  EXPECT_EQ(s.files(), before);
  // The listing compares names only, so the contents need this check of their own.
  EXPECT_TRUE(read_text(s / "h.flac") == kOld);
}

}  // namespace
