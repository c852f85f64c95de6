/*
 * Turns a scene's sound files and keyframes into blocks of loudspeaker or headphone output.
 * SceneInputs reads the sources into one plane per route, with the following block fetched on a
 * worker. SceneRenderer builds one stream adapter for the target; next() reads a block, cuts it at
 * control positions, queues the object states there and feeds the pieces, then feeds silence for
 * the tail and finally flushes. Positions are frame counts at 48 kHz: fed_ runs ahead of written_
 * by what the adapter still holds back, and neither passes total_.
 */
#include "scene_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "cli.h"
#include "vellmix_host/ear_weights.h"

namespace vell::cli {

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// Position units of the SOFA renderer at distance scale 1, in metres.
constexpr double kSofaMetresPerUnit = 2.19327927;

// Maps 0 .. 1 to 0 .. 32767: 0.5 gives 16384, while 1.0 would give 32768 and is clamped to 32767.
// Negative values become 0.
uint16_t q15(double v) {
  const double q = std::round(v * 32768.0);
  return static_cast<uint16_t>(std::clamp(q, 0.0, 32767.0));
}

// Exact comparison, with no tolerance: queue_control skips an update on this result, so even the
// smallest change must count as one.
bool same(const host::ObjectState& a, const host::ObjectState& b) {
  return a.position.x == b.position.x && a.position.y == b.position.y &&
         a.position.z == b.position.z && a.direction.azimuth == b.direction.azimuth &&
         a.direction.elevation == b.direction.elevation &&
         a.direction.distance == b.direction.distance && a.gain == b.gain &&
         a.region == b.region && a.elevation == b.elevation;
}

// Adds the time between its construction and the end of its scope to *sink, also when an exception
// leaves the scope. The sink must outlive it; a copy would add the same time twice, so copying is
// deleted.
class Stopwatch {
 public:
  explicit Stopwatch(double* sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
  ~Stopwatch() {
    *sink_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  double* sink_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// The two headphone names are tested before the layout table and leave layout null, so callers
// must check kind before using layout.
Target parse_target(const std::string& name) {
  Target t;
  t.name = name;
  if (name == "binaural") {
    t.kind = TargetKind::kBinaural;
    return t;
  }
  if (name == "sofa") {
    t.kind = TargetKind::kSofa;
    return t;
  }
  t.layout = host::find_layout(name);
  if (t.layout == nullptr) {
    std::string known;
    for (const host::LayoutInfo& l : host::speaker_layouts()) known += std::string(l.name) + ", ";
    throw UsageError("--target " + name + ": unknown target (known: " + known +
                     "binaural, sofa; see vellmix layouts)");
  }
  t.name = t.layout->name;
  return t;
}

host::SofaRoom parse_room(const std::string& text) {
  host::SofaRoom room;
  if (text == "default") return room;
  if (text == "none") return host::dry_sofa_room();
  double w = 0, d = 0, h = 0;
  // Catches text after the third number: "6x5x3" converts three items and passes, "6x5x3m"
  // converts four and is refused.
  char tail = 0;
  if (std::sscanf(text.c_str(), "%lfx%lfx%lf%c", &w, &d, &h, &tail) != 3 || !std::isfinite(w) ||
      !std::isfinite(d) || !std::isfinite(h) || w < 1.5 || d < 1.5 || h < 1.5 || w > 50 ||
      d > 50 || h > 20)
    throw UsageError("--room " + text +
                     ": expected none, default or WIDTHxDEPTHxHEIGHT in metres, each 1.5 .. 50 "
                     "(height up to 20), e.g. 6x5x3");
  room.size[0] = w;
  room.size[1] = d;
  room.size[2] = h;
  // 6x5x3 puts the listener at 3, 2.5, 1.2. Below a height of 2.4 m the ears drop to half the
  // height, so 1.5 m gives 0.75.
  room.listener[0] = w / 2;
  room.listener[1] = d / 2;
  room.listener[2] = std::min(1.2, h / 2);
  return room;
}

// The slowest part decides: the result is the largest of the late lines' decay times and the
// reflections' time, or 0 with both switched off.
double room_decay_seconds(const host::SofaRoom& room) {
  double seconds = 0.0;
  if (room.late_reverberation) {
    for (int k = 0; k < 4; ++k) {
      const double g = std::fabs(room.late_line_gains[k]);
      // 60 dB is a factor of 0.001, reached after -3 / log10(g) passes: a gain of 0.1 takes 3, so
      // a line of 4800 frames decays in 0.3 s. Gains of 0 or from 1 up have no usable count and
      // add nothing; the next line caps a line at 20 s.
      const double passes = g > 0 && g < 1 ? -3.0 / std::log10(g) : 0.0;
      seconds = std::max(seconds, std::min(passes * room.late_line_lengths[k] / kRate, 20.0));
    }
  }
  if (room.reflections) {
    const double diag = std::sqrt(room.size[0] * room.size[0] + room.size[1] * room.size[1] +
                                  room.size[2] * room.size[2]);
    // Allows a path of two room diagonals: 6x5x3 has a diagonal of 8.37 m, so 16.7 m, about 49 ms
    // at 343 m/s.
    seconds = std::max(seconds, 2.0 * diag / room.speed_of_sound);
  }
  return seconds;
}

// ------------------------------------------------------------------ inputs

SceneInputs::SceneInputs(const host::Scene& scene) {
  // Normalised path to index in inputs_. The normalising is purely textual, so "a/../b.wav" and
  // "b.wav" share a reader, but a symbolic link to the same file gets its own.
  std::map<std::string, std::size_t> opened;
  auto route = [&](const host::SceneSource& src, double gain, const std::string& json_path) {
    const std::string key = src.file.lexically_normal().string();
    auto it = opened.find(key);
    if (it == opened.end()) {
      Input in;
      // Faults found only on opening or reading (a cut-off file) name the
      // scene and the entry too, as the scene's check does.
      in.where = scene.path.string() + ": " + json_path;
      try {
        in.reader = std::make_unique<host::ResampledReader>(src.file.string(), kRate);
      } catch (const host::AudioError& e) {
        throw InputError(in.where + ": " + e.what());
      }
      for (auto& set : in.buffer)
        set.assign(static_cast<std::size_t>(in.reader->channels()), std::vector<float>(kMaxRead));
      in.at.resize(in.buffer[0].size());
      // A negative length is raised to 0 first; cast to unsigned directly it would become an
      // enormous one.
      frames_ = std::max<std::uint64_t>(frames_, static_cast<std::uint64_t>(
                                                     std::max<std::int64_t>(0, in.reader->frames())));
      inputs_.push_back(std::move(in));
      it = opened.emplace(key, inputs_.size() - 1).first;
    }
    // An index stays valid when inputs_ grows and moves its elements; a pointer would not.
    routes_.push_back({it->second, src.channel, gain});
  };
  for (std::size_t o = 0; o < scene.objects.size(); ++o)
    route(scene.objects[o].source, 1.0, "objects[" + std::to_string(o) + "].file");
  // The LFE must be routed last: feed() and queue_control() find it at the index equal to the
  // number of objects.
  if (scene.has_lfe) route(scene.lfe, scene.lfe_gain, "lfe.file");
  planes_.resize(routes_.size());
  plane_ptrs_.resize(routes_.size());
  for (std::size_t r = 0; r < routes_.size(); ++r)
    if (routes_[r].gain != 1.0) planes_[r].resize(kMaxRead);
}

// Runs on the worker for blocks read ahead and on the caller for the first one. The readers, `at`
// and `done` have no lock; read() keeps this sound by waiting for one fill before it submits
// another.
void SceneInputs::fill(int set, std::size_t frames) {
  for (Input& in : inputs_) {
    std::vector<std::vector<float>>& buf = in.buffer[set];
    std::size_t got = 0;
    // A reader may return fewer frames than asked, so reading goes on behind what has arrived. A
    // count of 0 marks the input as ended for good, and the rest of the block is zeroed.
    while (!in.done && got < frames) {
      for (std::size_t c = 0; c < buf.size(); ++c) in.at[c] = buf[c].data() + got;
      std::size_t n = 0;
      try {
        n = in.reader->read(in.at.data(), frames - got);
      } catch (const host::AudioError& e) {
        throw InputError(in.where + ": " + e.what());
      }
      if (n == 0) in.done = true;
      got += n;
    }
    if (got < frames)
      for (auto& b : buf)
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(got),
                  b.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
  }
}

// Swaps two buffer sets: the one read ahead becomes current and the other is refilled. For 10000
// frames the calls must ask for 4096, 4096 and 1808.
void SceneInputs::read(std::size_t frames) {
  const std::size_t expected =
      static_cast<std::size_t>(std::min<std::uint64_t>(kMaxRead, frames_ - position_));
  // The block read ahead was sized by this same rule, so another count would use frames that were
  // not read or skip some.
  if (frames != expected) throw std::logic_error("scene inputs read out of step");
  // current_ starts at 1, so the first call fills set 0 itself, as nothing has been read ahead
  // yet.
  const int set = 1 - current_;
  if (ahead_ > 0) {
    reader_.wait();  // the block was read ahead; rethrows a read error
  } else {
    fill(set, frames);
  }
  current_ = set;
  position_ += frames;
  ahead_ = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxRead, frames_ - position_));
  if (ahead_ > 0) {
    // This overwrites the set handed out by the previous call, so pointers from plane() hold only
    // until the next read().
    const int next = 1 - current_;
    const std::size_t n = ahead_;
    reader_.submit([this, next, n] { fill(next, n); });
  }
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const Route& rt = routes_[r];
    const float* src =
        inputs_[rt.input].buffer[current_][static_cast<std::size_t>(rt.channel)].data();
    if (rt.gain == 1.0) {
      plane_ptrs_[r] = src;  // no copy for the usual case
      continue;
    }
    float* dst = planes_[r].data();
    for (std::size_t i = 0; i < frames; ++i)
      dst[i] = static_cast<float>(rt.gain * static_cast<double>(src[i]));
    plane_ptrs_[r] = dst;
  }
}

// ---------------------------------------------------------------- renderer

SceneRenderer::SceneRenderer(const host::Scene& scene, const RenderSetup& setup)
    : scene_(scene), setup_(setup), inputs_(scene) {
  input_frames_ = inputs_.frames();
  total_ = input_frames_ + setup.tail_frames;
  // Keyframe times become frame numbers, 0.5 s being 24000. next_control() searches the list by
  // bisection and so needs it sorted.
  for (const host::SceneObject& o : scene.objects)
    for (const host::Keyframe& k : o.keyframes)
      keyframe_frames_.push_back(static_cast<std::uint64_t>(std::llround(k.time * kRate)));
  std::sort(keyframe_frames_.begin(), keyframe_frames_.end());
  keyframe_frames_.erase(std::unique(keyframe_frames_.begin(), keyframe_frames_.end()),
                         keyframe_frames_.end());
  // The states start out empty, which makes the first queue_control() send every object on
  // headphone targets.
  last_state_.resize(scene.objects.size());

  switch (setup.target.kind) {
    case TargetKind::kLayout: {
      auto s = std::make_unique<host::SpeakerStream>(setup.target.layout->bitfield);
      // stream_ owns the adapter; this plain pointer keeps its concrete type. Just one of
      // speaker_, binaural_ and sofa_ is set, and later code chooses its path by which one is not
      // null.
      speaker_ = s.get();
      stream_ = std::move(s);
      break;
    }
    case TargetKind::kBinaural: {
      if (!host::build_kernel_set(&kernels_)) throw std::bad_alloc();
      host::BinauralOptions opt;
      opt.update_capacity = 4096;
      auto s = std::make_unique<host::BinauralStream>(kernels_, host::dry_binaural_room(), opt);
      binaural_ = s.get();
      stream_ = std::move(s);
      break;
    }
    case TargetKind::kSofa: {
      if (!host::build_kernel_set(&kernels_)) throw std::bad_alloc();
      host::SofaOptions opt;
      opt.update_capacity = 4096;
      // setup.field must not be null here; the binaural target needs it too, but reads it only in
      // queue_control(). kernels_ is declared before stream_ and so is destroyed after the
      // adapter.
      auto s = std::make_unique<host::SofaStream>(kernels_, *setup.field, setup.room, opt);
      sofa_ = s.get();
      stream_ = std::move(s);
      break;
    }
  }
  in_planes_.assign(static_cast<std::size_t>(stream_->input_channels()), nullptr);
  out_planes_.assign(static_cast<std::size_t>(stream_->output_channels()), nullptr);
}

SceneRenderer::~SceneRenderer() = default;

bool SceneRenderer::any_moving(std::uint64_t p) const {
  const double t = static_cast<double>(p) / kRate;
  for (const host::SceneObject& o : scene_.objects)
    if (o.moving_at(t)) return true;
  return false;
}

// The result lies strictly after p, which keeps the loop in next() advancing. With movement at p =
// 1000 the next step is 1024, unless a keyframe comes sooner, say at 1010; UINT64_MAX means
// nothing is left.
std::uint64_t SceneRenderer::next_control(std::uint64_t p) const {
  std::uint64_t q = UINT64_MAX;
  auto it = std::upper_bound(keyframe_frames_.begin(), keyframe_frames_.end(), p);
  if (it != keyframe_frames_.end()) q = *it;
  if (any_moving(p)) q = std::min(q, (p / kUpdateFrames + 1) * kUpdateFrames);
  return q;
}

// Hands the engine the object states for frame p; all input before p must have been fed. False
// means the engine refused an entry, which next() turns into an exception.
bool SceneRenderer::queue_control(std::uint64_t p) {
  const double t = static_cast<double>(p) / kRate;
  const std::size_t n = scene_.objects.size();
  if (speaker_ != nullptr) {
    // One event carries every object; while anything moves, each event ramps
    // to where the objects will be at the next one.
    const std::uint64_t q = next_control(p);
    const bool moving = any_moving(p) && q != UINT64_MAX;
    host::SpeakerEvent ev;
    ev.position = p;
    ev.ramp = moving ? static_cast<std::uint32_t>(std::min<std::uint64_t>(q - p, UINT32_MAX)) : 0;
    // One microsecond is about a twentieth of a frame. Stopping that short of q aims the ramp at
    // the movement before a keyframe lying exactly on q, not at what starts there.
    const double tq = moving ? static_cast<double>(q) / kRate - 1e-6 : t;
    for (std::size_t o = 0; o < n; ++o) {
      const host::SceneObject& obj = scene_.objects[o];
      const host::ObjectState s = obj.state_at(moving && obj.moving_at(t) ? tq : t);
      host::SpeakerObjectMeta& m = ev.objects[o];
      m.x = q15(s.position.x);
      m.y = q15(s.position.y);
      m.z = q15(s.position.z);
      m.region = static_cast<std::uint8_t>(s.region);
      m.elevation = s.elevation;
      m.gain = s.gain;
    }
    // An event speaks for all fifteen slots, so those without a scene object are muted.
    for (std::size_t o = n; o < 15; ++o) ev.objects[o].gain = 0.0;
    return speaker_->add_event(ev);
  }
  for (std::size_t o = 0; o < n; ++o) {
    const host::ObjectState s = scene_.objects[o].state_at(t);
    if (last_state_[o] && same(*last_state_[o], s)) continue;
    if (binaural_ != nullptr) {
      host::BinauralObject u;
      u.position = p;
      u.object = static_cast<int>(o);
      // The parametric engine has no distance model: beyond 1 m the level
      // falls as 1 / distance.
      const double g = s.gain / std::max(1.0, s.direction.distance);
      // At 4 m a gain of 1 has become 0.25; nearer than 1 m it is left at 1, not raised. The ear
      // weights below carry this gain.
      double v[3];
      host::direction_vector(s.direction, v);
      host::ear_weights_from_field(*setup_.field, v, g, reinterpret_cast<double*>(u.ears));
      if (!binaural_->set_object(u)) return false;
    } else {
      host::SofaSource u;
      u.position = p;
      u.source = static_cast<int>(o);
      double v[3];
      host::direction_vector(s.direction, v);
      for (int i = 0; i < 3; ++i) u.xyz[i] = v[i] * s.direction.distance / kSofaMetresPerUnit;
      u.distance_scale = 1;
      u.gain = s.gain;
      // An object's first update has no earlier state to glide from, so smoothing begins with the
      // second.
      u.smooth = last_state_[o].has_value();
      if (!sofa_->set_source(u)) return false;
    }
    last_state_[o] = s;
  }
  // Once is enough for the LFE: it has no keyframes here, and its scene gain is already applied to
  // the samples by SceneInputs.
  if (p == 0 && scene_.has_lfe) {
    const int lfe = static_cast<int>(n);
    if (binaural_ != nullptr) {
      host::BinauralObject u;
      u.object = lfe;
      // Each ear gets half the power: 0.5 + 0.5 = 1.
      for (int e = 0; e < 2; ++e)
        for (int b = 0; b < 77; ++b) u.ears[e][b] = std::sqrt(0.5);
      if (!binaural_->set_object(u)) return false;
    } else {
      host::SofaSource u;
      u.source = lfe;
      u.lfe = true;
      u.smooth = false;
      if (!sofa_->set_source(u)) return false;
    }
  }
  return true;
}

void SceneRenderer::feed(std::size_t count, bool silence, std::size_t offset) {
  // Happens when a control falls exactly on fed_, as the first one at frame 0 does.
  if (count == 0) return;
  const std::size_t n = scene_.objects.size();
  std::fill(in_planes_.begin(), in_planes_.end(), nullptr);
  if (!silence) {
    if (speaker_ != nullptr) {
      // The speaker adapter takes the LFE as input 0 and objects from 1 on; the headphone adapters
      // take the planes in scene order. Inputs without a signal stay null.
      for (std::size_t o = 0; o < n; ++o) in_planes_[1 + o] = inputs_.plane(o) + offset;
      if (scene_.has_lfe) in_planes_[0] = inputs_.plane(n) + offset;
    } else {
      for (std::size_t i = 0; i < inputs_.plane_count(); ++i)
        in_planes_[i] = inputs_.plane(i) + offset;
    }
  }
  std::size_t got;
  {
    Stopwatch w(&engine_seconds_);
    got = stream_->process(silence ? nullptr : in_planes_.data(), count, out_planes_.data());
  }
  // Moves the write position on, so the next piece of the same block lands behind this one.
  for (float*& p : out_planes_) p += got;
  fed_ += count;
}

std::size_t SceneRenderer::next(float* const* out) {
  std::size_t produced = 0;
  fed_last_ = 0;
  // An adapter may take a whole block and return nothing yet. Going round again keeps 0 as the
  // sign of the end.
  while (produced == 0 && written_ < total_) {
    for (std::size_t c = 0; c < out_planes_.size(); ++c) out_planes_[c] = out[c];
    if (fed_ < total_) {
      const bool real = fed_ < input_frames_;
      // A block never straddles the end of the inputs: 10000 frames and a tail of 5000 go in as
      // 4096, 4096, 1808, 4096 and 904. This gives read() the count it insists on, as kBlock
      // equals kMaxRead.
      const std::uint64_t end = real ? input_frames_ : total_;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - fed_));
      if (real) {
        inputs_.read(n);
        fed_last_ = n;
        if (hook_) hook_(inputs_, n);
      }
      const std::uint64_t b0 = fed_, b1 = fed_ + n;
      // Controls inside this block, each queued once the input before it
      // has gone in.
      while (real && !controls_done_ && next_control_ < b1) {
        // For a block starting at 4096 with a control at 5000, 904 frames go in from offset 0,
        // then the control, then the remaining 3192 from offset 904.
        feed(static_cast<std::size_t>(next_control_ - fed_), false,
             static_cast<std::size_t>(fed_ - b0));
        if (!queue_control(next_control_))
          throw std::runtime_error("engine control queue overflow");
        const std::uint64_t q = next_control(next_control_);
        // Controls at or past the last input frame are dropped, so the tail keeps the last states
        // queued.
        if (q == UINT64_MAX || q >= input_frames_) controls_done_ = true;
        next_control_ = q;
      }
      feed(static_cast<std::size_t>(b1 - fed_), !real, static_cast<std::size_t>(fed_ - b0));
    } else {
      Stopwatch w(&engine_seconds_);
      const std::size_t got = stream_->flush(out_planes_.data(), kBlock);
      if (got == 0) {
        // The adapter has drained: pad to the promised length.
        for (float* p : out_planes_) std::fill(p, p + kBlock, 0.0f);
        for (float*& p : out_planes_) p += kBlock;
      } else {
        for (float*& p : out_planes_) p += got;
      }
    }
    produced = static_cast<std::size_t>(out_planes_[0] - out[0]);
    // Drops what exceeds the promised length: with 904 frames left, a padded block of 4096 counts
    // as 904. The planes in `out` must still have room for kBlock frames.
    produced = static_cast<std::size_t>(std::min<std::uint64_t>(produced, total_ - written_));
    written_ += produced;
  }
  return produced;
}

}  // namespace vell::cli
