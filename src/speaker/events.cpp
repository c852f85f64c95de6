// Metadata events: new per-speaker targets for every object and the ramps
// that lead to them.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "speaker/panning.h"
#include "speaker/renderer.h"

namespace vell::speaker {

// Turns one metadata event into gain targets. Each object is panned over the floor rows of its
// region and, when raised, the top rows, then scaled by the position-dependent attenuation and its
// own gain. Every object and speaker pair then either starts a linear ramp or takes its target at
// once. Gains are kept in speaker order and again in channel order, and list_channel_objects runs
// last because it reads the finished live masks.
double attenuation_weight(double y, double z) noexcept {
  return std::min(1.0, y / 0.6 + std::clamp((z - 0.2) / 0.8, 0.0, 1.0));
}

// Null regions, elevation_flags or gains mean region 0, elevated and gain 1 for every object. A
// region number indexes layout.regions directly, so it must be 0 to 6.
void Renderer::apply_event(std::uint64_t event, const std::uint32_t* ramp_durations,
                           const std::uint16_t* coordinates, const std::uint8_t* regions,
                           const std::uint8_t* elevation_flags, const double* gains) noexcept {
  // At most 134217728 blocks, so the count fits a signed 32-bit value.
  const std::int32_t ramp = static_cast<std::int32_t>(nearest_block(ramp_durations[event]));
  const std::uint16_t* coords = coordinates + event * kCoordsPerEvent;
  const std::size_t base = static_cast<std::size_t>(event) * kObjects;
  const int channels = layout.channel_count;
  ramp_left = ramp;

  for (int o = 0; o < kObjects; ++o) {
    const std::uint8_t r = regions != nullptr ? regions[base + o] : 0;
    const bool elevated = elevation_flags != nullptr ? elevation_flags[base + o] != 0 : true;
    const double g = gains != nullptr ? gains[base + o] : 1.0;
    const std::uint16_t qz = coords[kCoordsPerObject * o + 2];
    const double x = coords[kCoordsPerObject * o] * kQ15Scale;
    const double y = coords[kCoordsPerObject * o + 1] * kQ15Scale;
    const double z = qz * kQ15Scale;

    const RegionGeometry& region = layout.regions[r];
    const std::uint8_t d = region.dimension;
    // With exponent 1, y = 0.5 already reaches 1, and the min holds deeper objects there. The top
    // plane below uses the plain y.
    const double y_floor = std::min(1.0, std::ldexp(y, floor_exponent));

    double pan[speaker_tables::kMaxRegionSpeakers];
    plane_gains(region, region.floor_groups, region.floor_group_count, x, y_floor, d, pan);
    if (d == 3 && elevated && qz > 0) {
      double top[speaker_tables::kMaxRegionSpeakers];
      plane_gains(region, region.top_groups, region.top_group_count, x, y, d, top);
      // At full height the top gains are copied exactly, as the cosine of a rounded half pi is not
      // quite zero.
      if (qz >= speaker_tables::kQ15Max) {
        std::copy(top, top + speaker_tables::kMaxRegionSpeakers, pan);
      } else {
        // Sine and cosine keep the summed squares of the two weights at one: z = 0.5 gives each
        // plane about 0.707.
        double s = 0.0, c = 0.0;
        ::sincos(kHalfPi * z, &s, &c);
        for (int p = 0; p < speaker_tables::kMaxRegionSpeakers; ++p)
          pan[p] = c * pan[p] + s * top[p];
      }
    }

    // The weight scales the decibels, not the gain: on the floor at y = 0.3 it is 0.5, so -4.5 dB
    // acts as -2.25 dB, a factor of about 0.77.
    const double loudness = std::pow(10.0, attenuation_weight(y, z) * attenuation_db / 20.0) * g;
    // Speakers outside the region keep a zero target, so an object that changes region fades out
    // of its old speakers.
    double next[kSpeakers] = {};
    for (int p = 0; p < region.speaker_count; ++p)
      next[region.speakers[p].index] = pan[p] * loudness;

    // The channel-order copies the mix kernels read are written in the same
    // pass (a pair ramps or keeps its target; it is live while it ramps or
    // its target is not zero).
    std::uint16_t live = 0, ramping = 0;
    for (int j = 0; j < channels; ++j) {
      const int ch = speaker_channel[j];
      const auto bit = static_cast<std::uint16_t>(1u << ch);
      const double c = current_gain[o][j];
      target_gain[o][j] = next[j];
      mix_target[o][ch] = next[j];
      if (std::fabs(next[j] - c) >= kJumpThreshold && ramp != 0) {
        // The step is per block: going from 0 to 1 over 4 blocks adds 0.25 each.
        const double step = (next[j] - c) / ramp;
        ramp_blocks_left[o][j] = ramp;
        gain_step[o][j] = step;
        mix_gain[o][ch] = c;
        mix_step[o][ch] = step;
        ramping = static_cast<std::uint16_t>(ramping | bit);
        live = static_cast<std::uint16_t>(live | bit);
      } else {
        current_gain[o][j] = next[j];
        ramp_blocks_left[o][j] = 0;
        gain_step[o][j] = 0.0;
        mix_gain[o][ch] = next[j];
        mix_step[o][ch] = 0.0;
        if (next[j] != 0.0) live = static_cast<std::uint16_t>(live | bit);
      }
    }
    live_channels[o] = live;
    ramp_channels[o] = ramping;
    stepped_channels[o] = ramping;
  }
  list_channel_objects();
}

void Renderer::list_channel_objects() noexcept {
  for (std::uint8_t& n : channel_object_count) n = 0;
  for (int o = 0; o < kObjects; ++o) {
    // Clearing the lowest set bit each round visits only live channels: mask 0b1010 gives channel
    // 1, then 3.
    for (unsigned bits = live_channels[o]; bits != 0; bits &= bits - 1) {
      const int ch = __builtin_ctz(bits);
      channel_objects[ch][channel_object_count[ch]++] = static_cast<std::uint8_t>(o);
    }
  }
}

}  // namespace vell::speaker
