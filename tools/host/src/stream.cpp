// Streaming adapters: a common staging/alignment core and one engine binding
// per adapter (see stream.h for the contract).
#include "vellmix_host/stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "vellmix_core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace vell::host {

namespace {

// The analysis -> hybrid -> synthesis chain of the headphone engines has an
// impulse response 2045 frames long centred on its 961-frame lag, for every
// position of the impulse within a slot.
constexpr std::size_t kFilterBankTail = 1022;
// Decoder: objects reach 1278 frames past their aligned position (the
// surround pair's 10-slot delay on top of the filter banks); the LFE is a
// pure delay.
constexpr std::size_t kDecoderTail = 1278;
// The band samples a headphone engine call weights stand for input 10.5
// slots (the middle of the slot 11 back) before the call's own: the
// analysis and hybrid stages. A control is applied that much later, at the
// nearest block or slot boundary, so it governs the output aligned with its
// frame.
constexpr std::uint64_t kBandLag = 672;
// A ring-out longer than this is treated as endless and cut here.
constexpr double kMaxTailFrames = 30.0 * 48000.0;

// Turns a computed tail into a whole frame count, rounding up. The negated comparison also catches
// NaN, so NaN, negative and oversized values all become the 1,440,000-frame cap instead of
// reaching an undefined cast.
std::size_t checked_frames(double frames) {
  if (!(frames >= 0.0) || frames > kMaxTailFrames) return static_cast<std::size_t>(kMaxTailFrames);
  return static_cast<std::size_t>(std::ceil(frames));
}

// The text is copied into the exception, so it may come from an engine handle that is destroyed
// while the exception unwinds.
[[noreturn]] void engine_failure(const char* what, const char* text) {
  throw std::runtime_error(std::string(what) + ": " + text);
}


// Fixed-capacity FIFO index helpers over a preallocated vector.
template <class T>
T& queue_at(std::vector<T>& q, std::size_t head, std::size_t i) {
  // Index i counts from the oldest entry. Passing the current count gives the slot for a new
  // entry, so the caller must first check that the queue is not full, or the oldest entry is
  // overwritten. The vector must not be empty, because its size is the divisor.
  return q[(head + i) % q.size()];
}

// Planar float to the engines' interleaved formats and back; one channel
// at a time, so each pass reads or writes one plane in order.
template <class T>
void interleave(const float* const* planes, std::size_t channels, std::size_t frames, T* out) {
  // Sample f of channel c goes to out[channels * f + c]; with 2 channels, frame 3 of channel 1
  // lands at index 7. The restrict qualifiers promise that planes and out do not overlap.
  for (std::size_t c = 0; c < channels; ++c) {
    const float* __restrict src = planes[c];
    T* __restrict dst = out + c;
    for (std::size_t f = 0; f < frames; ++f) dst[channels * f] = static_cast<T>(src[f]);
  }
}

template <class T>
void deinterleave(const T* in, std::size_t channels, std::size_t frames, float* const* planes) {
  for (std::size_t c = 0; c < channels; ++c) {
    const T* __restrict src = in + c;
    float* __restrict dst = planes[c];
    for (std::size_t f = 0; f < frames; ++f) dst[f] = static_cast<float>(src[channels * f]);
  }
}

#if defined(__SSE2__)
// The speaker renderer's float paths, four channels by four frames at a
// time (its channel counts are even, its blocks multiples of 32); the same
// values as the loops above, moved only.
template <>
void interleave<float>(const float* const* planes, std::size_t channels, std::size_t frames,
                       float* out) {
  // Only whole groups of four take the vector path. With 6 channels and 10 frames, c4 is 4 and f4
  // is 8: frames 8 and 9 of channels 0..3 go through the first scalar loop, and channels 4 and 5
  // through the last.
  const std::size_t c4 = channels / 4 * 4, f4 = frames / 4 * 4;
  for (std::size_t c = 0; c < c4; c += 4) {
    const float *p0 = planes[c], *p1 = planes[c + 1], *p2 = planes[c + 2], *p3 = planes[c + 3];
    for (std::size_t f = 0; f < f4; f += 4) {
      __m128 a = _mm_loadu_ps(p0 + f), b = _mm_loadu_ps(p1 + f), d = _mm_loadu_ps(p2 + f),
             e = _mm_loadu_ps(p3 + f);
      // Before the transpose each register holds four frames of one channel; after it each holds
      // four channels of one frame, ready to be stored one row of channels apart.
      _MM_TRANSPOSE4_PS(a, b, d, e);
      float* row = out + channels * f + c;
      _mm_storeu_ps(row, a);
      _mm_storeu_ps(row + channels, b);
      _mm_storeu_ps(row + 2 * channels, d);
      _mm_storeu_ps(row + 3 * channels, e);
    }
    for (std::size_t f = f4; f < frames; ++f)
      for (std::size_t k = 0; k < 4; ++k) out[channels * f + c + k] = planes[c + k][f];
  }
  for (std::size_t c = c4; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) out[channels * f + c] = planes[c][f];
}

template <>
void deinterleave<double>(const double* in, std::size_t channels, std::size_t frames,
                          float* const* planes) {
  // Channels go in pairs because one 128-bit load holds two doubles. An odd last channel and the
  // last frames % 4 frames fall to the scalar loops.
  const std::size_t c2 = channels / 2 * 2, f4 = frames / 4 * 4;
  for (std::size_t c = 0; c < c2; c += 2) {
    float *q0 = planes[c], *q1 = planes[c + 1];
    for (std::size_t f = 0; f < f4; f += 4) {
      const double* at = in + channels * f + c;
      // Each load: both channels of one frame; pairs of frames side by side.
      const __m128 v01 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(at)),
                                       _mm_cvtpd_ps(_mm_loadu_pd(at + channels)));
      const __m128 v23 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(at + 2 * channels)),
                                       _mm_cvtpd_ps(_mm_loadu_pd(at + 3 * channels)));
      // v01 holds L0 R0 L1 R1 and v23 holds L2 R2 L3 R3. This shuffle picks the even elements,
      // L0..L3, and the next one picks the odd ones, R0..R3.
      _mm_storeu_ps(q0 + f, _mm_shuffle_ps(v01, v23, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(q1 + f, _mm_shuffle_ps(v01, v23, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    for (std::size_t f = f4; f < frames; ++f) {
      q0[f] = static_cast<float>(in[channels * f + c]);
      q1[f] = static_cast<float>(in[channels * f + c + 1]);
    }
  }
  for (std::size_t c = c2; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) planes[c][f] = static_cast<float>(in[channels * f + c]);
}
#endif

}  // namespace

std::size_t filter_bank_tail() { return kFilterBankTail; }

// ---------------------------------------------------------------- the core

StreamAdapter::StreamAdapter(int in_channels, int out_channels, std::size_t max_block,
                             std::size_t engine_delay, std::size_t latency, std::size_t tail)
    : in_channels_(in_channels),
      out_channels_(out_channels),
      max_block_(max_block),
      engine_delay_(engine_delay),
      latency_(latency),
      tail_(tail) {
  const auto in_c = static_cast<std::size_t>(in_channels);
  const auto out_c = static_cast<std::size_t>(out_channels);
  // process leaves at most latency frames waiting in the ring, and one render adds at most
  // max_block more, so this capacity is never exceeded in normal running.
  ring_capacity_ = latency + max_block;
  staged_.assign(in_c * max_block, 0.0f);
  rendered_.assign(out_c * max_block, 0.0f);
  ring_.assign(out_c * ring_capacity_, 0.0f);
  // These tables hold raw pointers into staged_ and rendered_, so neither vector may be resized
  // once the constructor has filled them.
  for (std::size_t c = 0; c < in_c; ++c) {
    staged_planes_.push_back(staged_.data() + c * max_block);
    staged_const_.push_back(staged_.data() + c * max_block);
  }
  for (std::size_t c = 0; c < out_c; ++c) rendered_planes_.push_back(rendered_.data() + c * max_block);
}

StreamAdapter::~StreamAdapter() = default;

// Shared gate for timed controls. A position may equal the next input frame but not an earlier
// one, since frames before in_total_ may already be rendered. Nothing is changed here; the caller
// records the new last position after it has queued the control.
void StreamAdapter::check_control_position(std::uint64_t position, std::uint64_t last) const {
  if (flushing_) throw std::logic_error("stream adapter: control after flush");
  if (position < in_total_)
    throw std::invalid_argument("stream adapter: control at frame " + std::to_string(position) +
                                " is too late: frames 0.." + std::to_string(in_total_ - 1) +
                                " were already processed");
  // Equal positions pass, so several controls can share one frame and are applied in the order
  // they were added. The adapters rely on this order when they look only at the head of their
  // queue.
  if (position < last)
    throw std::invalid_argument("stream adapter: control at frame " + std::to_string(position) +
                                " is earlier than the previous one at " + std::to_string(last));
}

// Renders the staged block, drops whatever is left of the engine's delay and appends the rest to
// the ring. The start position handed to render is the count of frames rendered before this block,
// so rendered_in_ must advance only afterwards.
void StreamAdapter::render_staged() {
  const std::size_t n = staged_count_;
  const std::size_t produced = render(rendered_in_, staged_const_.data(), n, rendered_planes_.data());
  rendered_in_ += n;
  staged_count_ = 0;
  // The delay may span several blocks, so dropped_ remembers the progress. With a delay of 300 and
  // blocks of 256, the first render drops 256 frames and the second drops 44.
  std::size_t skip = 0;
  if (dropped_ < engine_delay_) {
    skip = static_cast<std::size_t>(std::min<std::uint64_t>(produced, engine_delay_ - dropped_));
    dropped_ += skip;
  }
  const std::size_t keep = produced - skip;
  if (ring_count_ + keep > ring_capacity_) throw std::logic_error("stream adapter: output overrun");
  for (int c = 0; c < out_channels_; ++c) {
    const float* src = rendered_planes_[static_cast<std::size_t>(c)] + skip;
    float* ring = ring_.data() + static_cast<std::size_t>(c) * ring_capacity_;
    std::size_t w = (ring_read_ + ring_count_) % ring_capacity_;
    std::size_t done = 0;
    // Copies in at most two runs, the second starting at the ring's beginning. Each channel starts
    // from the same write index, so ring_count_ is raised only after the channel loop.
    while (done < keep) {
      const std::size_t run = std::min(keep - done, ring_capacity_ - w);
      std::memcpy(ring + w, src + done, run * sizeof(float));
      done += run;
      w = 0;
    }
  }
  ring_count_ += keep;
}

// Moves up to limit frames from the ring to out, starting at offset in each plane, and returns how
// many were there. It never waits or renders, so callers compare the result with what they need.
std::size_t StreamAdapter::deliver(float* const* out, std::size_t offset, std::size_t limit) {
  const std::size_t n = std::min(limit, ring_count_);
  if (n == 0) return 0;
  for (int c = 0; c < out_channels_; ++c) {
    const float* ring = ring_.data() + static_cast<std::size_t>(c) * ring_capacity_;
    float* dst = out[c] + offset;
    std::size_t r = ring_read_;
    std::size_t done = 0;
    // Splits the copy where the ring wraps: with capacity 10, read index 8 and 5 frames to
    // deliver, it copies 2 and then 3.
    while (done < n) {
      const std::size_t run = std::min(n - done, ring_capacity_ - r);
      std::memcpy(dst + done, ring + r, run * sizeof(float));
      done += run;
      r = 0;
    }
  }
  ring_read_ = (ring_read_ + n) % ring_capacity_;
  ring_count_ -= n;
  out_total_ += n;
  return n;
}

// Takes any number of frames, renders whenever a block fills, and returns the frames written. The
// total returned so far is the total input minus latency_, or zero before that: with a latency of
// 100, two calls of 80 frames return 0 and then 60. One call never writes more than frames samples
// per channel.
std::size_t StreamAdapter::process(const float* const* in, std::size_t frames, float* const* out) {
  if (flushing_) throw std::logic_error("stream adapter: process after flush (reset first)");
  std::size_t written = 0;
  std::size_t i = 0;
  // The second test renders a block that is already full even when no input is left, so a full
  // block is never left in staging for the next call to trip over.
  while (i < frames || staged_count_ == block_at(rendered_in_)) {
    const std::size_t block = block_at(rendered_in_);
    if (staged_count_ < block) {
      const std::size_t take = std::min(frames - i, block - staged_count_);
      for (int c = 0; c < in_channels_; ++c) {
        float* dst = staged_planes_[static_cast<std::size_t>(c)] + staged_count_;
        // A null input array or a null channel is read as silence, and those frames still count as
        // input.
        const float* src = in != nullptr ? in[c] : nullptr;
        if (src != nullptr) {
          std::memcpy(dst, src + i, take * sizeof(float));
        } else {
          std::fill(dst, dst + take, 0.0f);
        }
      }
      staged_count_ += take;
      in_total_ += take;
      i += take;
    }
    if (staged_count_ == block) render_staged();
    // Output owed so far. The comparison comes first because the subtraction is unsigned and would
    // wrap during the first latency_ frames.
    const std::uint64_t due = in_total_ > latency_ ? in_total_ - latency_ : 0;
    const auto wanted = static_cast<std::size_t>(due - out_total_);
    // A block waits for at most its length minus one frames, and latency_ covers that wait plus
    // the engine's delay. A shortfall here means an adapter passed too small a latency or its
    // engine produced too little.
    if (deliver(out, written, wanted) != wanted)
      throw std::logic_error("stream adapter: output behind its latency");
    written += wanted;
  }
  return written;
}

// Drains what is held back plus the tail, up to capacity frames a call. Once more than latency_
// frames have gone in, the calls together return latency_ + tail_ frames. Call it until it returns
// 0 for a nonzero capacity.
std::size_t StreamAdapter::flush(float* const* out, std::size_t capacity) {
  if (!flushing_) {
    // The target is fixed on the first call, so later calls carry on toward the same end. Setting
    // flushing_ also closes the stream to process and to new controls until reset.
    flushing_ = true;
    flush_target_ = in_total_ + tail_;
  }
  std::size_t written = 0;
  while (written < capacity && out_total_ < flush_target_) {
    // Renders only when the ring is empty, so padding blocks cannot overrun it. A render whose
    // output is wholly dropped as engine delay leaves it empty, and the loop simply renders again.
    if (ring_count_ == 0) {
      // Pad the block with silence and render it; padding counts as no input.
      const std::size_t block = block_at(rendered_in_);
      for (int c = 0; c < in_channels_; ++c) {
        float* p = staged_planes_[static_cast<std::size_t>(c)];
        std::fill(p + staged_count_, p + block, 0.0f);
      }
      // in_total_ stays put here, so flush_target_ keeps its meaning and an adapter can tell
      // padding from input by comparing the block start with input_position().
      staged_count_ = block;
      render_staged();
      continue;
    }
    const auto left = static_cast<std::size_t>(flush_target_ - out_total_);
    written += deliver(out, written, std::min(capacity - written, left));
  }
  return written;
}

// Starts a new stream at frame 0. The sample buffers keep their old contents, which is harmless
// because the counters decide what is read, and staging is overwritten before each render.
void StreamAdapter::reset() {
  reset_engine();
  staged_count_ = 0;
  ring_read_ = ring_count_ = 0;
  in_total_ = rendered_in_ = out_total_ = dropped_ = 0;
  flush_target_ = 0;
  flushing_ = false;
}

// ------------------------------------------------------------------ decoder

namespace {

// Rejects bad side information when it is queued, so the caller gets the error at once rather than
// from a later process call.
void check_side_info(const DecoderSideInfo& s) {
  static constexpr std::uint8_t kBands[] = {1, 3, 5, 7, 9, 12, 15, 23};
  // Bits 0..14 stand for the 15 objects. The per-object checks below cover the full set, including
  // objects whose mask bit is clear, so unused entries need valid values too.
  if ((s.object_mask >> 15) != 0) throw std::invalid_argument("decoder side info: object mask above bit 14");
  for (int i = 0; i < 15; ++i) {
    if (std::find(std::begin(kBands), std::end(kBands), s.parameter_bands[i]) == std::end(kBands))
      throw std::invalid_argument("decoder side info: object " + std::to_string(i) +
                                  " has an invalid parameter band count");
    if (s.n_dpoints[i] != 1 && s.n_dpoints[i] != 2)
      throw std::invalid_argument("decoder side info: object " + std::to_string(i) +
                                  " must have 1 or 2 data points");
    if (s.slope_idx[i] > 1)
      throw std::invalid_argument("decoder side info: object " + std::to_string(i) +
                                  " has an invalid slope");
  }
  for (double m : s.matrix)
    if (!std::isfinite(m)) throw std::invalid_argument("decoder side info: upmix gain not finite");
  if (!std::isfinite(s.clipgain) || !std::isfinite(s.phase_new) || !std::isfinite(s.output_scale))
    throw std::invalid_argument("decoder side info: gain not finite");
}

}  // namespace

// Six input planes, five for pcm_ and the last for lfe_, become 16 outputs. The latency is the
// longest wait for a block to fill, kFrame - 1, plus the engine delay that the base class drops.
// The queue gets at least one slot because its size is used as a divisor.
DecoderStream::DecoderStream(const DecoderOptions& options)
    : StreamAdapter(6, 16, kFrame, kEngineDelay, kFrame - 1 + kEngineDelay, kDecoderTail),
      queue_(std::max<std::size_t>(options.side_info_capacity, 1)),
      current_(std::make_unique<DecoderSideInfo>()),
      pcm_(5 * kFrame),
      lfe_(kFrame),
      out_(16 * kFrame) {
  h_ = vell_renderer_create();
  if (h_ == nullptr) throw std::bad_alloc();
  // A constructor that throws does not run its own destructor, so the handle is destroyed by hand.
  // The message is copied first because it is read through that handle.
  if (vell_renderer_set_dc_filter(h_, options.dc_filter ? 1 : 0) != 0 ||
      vell_renderer_set_threads(h_, options.threads) != 0) {
    const std::string text = vell_renderer_last_error(h_);
    vell_renderer_destroy(h_);
    engine_failure("object decoder", text.c_str());
  }
}

DecoderStream::~DecoderStream() { vell_renderer_destroy(h_); }

// Queues parameters for a decoder frame, counted in units of kFrame input frames rather than in
// samples. Returns false when the queue is full and leaves the state unchanged, so the same call
// can be repeated after process has consumed an entry.
bool DecoderStream::set_side_info(std::uint64_t frame, const DecoderSideInfo& info) {
  if (flushing()) throw std::logic_error("decoder stream: side information after flush");
  // The frame still being filled can take new information: after 2 * kFrame + 5 input frames,
  // filling is 2, so frame 2 is accepted and frame 1 is refused.
  const std::uint64_t filling = input_position() / kFrame;
  if (frame < filling)
    throw std::invalid_argument("decoder stream: side information for frame " +
                                std::to_string(frame) + " arrives after frame " +
                                std::to_string(filling) + " started");
  // Frame numbers must strictly increase. any_queued_ is needed because last_frame_ starts at 0,
  // which would otherwise refuse information for frame 0.
  if (any_queued_ && frame <= last_frame_)
    throw std::invalid_argument("decoder stream: side information frames must increase");
  check_side_info(info);
  if (queue_count_ == queue_.size()) return false;
  Queued& q = queue_at(queue_, queue_head_, queue_count_);
  q.frame = frame;
  q.info = info;
  ++queue_count_;
  last_frame_ = frame;
  any_queued_ = true;
  return true;
}

std::size_t DecoderStream::render(std::uint64_t start, const float* const* staged,
                                  std::size_t frames, float* const* out) {
  const std::uint64_t frame = start / kFrame;
  // Takes each entry that is due, the latest one winning. When none is due, current_ keeps the
  // previous parameters, so a frame without side information repeats the last set.
  while (queue_count_ > 0 && queue_[queue_head_].frame <= frame) {
    *current_ = queue_[queue_head_].info;
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
  }
  // The engine wants the five planes back to back at a stride of kFrame, with the sixth in its own
  // buffer.
  for (std::size_t c = 0; c < 5; ++c) std::memcpy(&pcm_[c * kFrame], staged[c], frames * sizeof(float));
  std::memcpy(lfe_.data(), staged[5], frames * sizeof(float));
  const DecoderSideInfo& s = *current_;
  if (vell_renderer_process(h_, pcm_.data(), lfe_.data(), s.object_mask, s.parameter_bands,
                            s.n_dpoints, s.slope_idx, s.dpoint_offsets, s.matrix, s.clipgain,
                            s.phase_new, s.output_scale, out_.data()) != 0)
    engine_failure("object decoder", vell_renderer_last_error(h_));
  for (std::size_t p = 0; p < 16; ++p) std::memcpy(out[p], &out_[p * kFrame], frames * sizeof(float));
  return frames;
}

// Clearing any_queued_ lets frame numbers start again from 0, and current_ returns to its default
// until new side information arrives.
void DecoderStream::reset_engine() {
  vell_renderer_reset(h_);
  queue_head_ = queue_count_ = 0;
  any_queued_ = false;
  last_frame_ = 0;
  *current_ = DecoderSideInfo{};
}

// ------------------------------------------------------- speaker renderer

namespace {

// Called while the base class is being constructed, so an unknown layout throws before buffers are
// sized or an engine handle exists.
int speaker_channels(std::uint32_t layout) {
  const int n = vell_speaker_layout_channel_count(layout);
  if (n <= 0)
    throw std::invalid_argument("speaker stream: layout bitfield " + std::to_string(layout) +
                                " is not one of the renderer's layouts");
  return n;
}

}  // namespace

// With no engine delay to drop and no tail, the only latency is the wait for a block to fill.
// output_channels() can be used for out_ because the base class is constructed before the members.
SpeakerStream::SpeakerStream(std::uint32_t layout_bitfield, const SpeakerOptions& options)
    : StreamAdapter(16, speaker_channels(layout_bitfield), kBlock, 0, kBlock - 1, 0),
      layout_(layout_bitfield),
      queue_(std::max<std::size_t>(options.event_capacity, 1)),
      pcm_(16 * kBlock),
      out_(static_cast<std::size_t>(output_channels()) * kBlock) {
  // Sized for the case that a full queue falls into one block, so render never allocates. Each
  // event takes 15 objects, with three coordinates each, which gives 45.
  const std::size_t cap = queue_.size();
  offsets_.resize(cap);
  ramps_.resize(cap);
  coords_.resize(45 * cap);
  regions_.resize(15 * cap);
  flags_.resize(15 * cap);
  gains_.resize(15 * cap);
  // Created last, after the buffers, so an allocation failure above leaves no handle behind.
  h_ = vell_speaker_renderer_create(layout_bitfield);
  if (h_ == nullptr) throw std::bad_alloc();
}

SpeakerStream::~SpeakerStream() { vell_speaker_renderer_destroy(h_); }

// Checks the whole event before looking at queue space, so an invalid event throws even when the
// queue is full. A false return changes nothing and the event can be offered again.
bool SpeakerStream::add_event(const SpeakerEvent& event) {
  check_control_position(event.position, last_position_);
  for (int o = 0; o < 15; ++o) {
    const SpeakerObjectMeta& m = event.objects[o];
    if (m.x > 32767 || m.y > 32767 || m.z > 32767)
      throw std::invalid_argument("speaker event: object " + std::to_string(o) +
                                  " coordinate above 32767");
    if (m.region > 6)
      throw std::invalid_argument("speaker event: object " + std::to_string(o) +
                                  " region above 6");
    if (!std::isfinite(m.gain))
      throw std::invalid_argument("speaker event: object " + std::to_string(o) +
                                  " gain not finite");
  }
  if (queue_count_ == queue_.size()) return false;
  queue_at(queue_, queue_head_, queue_count_) = event;
  ++queue_count_;
  last_position_ = event.position;
  return true;
}

std::size_t SpeakerStream::render(std::uint64_t start, const float* const* staged,
                                  std::size_t frames, float* const* out) {
  // Events inside this block go with it at their offsets; the engine snaps
  // them to its 32-frame boundaries, the same wherever the block starts.
  std::uint32_t count = 0;
  // Positions never decrease along the queue, so the first event past the block's end stops the
  // search and the rest wait for later blocks.
  while (queue_count_ > 0 && queue_[queue_head_].position < start + frames) {
    const SpeakerEvent& e = queue_[queue_head_];
    // Cannot go negative: an event was accepted no earlier than the input position, and events due
    // in earlier blocks have already left the queue. An event at 520 in a block starting at 512
    // gets offset 8.
    offsets_[count] = static_cast<std::uint32_t>(e.position - start);
    ramps_[count] = e.ramp;
    for (int o = 0; o < 15; ++o) {
      const SpeakerObjectMeta& m = e.objects[o];
      // Tables run event by event, then object by object: event 2, object 4 gives k = 34, so its
      // coordinates sit at 102..104.
      const std::size_t k = 15 * count + static_cast<std::size_t>(o);
      coords_[3 * k] = m.x;
      coords_[3 * k + 1] = m.y;
      coords_[3 * k + 2] = m.z;
      regions_[k] = m.region;
      flags_[k] = m.elevation ? 1 : 0;
      gains_[k] = m.gain;
    }
    ++count;
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
  }
  interleave(staged, 16, frames, pcm_.data());
  if (vell_speaker_renderer_process(h_, pcm_.data(), static_cast<std::uint32_t>(frames), count,
                                    offsets_.data(), ramps_.data(), coords_.data(),
                                    regions_.data(), flags_.data(), gains_.data(),
                                    out_.data()) != 0)
    engine_failure("speaker renderer", vell_speaker_renderer_last_error(h_));
  const auto channels = static_cast<std::size_t>(output_channels());
  deinterleave(out_.data(), channels, frames, out);
  return frames;
}

// Drops queued events as well, and last_position_ goes back to 0 so that new events may start from
// the beginning.
void SpeakerStream::reset_engine() {
  vell_speaker_renderer_reset(h_);
  queue_head_ = queue_count_ = 0;
  last_position_ = 0;
}

// ------------------------------------------------------ binaural renderer

BinauralRoom dry_binaural_room() { return BinauralRoom{}; }

namespace {

// The engine receives most of these tables as bare pointers without a length, so a short vector
// would be read past its end. The tap tables grow with the tap count, by 128 gains and 16 matrix
// entries for each tap.
void check_binaural_room(const BinauralRoom& r) {
  const std::size_t a = r.allpass_delays.size();
  const std::size_t t = r.tap_delays.size();
  if (r.allpass_coefficients.size() != a || r.line_gains.size() != 512 ||
      r.late_gains.size() != 256 || r.ear_gains.size() != 1024 || r.tap_gains.size() != 128 * t ||
      r.tap_matrices.size() != 16 * t)
    throw std::invalid_argument("binaural room: table sizes do not match");
}

}  // namespace

// The base class drops kLatencySamples from the start of the output, and the tail is the filter
// banks' ring-out plus what the room states. The 4928 weights are 16 objects x 2 ears x 77 bands x
// 2 parts, zero until an update sets them.
BinauralStream::BinauralStream(const KernelSet& kernels, const BinauralRoom& room,
                               const BinauralOptions& options)
    : StreamAdapter(16, 2, kBlock, static_cast<std::size_t>(kLatencySamples),
                    kBlock - 1 + static_cast<std::size_t>(kLatencySamples),
                    kFilterBankTail + room.tail_frames),
      gain_(options.output_gain),
      queue_(std::max<std::size_t>(options.update_capacity, 1)),
      weights_(4928, 0.0),
      sends_(16, 0.0),
      objects_(16 * kBlock),
      out_(2 * kBlock) {
  // These checks come before the handle is created, so throwing here needs no cleanup.
  if (!std::isfinite(gain_)) throw std::invalid_argument("binaural stream: output gain not finite");
  check_binaural_room(room);
  h_ = vell_binaural_renderer_create();
  if (h_ == nullptr) throw std::bad_alloc();
  // Used after the handle exists: copies the message, frees the handle, then throws, since the
  // destructor does not run for an object whose constructor failed.
  const auto fail = [this] {
    const std::string text = vell_binaural_renderer_last_error(h_);
    vell_binaural_renderer_destroy(h_);
    engine_failure("binaural renderer", text.c_str());
  };
  if (vell_binaural_renderer_configure_kernels(
          h_, kernels.analysis_window.data(), kernels.hybrid_matrix.data(), kernels.entries.data(),
          kernels.weights.data(), kernels.entry_count, kernels.synthesis_matrix.data(),
          kernels.synthesis_window.data()) != 0)
    fail();
  if (vell_binaural_renderer_configure_room(
          h_, 64, static_cast<std::uint32_t>(room.allpass_delays.size()),
          room.allpass_delays.data(), room.allpass_coefficients.data(), room.room_delays,
          room.feedback_matrix, room.late_delay, room.line_gains.data(), room.late_gains.data(),
          room.ear_gains.data(), static_cast<std::uint32_t>(room.tap_delays.size()),
          room.tap_delays.data(), room.tap_gains.data(), room.tap_matrices.data()) != 0)
    fail();
}

BinauralStream::~BinauralStream() { vell_binaural_renderer_destroy(h_); }

// An update replaces the ear weights and the room send of one object and leaves the others alone.
// It is validated first, then queued; false means the queue is full and nothing was kept.
bool BinauralStream::set_object(const BinauralObject& update) {
  check_control_position(update.position, last_position_);
  if (update.object < 0 || update.object > 15)
    throw std::invalid_argument("binaural stream: object " + std::to_string(update.object) +
                                " out of range 0..15");
  for (const auto& ear : update.ears)
    for (const auto& w : ear)
      if (!std::isfinite(w.real()) || !std::isfinite(w.imag()))
        throw std::invalid_argument("binaural stream: ear weight not finite");
  if (!std::isfinite(update.room_send))
    throw std::invalid_argument("binaural stream: room send not finite");
  if (queue_count_ == queue_.size()) return false;
  queue_at(queue_, queue_head_, queue_count_) = update;
  ++queue_count_;
  last_position_ = update.position;
  return true;
}

std::uint64_t BinauralStream::effective_block(std::uint64_t position) {
  // The block whose band samples lie nearest the position; a control at 0
  // sets the state the stream starts from.
  if (position == 0) return 0;
  // Adding half a block before the division rounds to the nearest block start, and kBandLag moves
  // the control to where the engine weights the samples of that frame.
  return (position + kBandLag + kBlock / 2) / kBlock * kBlock;
}

std::size_t BinauralStream::render(std::uint64_t start, const float* const* staged,
                                   std::size_t frames, float* const* out) {
  // effective_block never decreases with position, so testing the head of the queue is enough.
  // Updates due at the same block are written in order, and a later one for the same object
  // overwrites the earlier.
  while (queue_count_ > 0 && effective_block(queue_[queue_head_].position) <= start) {
    const BinauralObject& u = queue_[queue_head_];
    for (int e = 0; e < 2; ++e)
      for (int b = 0; b < 77; ++b) {
        // Index order is object, ear, band, then real and imaginary part: object 3, ear 1, band 10
        // gives 2 * (7 * 77 + 10) = 1098.
        const std::size_t k = 2 * ((2 * static_cast<std::size_t>(u.object) + static_cast<std::size_t>(e)) * 77 +
                                   static_cast<std::size_t>(b));
        weights_[k] = u.ears[e][b].real();
        weights_[k + 1] = u.ears[e][b].imag();
      }
    sends_[static_cast<std::size_t>(u.object)] = u.room_send;
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
  }
  interleave(staged, 16, frames, objects_.data());
  // No frame count is passed, so this adapter depends on being given whole blocks of kBlock
  // frames, also while flushing, where the base class pads the last one with silence.
  if (vell_binaural_renderer_process(h_, objects_.data(), weights_.data(), sends_.data(), gain_,
                                     out_.data()) != 0)
    engine_failure("binaural renderer", vell_binaural_renderer_last_error(h_));
  deinterleave(out_.data(), 2, frames, out);
  return frames;
}

// The weights and sends live in this class and go to the engine with each call, so they must be
// cleared here for the next stream to start from zero.
void BinauralStream::reset_engine() {
  vell_binaural_renderer_reset(h_);
  queue_head_ = queue_count_ = 0;
  last_position_ = 0;
  std::fill(weights_.begin(), weights_.end(), 0.0);
  std::fill(sends_.begin(), sends_.end(), 0.0);
}

// ----------------------------------------------------------- SOFA renderer

SofaRoom dry_sofa_room() {
  // Turns off both reflections and late reverberation; the other fields keep their defaults and
  // are still handed to the engine.
  SofaRoom r;
  r.reflections = false;
  r.late_reverberation = false;
  return r;
}

namespace {

// Frames after an input frame that the SOFA renderer can still answer it:
// the filter banks, the longest path the source rings can hold, and the late
// reverberation's decay to -60 dB.
std::size_t sofa_tail(const Field& field, const SofaRoom& room) {
  const double limit = std::max(field.limits[1], field.limits[3]);
  // Rounded up to size the ring, while the direct path below rounds down to whole slots. A limit
  // of 100 frames gives 2 slots here, so the path part is 1022 + 64 * 257 = 17470 frames with
  // reflections and 1022 + 64 = 1086 without.
  const double delay_blocks = std::ceil(limit / 64.0);
  // A path's whole-slot delay is at most ring length - 1 slots, the ring
  // being 256 + delay_blocks slots; direct paths stay within the limits.
  const double path_slots = room.reflections ? 255.0 + delay_blocks : std::floor(limit / 64.0);
  double frames = static_cast<double>(kFilterBankTail) + 64.0 * path_slots;
  if (room.late_reverberation) {
    double late = 0.0;
    for (int k = 0; k < 4; ++k) {
      const double g = std::fabs(room.late_line_gains[k]);
      const double length = room.late_line_lengths[k];
      // A line loses a factor g per pass, and 60 dB is a factor of 1000, so it needs 3 / -log10(g)
      // passes after the first. For g = 0.5 and a length of 1000 that is about 10,966 frames. A
      // gain of 1 or more never decays and takes the cap.
      late = std::max(late, g < 1.0 ? length * (1.0 + 3.0 / -std::log10(g)) : kMaxTailFrames);
    }
    for (int k = 0; k < 2; ++k) {
      const double a = std::fabs(room.allpass_coefficients[k]);
      const double length = room.allpass_lengths[k];
      // Allpass decays are added to the longest line's decay, whereas the lines were compared by
      // maximum. A zero coefficient adds just one pass of its length.
      late += a < 1.0 ? length * (1.0 + (a > 0.0 ? 3.0 / -std::log10(a) : 0.0)) : kMaxTailFrames;
    }
    // The longer of the two rings decides the tail; they are not added together. checked_frames
    // then limits the result, which may exceed the cap after several additions.
    frames = std::max(frames, late);
  }
  return checked_frames(frames);
}

}  // namespace

// No engine delay is given to the base class, so it drops nothing and takes the frames the engine
// returns as already aligned. The latency still includes kLatencySamples, which leaves room for
// the engine to return fewer frames than it was fed.
SofaStream::SofaStream(const KernelSet& kernels, const Field& field, const SofaRoom& room,
                       const SofaOptions& options)
    : StreamAdapter(16, 2, kBlock, 0, kBlock - 1 + static_cast<std::size_t>(kLatencySamples),
                    sofa_tail(field, room)),
      queue_(std::max<std::size_t>(options.update_capacity, 1)),
      in_(16 * kBlock),
      out_(2 * kBlock) {
  // The engine gets these tables without lengths, so the sizes are checked here: per field
  // coefficient, 2 ears x 77 bands x 2 parts for the response and 2 ears for the delay.
  if (field.coefficients.size() != static_cast<std::size_t>(kFieldCoefficients) * 2 * 77 * 2 ||
      field.delays.size() != static_cast<std::size_t>(kFieldCoefficients) * 2 ||
      field.band_frequencies.size() != 77)
    throw std::invalid_argument("sofa stream: field tables have the wrong size");
  h_ = vell_sofa_binaural_create();
  if (h_ == nullptr) throw std::bad_alloc();
  const auto fail = [this] {
    const std::string text = vell_sofa_binaural_last_error(h_);
    vell_sofa_binaural_destroy(h_);
    engine_failure("sofa renderer", text.c_str());
  };
  if (vell_sofa_binaural_configure_kernels(
          h_, kernels.analysis_window.data(), kernels.hybrid_matrix.data(), kernels.entries.data(),
          kernels.weights.data(), kernels.entry_count, kernels.synthesis_matrix.data(),
          kernels.synthesis_window.data()) != 0)
    fail();
  if (vell_sofa_binaural_configure_field(h_, field.coefficients.data(), field.delays.data(),
                                         field.limits, field.band_frequencies.data(),
                                         field.reference_distance) != 0)
    fail();
  if (vell_sofa_binaural_configure_room(
          h_, room.size, room.listener, room.wall_gains, room.late_line_lengths,
          room.late_line_gains, room.speed_of_sound, room.damping, room.late_output_gain,
          room.allpass_lengths, room.allpass_coefficients, room.reflections ? 1 : 0,
          room.late_reverberation ? 1 : 0) != 0)
    fail();
}

SofaStream::~SofaStream() { vell_sofa_binaural_destroy(h_); }

// Queues a change to one source, in position order. Bad values throw before the queue is examined;
// a full queue returns false and keeps last_position_, so the caller can process some input and
// try again.
bool SofaStream::set_source(const SofaSource& update) {
  check_control_position(update.position, last_position_);
  if (update.source < 0 || update.source > 15)
    throw std::invalid_argument("sofa stream: source " + std::to_string(update.source) +
                                " out of range 0..15");
  if (update.distance_scale > 2) throw std::invalid_argument("sofa stream: distance scale above 2");
  if (!std::isfinite(update.xyz[0]) || !std::isfinite(update.xyz[1]) ||
      !std::isfinite(update.xyz[2]) || !std::isfinite(update.gain))
    throw std::invalid_argument("sofa stream: source position or gain not finite");
  if (queue_count_ == queue_.size()) return false;
  queue_at(queue_, queue_head_, queue_count_) = update;
  ++queue_count_;
  last_position_ = update.position;
  return true;
}

std::uint64_t SofaStream::effective_position(std::uint64_t position) {
  if (position == 0) return 0;  // the state the stream starts from
  // Rounds to the nearest slot boundary. With 64-frame slots, position 100 becomes 772 after the
  // lag and lands at 768. The result is then at least 641 frames past the position, so a newly
  // accepted update cannot cut the current block shorter than what is already staged.
  return (position + kBandLag + kSlot / 2) / kSlot * kSlot;
}

// Gives the length of the block starting at start, which lets updates fall on block edges although
// the engine takes source changes only between calls. The base class asks again on each pass, so
// the answer follows updates queued while a block is filling.
std::size_t SofaStream::block_at(std::uint64_t start) const {
  // Cut at the first update boundary past the block start; updates whose
  // boundary is the start itself apply before the block.
  for (std::size_t i = 0; i < queue_count_; ++i) {
    // Boundaries never decrease along the queue, so the first one past start is the nearest. With
    // start at 640 and a boundary at 704, the block is 64 frames.
    const std::uint64_t at = effective_position(queue_[(queue_head_ + i) % queue_.size()].position);
    if (at > start) return static_cast<std::size_t>(std::min<std::uint64_t>(at - start, kBlock));
  }
  return kBlock;
}

std::size_t SofaStream::render(std::uint64_t start, const float* const* staged,
                               std::size_t frames, float* const* out) {
  // Source state is held by the engine, so an update is passed on once and then removed. This must
  // happen before the block is processed, because block_at ended the previous block at this
  // boundary.
  while (queue_count_ > 0 && effective_position(queue_[queue_head_].position) <= start) {
    const SofaSource& u = queue_[queue_head_];
    if (vell_sofa_binaural_set_source(h_, static_cast<std::uint32_t>(u.source), u.xyz,
                                      u.distance_scale, u.gain, u.active ? 1 : 0, u.lfe ? 1 : 0,
                                      u.smooth ? 1 : 0) != 0)
      engine_failure("sofa renderer", vell_sofa_binaural_last_error(h_));
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
  }
  const auto n = static_cast<std::uint32_t>(frames);
  std::int32_t got;
  // True only when the whole block lies past the end of the input. A last block that is partly
  // input goes through process with its silent padding; the blocks after it ask the engine for its
  // remaining output instead.
  if (flushing() && start >= input_position()) {
    got = vell_sofa_binaural_finish(h_, n, out_.data(), n);
  } else {
    interleave(staged, 16, frames, in_.data());
    got = vell_sofa_binaural_process(h_, in_.data(), n, out_.data(), 1.0);
  }
  // A negative result is an error; otherwise it is the number of frames produced, which may be
  // less than the block and is what the base class must count.
  if (got < 0) engine_failure("sofa renderer", vell_sofa_binaural_last_error(h_));
  const auto produced = static_cast<std::size_t>(got);
  deinterleave(out_.data(), 2, produced, out);
  return produced;
}

// Pending updates are dropped, and source state is left to the engine's own reset because no copy
// is kept here.
void SofaStream::reset_engine() {
  vell_sofa_binaural_reset(h_);
  queue_head_ = queue_count_ = 0;
  last_position_ = 0;
}

}  // namespace vell::host
