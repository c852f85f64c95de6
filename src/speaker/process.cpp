// Block render: events at block boundaries, LFE pass-through and the object
// mix with per-sample ramp interpolation.
#include <cmath>
#include <cstddef>

#include "speaker/renderer.h"

namespace vell::speaker {

namespace {
constexpr double kBlockStep = 0.03125;  // 1 / kBlock
}  // namespace

const char* Renderer::validate(const float* pcm, std::uint32_t sample_count,
                               std::uint32_t metadata_count, const std::uint32_t* offsets,
                               const std::uint32_t* ramp_durations,
                               const std::uint16_t* coordinates, const std::uint8_t* regions,
                               const double* gains, double* out) const noexcept {
  if (pcm == nullptr || out == nullptr)
    return "null PCM pointer passed to vell_speaker_renderer_process";
  if (sample_count % kBlock != 0) return "sample_count must be a multiple of 32";
  if (metadata_count == 0) return nullptr;
  if (ramp_durations == nullptr || coordinates == nullptr || offsets == nullptr)
    return "metadata arrays are null while metadata_count is nonzero";
  for (std::size_t k = 0; k < metadata_count; ++k) {
    if (offsets[k] > sample_count) return "metadata offset exceeds sample_count";
    if (k > 0 && offsets[k] < offsets[k - 1]) return "metadata offsets must be nondecreasing";
    const std::uint16_t* coords = coordinates + k * kCoordsPerEvent;
    for (std::size_t o = 0; o < kObjects; ++o) {
      const std::size_t i = k * kObjects + o;
      if (regions != nullptr && regions[i] > 6) return "region index is above 6";
      if (gains != nullptr && !std::isfinite(gains[i])) return "object gain is not finite";
      if (coords[3 * o] > speaker_tables::kQ15Max || coords[3 * o + 1] > speaker_tables::kQ15Max ||
          coords[3 * o + 2] > speaker_tables::kQ15Max)
        return "Q15 object coordinate is above 32767";
    }
  }
  return nullptr;
}

// Mixes one block into a channel-major scratch block so the inner loops
// run over contiguous samples, then stores it interleaved. Each output sample
// still sums 0 + object 0 + object 1 + ... in object order.
void Renderer::render_block(const float* pcm, std::uint32_t block, double* out) noexcept {
  const std::size_t m = layout.channel_count;
  const std::size_t s0 = static_cast<std::size_t>(block) * kBlock;
  const float* in = pcm + s0 * kFrameValues;
  double* dst = out + s0 * m;

  // Offsets l / 32 of the ramp within a block (exact).
  static constexpr auto kRampPos = [] {
    struct Table {
      double v[kBlock];
    } t{};
    for (std::uint32_t l = 0; l < kBlock; ++l) t.v[l] = static_cast<double>(l) * kBlockStep;
    return t;
  }();

  double mix[kSpeakers][kBlock];
  bool fed[kSpeakers] = {};
  double signal[kBlock];

  for (int o = 0; o < kObjects; ++o) {
    bool loaded = false;
    for (std::size_t j = 0; j < m; ++j) {
      if (target_gain[o][j] == 0.0 && ramp_blocks_left[o][j] == 0) continue;
      if (!loaded) {
        for (std::size_t l = 0; l < kBlock; ++l)
          signal[l] = static_cast<double>(in[l * kFrameValues + 1 + static_cast<std::size_t>(o)]);
        loaded = true;
      }
      const std::size_t ch = speaker_channel[j];
      double* acc = mix[ch];
      if (!fed[ch]) {
        for (std::size_t l = 0; l < kBlock; ++l) acc[l] = 0.0;
        fed[ch] = true;
      }
      if (ramp_blocks_left[o][j] > 0) {
        const double g0 = current_gain[o][j];
        const double step = gain_step[o][j];
        for (std::size_t l = 0; l < kBlock; ++l) acc[l] += (g0 + kRampPos.v[l] * step) * signal[l];
        current_gain[o][j] = g0 + step;
        if (--ramp_blocks_left[o][j] == 0) current_gain[o][j] = target_gain[o][j];
      } else {
        const double g = target_gain[o][j];
        for (std::size_t l = 0; l < kBlock; ++l) acc[l] += g * signal[l];
        current_gain[o][j] = g;
      }
    }
  }

  for (std::size_t ch = 0; ch < m; ++ch) {
    if (!fed[ch]) continue;
    for (std::size_t l = 0; l < kBlock; ++l) dst[l * m + ch] += mix[ch][l];
  }
  if (layout.speaker_bitfield & 0x4u) {
    for (std::size_t l = 0; l < kBlock; ++l)
      dst[l * m + kLfeChannel] = static_cast<double>(in[l * kFrameValues]);
  }
}

std::int32_t Renderer::process(const float* pcm, std::uint32_t sample_count,
                               std::uint32_t metadata_count, const std::uint32_t* offsets,
                               const std::uint32_t* ramp_durations,
                               const std::uint16_t* coordinates, const std::uint8_t* regions,
                               const std::uint8_t* elevation_flags, const double* gains,
                               double* out) noexcept {
  clear_error(error);
  if (const char* msg = validate(pcm, sample_count, metadata_count, offsets, ramp_durations,
                                 coordinates, regions, gains, out)) {
    set_error(error, msg);
    return -1;
  }

  const std::size_t total = static_cast<std::size_t>(sample_count) * layout.channel_count;
  for (std::size_t i = 0; i < total; ++i) out[i] = 0.0;

  const std::uint32_t blocks = sample_count / kBlock;
  std::uint64_t k = 0;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    while (k < metadata_count && nearest_block(offsets[k]) == b) {
      apply_event(k, ramp_durations, coordinates, regions, elevation_flags, gains);
      ++k;
    }
    render_block(pcm, b, out);
  }
  // Events on the closing boundary govern the next call.
  while (k < metadata_count && nearest_block(offsets[k]) == blocks) {
    apply_event(k, ramp_durations, coordinates, regions, elevation_flags, gains);
    ++k;
  }
  // Validated offsets never align past the closing boundary, so this only
  // guards the alignment rule; it would keep what was rendered.
  if (k < metadata_count) {
    set_error(error, "metadata alignment produced an event outside this process call");
    return -1;
  }
  return 0;
}

}  // namespace vell::speaker
