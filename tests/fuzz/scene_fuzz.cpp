// Scenes: any text ends in a clean error or in a scene whose every value is
// in range, whose keyframes are ordered and whose state is finite and inside
// the cube at any time. The scene's folder holds two small sound files
// (a.wav stereo, m.flac mono) so that inputs can name real signals.
#include <cmath>

#include "host_fuzz_support.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/scene.h"

using namespace vell_fuzz;
namespace host = vell::host;

namespace {

// Every channel gets the same quiet sine, peaking at 0.25. Options not set here, such as the
// sample rate, keep their defaults.
void write_tone(const std::string& name, int channels, host::FileType type,
                host::SampleFormat format, std::size_t frames) {
  host::WriteOptions o;
  o.channels = channels;
  o.type = type;
  o.format = format;
  host::AudioWriter w((scratch_dir() / name).string(), o);
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(frames));
  std::vector<const float*> p;
  for (auto& v : planes) {
    for (std::size_t i = 0; i < frames; ++i) v[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    p.push_back(v.data());
  }
  w.write(p.data(), frames);
  w.close();
}

// Here trim is the object's own gain, which scales the limit on the state's gain.
void check_state(const host::ObjectState& s, double trim) {
  FUZZ_CHECK(std::isfinite(s.position.x) && s.position.x >= 0.0 && s.position.x <= 1.0);
  FUZZ_CHECK(std::isfinite(s.position.y) && s.position.y >= 0.0 && s.position.y <= 1.0);
  FUZZ_CHECK(std::isfinite(s.position.z) && s.position.z >= 0.0 && s.position.z <= 1.0);
  FUZZ_CHECK(std::isfinite(s.direction.azimuth) && std::fabs(s.direction.azimuth) <= 180.0);
  FUZZ_CHECK(std::isfinite(s.direction.elevation) && std::fabs(s.direction.elevation) <= 90.0);
  // NaN fails both comparisons, so this range check needs no separate isfinite.
  FUZZ_CHECK(s.direction.distance >= host::kMinDistance && s.direction.distance <= host::kMaxDistance);
  // The magnitude of trim is used because gains may be negative. A trim of 0.5 halves the limit,
  // and a trim of 0 allows only a gain of 0.
  FUZZ_CHECK(std::isfinite(s.gain) && std::fabs(s.gain) <= host::kMaxGain * std::fabs(trim));
  FUZZ_CHECK(s.region >= 0 && s.region <= 6);
}

// Channels count from zero, so a stereo file allows 0 and 1. A file without frames is allowed, but
// its length in seconds must still be finite.
void check_source(const host::SceneSource& s) {
  FUZZ_CHECK(!s.file_text.empty());
  FUZZ_CHECK(s.file_channels > 0 && s.channel >= 0 && s.channel < s.file_channels);
  FUZZ_CHECK(s.sample_rate > 0 && s.frames >= 0 && std::isfinite(s.seconds()));
}

}  // namespace

// libFuzzer calls this once before the first input, so both files are in the folder that
// parse_scene is given.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_tone("a.wav", 2, host::FileType::kWav, host::SampleFormat::kFloat32, 4800);
  write_tone("m.flac", 1, host::FileType::kFlac, host::SampleFormat::kPcm16, 2400);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built with an explicit size, since the input has no terminator and may hold zero bytes.
  const std::string text(reinterpret_cast<const char*>(data), size);
  host::Scene scene;
  std::string error;
  if (!host::parse_scene(text, scratch_dir(), &scene, &error)) {
    note_refusal(error);
    FUZZ_CHECK(one_line_message(error));
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(scene.objects.size() <= static_cast<std::size_t>(host::kSceneHeadphoneInputs));
  // A scene without objects is accepted only if it has an LFE source.
  FUZZ_CHECK(!scene.objects.empty() || scene.has_lfe);
  if (scene.has_lfe) {
    check_source(scene.lfe);
    FUZZ_CHECK(std::fabs(scene.lfe_gain) <= host::kMaxGain);
  }
  FUZZ_CHECK(std::isfinite(scene.duration()) && scene.duration() >= 0.0);
  for (const host::SceneObject& o : scene.objects) {
    check_source(o.source);
    FUZZ_CHECK(std::fabs(o.gain) <= host::kMaxGain);
    FUZZ_CHECK(!o.keyframes.empty() && o.starts.size() == o.keyframes.size());
    // Starting at 0 also rules out a negative first time. Equal times pass, since only going
    // backwards is refused.
    double last = 0.0;
    for (std::size_t k = 0; k < o.keyframes.size(); ++k) {
      const host::Keyframe& kf = o.keyframes[k];
      FUZZ_CHECK(kf.time >= last && kf.time <= host::kMaxTime);
      FUZZ_CHECK(kf.ramp >= 0.0 && std::isfinite(kf.ramp));
      last = kf.time;
    }
    // At, between and after the keyframes, and before the first.
    const std::size_t n = std::min<std::size_t>(o.keyframes.size(), 64);
    check_state(o.state_at(-1.0), o.gain);
    // Order and ramps were checked above for every keyframe; states are sampled for the first 64
    // only, which bounds the time spent on long lists.
    for (std::size_t k = 0; k < n; ++k) {
      const host::Keyframe& kf = o.keyframes[k];
      check_state(o.state_at(kf.time), o.gain);
      check_state(o.state_at(kf.time + 0.5 * kf.ramp), o.gain);
      // The last instant before the ramp ends: for time 2 and ramp 1, the largest double below 3.
      // With both at 0 it stays 0.
      check_state(o.state_at(std::nextafter(kf.time + kf.ramp, 0.0)), o.gain);
      (void)o.moving_at(kf.time);
    }
    // Later than any keyframe may start, as times are capped at kMaxTime.
    check_state(o.state_at(host::kMaxTime + 7200.0), o.gain);
  }
  // The result is ignored: either verdict is fine, and the calls only have to finish without a
  // crash or sanitizer report.
  for (int max_inputs : {0, 15, 16}) (void)host::check_scene_inputs(scene, max_inputs, true, "t");
  return 0;
}
