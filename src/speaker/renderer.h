// State of one speaker renderer: 15 objects panned onto one fixed layout
// with per-object, per-speaker gain ramps advanced in 32-sample blocks.
// One fixed-size object per handle; nothing is allocated after create.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/cpu.h"
#include "common/errors.h"
#include "speaker/layouts.h"

namespace vell::speaker {

constexpr int kObjects = 15;
constexpr int kCoordsPerObject = 3;  // Q15 x, y, z
constexpr std::size_t kCoordsPerEvent = kObjects * kCoordsPerObject;  // 45
constexpr int kSpeakers = 16;        // speaker indices per layout, at most
constexpr int kFrameValues = 16;     // LFE + 15 objects per input frame
constexpr std::uint32_t kBlock = 32;
constexpr int kLfeChannel = 3;
constexpr double kJumpThreshold = 0.0001;

class Renderer {
 public:
  // Null for an unlisted bitfield or when memory is short.
  static Renderer* create(std::uint32_t bitfield) noexcept;
  static void destroy(Renderer* r) noexcept;

  std::int32_t reset() noexcept;

  // Sets new targets for all objects from event `event` and starts or
  // cancels the ramps towards them. The event must have been validated.
  void apply_event(std::uint64_t event, const std::uint32_t* ramp_durations,
                   const std::uint16_t* coordinates, const std::uint8_t* regions,
                   const std::uint8_t* elevation_flags, const double* gains) noexcept;

  std::int32_t process(const float* pcm, std::uint32_t sample_count, std::uint32_t metadata_count,
                       const std::uint32_t* offsets, const std::uint32_t* ramp_durations,
                       const std::uint16_t* coordinates, const std::uint8_t* regions,
                       const std::uint8_t* elevation_flags, const double* gains,
                       double* out) noexcept;

  const speaker_tables::LayoutRecord& layout;
  double attenuation_db = 0.0;
  std::int32_t floor_exponent = 0;
  double current_gain[kObjects][kSpeakers] = {};
  double target_gain[kObjects][kSpeakers] = {};
  double gain_step[kObjects][kSpeakers] = {};
  std::int32_t ramp_blocks_left[kObjects][kSpeakers] = {};
  std::uint8_t speaker_channel[kSpeakers] = {};
  // The same gains as the mix kernels read them, by output channel: the
  // gain at the start of the next block (the current gain) and the step per
  // block while ramping, else 0. Bit c of live_channels: the pair feeding
  // channel c is not silent; of ramp_channels: it is ramping.
  double mix_gain[kObjects][kSpeakers] = {};
  double mix_step[kObjects][kSpeakers] = {};
  // Ramps advance in this channel order only: the mix kernels step the
  // gain of each ramping pair as they read it, and an event starts every
  // ramp with the same length and stops all others, so one count of blocks
  // left serves them all. The speaker-order gains and counts are brought up
  // to date before an event and when a call returns (speaker_state_stale:
  // due).
  double mix_target[kObjects][kSpeakers] = {};
  std::int32_t ramp_left = 0;
  bool speaker_state_stale = false;
  // Pairs that ramped since the last event: the only ones blocks change.
  std::uint16_t stepped_channels[kObjects] = {};
  std::uint16_t live_channels[kObjects] = {};
  std::uint16_t ramp_channels[kObjects] = {};
  // The objects feeding each channel (live pairs), in object order.
  std::uint8_t channel_objects[kSpeakers][kObjects] = {};
  std::uint8_t channel_object_count[kSpeakers] = {};
  KernelLevel level = KernelLevel::kBaseline;  // kernel_level() at create; tests set it
  char error[kErrorCapacity] = {};

 private:
  explicit Renderer(const speaker_tables::LayoutRecord& record) noexcept;

  // First failing check of the arguments, or null when all pass.
  const char* validate(const float* pcm, std::uint32_t sample_count,
                       std::uint32_t metadata_count, const std::uint32_t* offsets,
                       const std::uint32_t* ramp_durations, const std::uint16_t* coordinates,
                       const std::uint8_t* regions, const double* gains,
                       double* out) const noexcept;
  void render_block(const float* pcm, std::uint32_t block, double* out) noexcept;
  // Rebuilds channel_objects from live_channels.
  void list_channel_objects() noexcept;
  // The gain state at the end of a block: ramps advance by one step.
  void advance_ramps() noexcept;
  // current_gain and ramp_blocks_left from the channel-order state.
  void store_speaker_state() noexcept;
};

// Whole 32-sample blocks of a duration or offset, to the nearest block;
// an exact half block rounds down.
constexpr std::uint64_t nearest_block(std::uint32_t samples) {
  return (static_cast<std::uint64_t>(samples) + 15u) / kBlock;
}

// Share of the layout attenuation an object takes from its depth y and
// height z: 0 at the front on the floor, 1 at or behind y = 0.6.
double attenuation_weight(double y, double z) noexcept;

}  // namespace vell::speaker
