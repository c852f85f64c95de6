// Rendering a scene through one engine's streaming adapter, block by block:
// the commands render and encode share it.
#pragma once
#include <complex>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellmix_host/audio.h"
#include "vellmix_host/field.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/layouts.h"
#include "vellmix_host/scene.h"
#include "vellmix_host/stream.h"
#include "worker.h"

namespace vell::cli {

enum class TargetKind { kLayout, kBinaural, kSofa };

struct Target {
  TargetKind kind = TargetKind::kLayout;
  const host::LayoutInfo* layout = nullptr;  // kLayout
  std::string name;
  int channels() const { return kind == TargetKind::kLayout ? layout->channels : 2; }
  int max_inputs() const {
    return kind == TargetKind::kLayout ? host::kSceneSpeakerObjects : host::kSceneHeadphoneInputs;
  }
  bool lfe_counts() const { return kind != TargetKind::kLayout; }
};
// Throws UsageError naming the known targets.
Target parse_target(const std::string& name);

// --room: "none", "default" or "WxDxH" in metres (listener at the centre,
// ears 1.2 m up). Throws UsageError.
host::SofaRoom parse_room(const std::string& text);
// Seconds the room takes to decay by 60 dB (late lines and reflections).
double room_decay_seconds(const host::SofaRoom& room);

// The object and LFE signals of a scene at 48 kHz, block by block: each
// distinct file is opened once.
class SceneInputs {
 public:
  static constexpr std::size_t kMaxRead = 4096;  // frames per read()
  explicit SceneInputs(const host::Scene& scene);
  // Frames at 48 kHz of the longest input.
  std::uint64_t frames() const { return frames_; }
  // Reads the next min(kMaxRead, frames() - frames read so far) frames (past
  // the end of a shorter file: silence) into planes: plane o is object o,
  // the last plane the LFE (times its gain) when the scene has one.
  // `frames` must be that count. The block after it is read ahead on a
  // background thread meanwhile.
  void read(std::size_t frames);
  const float* plane(std::size_t i) const { return plane_ptrs_[i]; }
  std::size_t plane_count() const { return plane_ptrs_.size(); }

 private:
  struct Input {
    std::unique_ptr<host::ResampledReader> reader;
    std::vector<std::vector<float>> buffer[2];  // the block in use and the one read ahead
    std::vector<float*> at;
    bool done = false;
    std::string where;  // "SCENE: objects[i].file" of its first use
  };
  void fill(int set, std::size_t frames);
  struct Route {
    std::size_t input;
    int channel;
    double gain;
  };
  std::vector<Input> inputs_;
  std::vector<Route> routes_;
  std::vector<std::vector<float>> planes_;  // scaled copies, for gains other than 1
  std::vector<const float*> plane_ptrs_;
  std::uint64_t frames_ = 0, position_ = 0;
  int current_ = 1;
  std::size_t ahead_ = 0;  // frames being read ahead into the other set
  Worker reader_;  // last: joins before the inputs go
};

struct RenderSetup {
  Target target;
  const host::Field* field = nullptr;  // headphone targets
  host::SofaRoom room;                 // sofa
  bool room_on = true;
  std::uint64_t tail_frames = 0;       // after the longest input
};

// Feeds the scene to the target's adapter and hands back the aligned output,
// exactly inputs + tail frames long.
class SceneRenderer {
 public:
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::uint64_t kUpdateFrames = 512;  // control step while moving

  SceneRenderer(const host::Scene& scene, const RenderSetup& setup);
  ~SceneRenderer();
  std::uint64_t total_frames() const { return total_; }
  int channels() const { return setup_.target.channels(); }
  // Renders up to kBlock output frames into channels() planes of kBlock
  // frames; returns how many, 0 at the end.
  std::size_t next(float* const* out);
  // The object planes fed during the last next() call (inputs only, before
  // the tail), and how many frames; objects in scene order.
  const SceneInputs& inputs() const { return inputs_; }
  std::size_t inputs_fed() const { return fed_last_; }
  // Called with each block of inputs as it is read (before the tail).
  void set_input_hook(std::function<void(const SceneInputs&, std::size_t)> hook) {
    hook_ = std::move(hook);
  }
  // Seconds spent inside the engines' adapters so far.
  double engine_seconds() const { return engine_seconds_; }

 private:
  std::uint64_t next_control(std::uint64_t p) const;
  bool any_moving(std::uint64_t p) const;
  bool queue_control(std::uint64_t p);
  void feed(std::size_t count, bool silence, std::size_t offset);

  const host::Scene& scene_;
  RenderSetup setup_;
  SceneInputs inputs_;
  host::KernelSet kernels_;
  std::unique_ptr<host::StreamAdapter> stream_;
  host::SpeakerStream* speaker_ = nullptr;
  host::BinauralStream* binaural_ = nullptr;
  host::SofaStream* sofa_ = nullptr;
  std::vector<std::uint64_t> keyframe_frames_;
  std::uint64_t input_frames_ = 0, total_ = 0, fed_ = 0, written_ = 0;
  std::uint64_t next_control_ = 0;
  bool controls_done_ = false;
  std::vector<std::optional<host::ObjectState>> last_state_;
  std::vector<const float*> in_planes_;
  std::vector<float*> out_planes_;
  std::size_t fed_last_ = 0;
  bool flushed_ = false;
  double engine_seconds_ = 0.0;
  std::function<void(const SceneInputs&, std::size_t)> hook_;
};

}  // namespace vell::cli
