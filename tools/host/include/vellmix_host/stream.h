// Streaming adapters: one per engine, all with the same convention. Any
// number of frames per call, planar float in and out, 48 kHz. Each adapter
// hides its engine's block rule and removes the engine's latency, so output
// frame k belongs to input frame k.
//
// Counting rule, the same for all four: after N input frames in total,
// exactly max(0, N - latency()) output frames have been written. A call to
// process() with `frames` input frames therefore writes between 0 and
// `frames` output frames and returns how many; `out` needs room for
// `frames`. After the last input, flush() writes the rest: the frames still
// held back plus tail() frames of ring-out, N + tail() in total. Call it until
// it returns 0. After flush, only reset() makes the adapter usable again.
//
// Controls (metadata events, ear weights, sources, side information) are
// timed at input frame positions counted from the first frame after
// construction or reset. A control's position must not be earlier than the
// frames already passed to process(), and positions must not decrease from
// one control to the next. A control at frame n governs the output aligned
// with input frame n on, to within the engine's control step; each adapter
// says at which engine block it takes effect.
//
// The engine is always called with the same block sizes whatever the caller's
// call sizes, so the output does not depend on how the input is cut.
// process() and the control calls do not allocate; constructors do, and
// throw std::runtime_error (engine refused the configuration) or
// std::bad_alloc. A null `in` or a null plane in it reads as silence.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vellmix_host/field.h"
#include "vellmix_host/kernel_set.h"

struct vell_renderer;
struct vell_speaker_renderer;
struct vell_binaural_renderer;
struct vell_sofa_binaural;

namespace vell::host {

class StreamAdapter {
 public:
  virtual ~StreamAdapter();
  StreamAdapter(const StreamAdapter&) = delete;
  StreamAdapter& operator=(const StreamAdapter&) = delete;

  int input_channels() const { return in_channels_; }
  int output_channels() const { return out_channels_; }
  // Frames by which the output count trails the input count (engine latency
  // plus block buffering).
  std::size_t latency() const { return latency_; }
  // Frames of ring-out after the last input frame that flush() delivers:
  // exact for the filter banks and the decoder; with a room, the longest
  // reflection path or the reverberation's decay to -60 dB (at most 30 s).
  std::size_t tail() const { return tail_; }
  // Engine block in frames (the largest when it varies).
  std::size_t block() const { return max_block_; }

  // Consumes `frames` frames of input_channels() planes; writes output
  // frames into output_channels() planes of `out`; returns their number.
  std::size_t process(const float* const* in, std::size_t frames, float* const* out);
  // Writes at most `capacity` of the remaining frames; 0 once drained.
  std::size_t flush(float* const* out, std::size_t capacity);
  // Back to silence at position 0; pending controls are dropped.
  void reset();

  std::uint64_t input_position() const { return in_total_; }
  std::uint64_t output_position() const { return out_total_; }
  bool flushing() const { return flushing_; }

 protected:
  StreamAdapter(int in_channels, int out_channels, std::size_t max_block, std::size_t engine_delay,
                std::size_t latency, std::size_t tail);
  // Length of the engine block starting at input frame `start` (at most
  // max_block; may depend on pending controls).
  virtual std::size_t block_at(std::uint64_t /*start*/) const { return max_block_; }
  // Renders `frames` staged input frames (planar, max_block stride) starting
  // at input frame `start` into `out` planes (max_block stride); returns the
  // frames the engine delivered (all of them except where the engine itself
  // withholds frames).
  virtual std::size_t render(std::uint64_t start, const float* const* staged, std::size_t frames,
                             float* const* out) = 0;
  virtual void reset_engine() = 0;
  // Throws std::invalid_argument unless `position` is a valid control time.
  void check_control_position(std::uint64_t position, std::uint64_t last) const;

 private:
  void render_staged();
  std::size_t deliver(float* const* out, std::size_t offset, std::size_t limit);

  int in_channels_, out_channels_;
  std::size_t max_block_, engine_delay_, latency_, tail_;
  std::vector<float> staged_, rendered_, ring_;
  std::vector<float*> staged_planes_, rendered_planes_;
  std::vector<const float*> staged_const_;
  std::size_t staged_count_ = 0;
  std::size_t ring_capacity_ = 0, ring_read_ = 0, ring_count_ = 0;
  std::uint64_t in_total_ = 0, rendered_in_ = 0, out_total_ = 0, dropped_ = 0;
  std::uint64_t flush_target_ = 0;
  bool flushing_ = false;
};

// ------------------------------------------------------------------ decoder

// Side information of one 1536-frame decoder frame, as the engine takes it.
struct DecoderSideInfo {
  std::uint32_t object_mask = 0;            // bit i: object i decoded (0..14)
  std::uint8_t parameter_bands[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t n_dpoints[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::uint8_t slope_idx[15] = {};
  std::uint8_t dpoint_offsets[15 * 2] = {};
  double matrix[15 * 2 * 5 * 23] = {};      // [object][data point][channel][band]
  double clipgain = 1.0;
  float phase_new = 0.0625f;                // unity core-channel gain
  float output_scale = 1.0f;
};

struct DecoderOptions {
  std::uint32_t threads = 1;                // participants, as vell_renderer_set_threads
  bool dc_filter = true;
  std::size_t side_info_capacity = 16;      // frames of side information queued ahead
};

// Input: 6 planes, core channels 0..4 then the LFE. Output: 16 planes,
// plane 0 the LFE, plane 1 + i object i. Engine frames are 1536 frames; the
// engine's 1217-frame lag is removed.
class DecoderStream final : public StreamAdapter {
 public:
  static constexpr std::size_t kFrame = 1536;
  static constexpr std::size_t kEngineDelay = 1217;
  explicit DecoderStream(const DecoderOptions& options = {});
  ~DecoderStream() override;

  // Side information from decoder frame `frame` (input frames 1536 * frame
  // onwards) until the next one given; before any, all objects are off.
  // `frame` must not be earlier than the frame now being filled and must
  // increase. False (nothing queued) when the queue is full: process more
  // input first. Throws std::invalid_argument for a bad frame number.
  bool set_side_info(std::uint64_t frame, const DecoderSideInfo& info);

 private:
  std::size_t render(std::uint64_t start, const float* const* staged, std::size_t frames,
                     float* const* out) override;
  void reset_engine() override;

  vell_renderer* h_ = nullptr;
  struct Queued {
    std::uint64_t frame;
    DecoderSideInfo info;
  };
  std::vector<Queued> queue_;
  std::size_t queue_head_ = 0, queue_count_ = 0;
  std::uint64_t last_frame_ = 0;
  bool any_queued_ = false;
  std::unique_ptr<DecoderSideInfo> current_;
  std::vector<float> pcm_, lfe_, out_;
};

// ------------------------------------------------------- speaker renderer

// One object's metadata in a speaker event: Q15 cube position (x 0 left ..
// 32767 right, y 0 front .. back, z 0 ear height .. top), region 0..6,
// elevation flag and gain.
struct SpeakerObjectMeta {
  std::uint16_t x = 0, y = 0, z = 0;
  std::uint8_t region = 0;
  bool elevation = true;
  double gain = 1.0;
};

// An engine event: every object's target at input frame `position`, reached
// by a linear ramp over `ramp` frames (both rounded to 32-frame blocks by the
// engine: the nearest boundary, a half block rounding down).
struct SpeakerEvent {
  std::uint64_t position = 0;
  std::uint32_t ramp = 0;
  SpeakerObjectMeta objects[15];
};

struct SpeakerOptions {
  std::size_t event_capacity = 256;         // events queued ahead
};

// Input: 16 planes, plane 0 the LFE, plane 1 + o object o. Output: the
// layout's channels in its order (vell_speaker_layout_channel_count). The
// engine runs on 256-frame blocks and has no latency of its own.
class SpeakerStream final : public StreamAdapter {
 public:
  static constexpr std::size_t kBlock = 256;
  explicit SpeakerStream(std::uint32_t layout_bitfield, const SpeakerOptions& options = {});
  ~SpeakerStream() override;

  std::uint32_t layout() const { return layout_; }
  // Queues an event. False when the queue is full (process more input
  // first); throws std::invalid_argument for a bad position or metadata
  // (coordinate above 32767, region above 6, gain not finite).
  bool add_event(const SpeakerEvent& event);

 private:
  std::size_t render(std::uint64_t start, const float* const* staged, std::size_t frames,
                     float* const* out) override;
  void reset_engine() override;

  vell_speaker_renderer* h_ = nullptr;
  std::uint32_t layout_;
  std::vector<SpeakerEvent> queue_;
  std::size_t queue_head_ = 0, queue_count_ = 0;
  std::uint64_t last_position_ = 0;
  std::vector<float> pcm_;
  std::vector<double> out_;
  std::vector<std::uint32_t> offsets_, ramps_;
  std::vector<std::uint16_t> coords_;
  std::vector<std::uint8_t> regions_, flags_;
  std::vector<double> gains_;
};

// ------------------------------------------------------ binaural renderer

// The parametric room, as vell_binaural_renderer_configure_room takes it.
// `tail_frames`: how long the room rings after its input stops (to -60 dB),
// added to the filter banks' ring-out in tail().
struct BinauralRoom {
  std::vector<std::uint32_t> allpass_delays;
  std::vector<double> allpass_coefficients;
  std::uint32_t room_delays[4] = {1, 1, 1, 1};
  double feedback_matrix[16] = {};
  std::uint32_t late_delay = 0;
  std::vector<double> line_gains = std::vector<double>(512, 0.0);   // [band][line] complex
  std::vector<double> late_gains = std::vector<double>(256, 0.0);   // [band][line]
  std::vector<double> ear_gains = std::vector<double>(1024, 0.0);   // [ear][band][line] complex
  std::vector<std::uint32_t> tap_delays;
  std::vector<double> tap_gains;     // 64 complex per tap
  std::vector<double> tap_matrices;  // 16 per tap
  std::size_t tail_frames = 0;
};
// A room that adds nothing: only the direct sound.
BinauralRoom dry_binaural_room();

// One object's ear weights (77 hybrid bands per ear, ear 0 left) and room
// send, from input frame `position` on.
struct BinauralObject {
  std::uint64_t position = 0;
  int object = 0;  // 0..15
  std::complex<double> ears[2][77] = {};
  double room_send = 0.0;
};

struct BinauralOptions {
  double output_gain = 1.0;
  std::size_t update_capacity = 64;         // object updates queued ahead
};

// Input: 16 object planes. Output: 2 planes, left then right. The engine
// runs on 512-frame blocks and weights band samples that stand for input
// 672 frames before each block's own: an object update at frame n > 0 takes
// effect at the block starting nearest n + 672 (the later on a tie), so the
// switch lands within 256 frames of n in the output; one at frame 0 from
// the first block. Objects start silent (zero weights, no send). The kernel
// set's 961-frame lag is removed.
class BinauralStream final : public StreamAdapter {
 public:
  static constexpr std::size_t kBlock = 512;
  BinauralStream(const KernelSet& kernels, const BinauralRoom& room,
                 const BinauralOptions& options = {});
  ~BinauralStream() override;

  // False when the queue is full; throws std::invalid_argument for a bad
  // position, object number or a weight or send that is not finite.
  bool set_object(const BinauralObject& update);

 private:
  // Input frame of the engine block at which an update at `position` takes
  // effect.
  static std::uint64_t effective_block(std::uint64_t position);
  std::size_t render(std::uint64_t start, const float* const* staged, std::size_t frames,
                     float* const* out) override;
  void reset_engine() override;

  vell_binaural_renderer* h_ = nullptr;
  double gain_;
  std::vector<BinauralObject> queue_;
  std::size_t queue_head_ = 0, queue_count_ = 0;
  std::uint64_t last_position_ = 0;
  std::vector<double> weights_, sends_, objects_, out_;
};

// ----------------------------------------------------------- SOFA renderer

// The box room, as vell_sofa_binaural_configure_room takes it.
struct SofaRoom {
  double size[3] = {6.0, 5.0, 3.0};         // metres
  double listener[3] = {3.0, 2.5, 1.5};     // metres from the low walls
  double wall_gains[6] = {0.7, 0.7, 0.7, 0.7, 0.5, 0.6};
  std::uint32_t late_line_lengths[4] = {1433, 1601, 1867, 2053};
  double late_line_gains[4] = {0.82, 0.81, 0.8, 0.79};
  double speed_of_sound = 343.3;
  double damping = 0.32;
  double late_output_gain = 0.22;
  std::uint32_t allpass_lengths[2] = {241, 337};
  double allpass_coefficients[2] = {0.6, 0.55};
  bool reflections = true;
  bool late_reverberation = true;
};
// No walls and no late reverberation: the direct paths only.
SofaRoom dry_sofa_room();

// A source update: as vell_sofa_binaural_set_source, from input frame
// `position` on.
struct SofaSource {
  std::uint64_t position = 0;
  int source = 0;                 // 0..15
  double xyz[3] = {0.0, 1.0, 0.0};  // listener frame: x right, y ahead, z up
  std::uint32_t distance_scale = 1;  // 0..2
  double gain = 1.0;
  bool active = true;
  bool lfe = false;
  bool smooth = true;
};

struct SofaOptions {
  std::size_t update_capacity = 256;        // source updates queued ahead
};

// Input: 16 source planes. Output: 2 planes, left then right. The engine
// runs on blocks of up to 512 frames, cut where a source update takes
// effect: for an update at frame n > 0 the 64-frame boundary nearest
// n + 672 (the later on a tie; its band samples stand for input 672 frames
// earlier), so the change lands within 32 frames of n in the output; for
// one at frame 0 the first block. Its own 961 withheld frames are accounted
// for; flush() runs its finish call.
// Sources start as the engine leaves them after a reset (ahead, gain 1,
// active); set each one used.
class SofaStream final : public StreamAdapter {
 public:
  static constexpr std::size_t kBlock = 512;
  static constexpr std::size_t kSlot = 64;
  SofaStream(const KernelSet& kernels, const Field& field, const SofaRoom& room,
             const SofaOptions& options = {});
  ~SofaStream() override;

  // False when the queue is full; throws std::invalid_argument for a bad
  // position, source number or value the engine would refuse.
  bool set_source(const SofaSource& update);

 private:
  // Input frame of the 64-frame boundary at which an update at `position`
  // takes effect.
  static std::uint64_t effective_position(std::uint64_t position);
  std::size_t block_at(std::uint64_t start) const override;
  std::size_t render(std::uint64_t start, const float* const* staged, std::size_t frames,
                     float* const* out) override;
  void reset_engine() override;

  vell_sofa_binaural* h_ = nullptr;
  std::vector<SofaSource> queue_;
  std::size_t queue_head_ = 0, queue_count_ = 0;
  std::uint64_t last_position_ = 0;
  std::vector<double> in_, out_;
};

// Ring-out of the filter banks shared by both headphone engines: frames
// after an input frame during which its direct sound can still reach the
// aligned output.
std::size_t filter_bank_tail();

}  // namespace vell::host
