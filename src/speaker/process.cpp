// Block render: events at block boundaries, LFE pass-through and the object
// mix with per-sample ramp interpolation, each output sample written once.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/lanes.h"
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

namespace {

// Offsets l / 32 of the ramp within a block (exact).
struct RampPositions {
  double v[kBlock];
};
constexpr RampPositions kRampPos = [] {
  RampPositions t{};
  for (std::uint32_t l = 0; l < kBlock; ++l) t.v[l] = static_cast<double>(l) * kBlockStep;
  return t;
}();

// Square transpose of vectors in registers: out[k] holds lane k of every in[i].
[[gnu::always_inline]] inline void transpose(Lanes2* out, const Lanes2* in) {
  out[0] = __builtin_shufflevector(in[0], in[1], 0, 2);
  out[1] = __builtin_shufflevector(in[0], in[1], 1, 3);
}

[[gnu::always_inline]] inline void transpose(Lanes4* out, const Lanes4* in) {
  const Lanes4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 2, 6);
  const Lanes4 t1 = __builtin_shufflevector(in[0], in[1], 1, 5, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 2, 6);
  const Lanes4 t3 = __builtin_shufflevector(in[2], in[3], 1, 5, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Four floats from p as doubles. The compiler turns a four-lane conversion
// into two two-lane ones and an insert, three times the instructions of
// the one conversion from memory.
[[gnu::always_inline]] inline void load_doubles(Lanes2& v, const float* p) {
  using F = FloatLanes<Lanes2>::type;
  F f;
  std::memcpy(&f, p, sizeof f);
  v = __builtin_convertvector(f, Lanes2);
}

[[gnu::always_inline]] inline void load_doubles(Lanes4& v, const float* p) {
#if defined(__clang__)
  // clang checks a 256-bit asm operand before inlining into the AVX2 caller.
  using F = FloatLanes<Lanes4>::type;
  F f;
  std::memcpy(&f, p, sizeof f);
  v = __builtin_convertvector(f, Lanes4);
#else
  struct Four {
    float f[4];
  };
  asm("vcvtps2pd %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const Four*>(p)));
#endif
}

// The first `count` channels of a frame: all lanes, or the first two of
// four where the layout ends (channel counts are even).
[[gnu::always_inline]] inline void store_frame(double* p, const Lanes2& v, std::size_t) {
  lanes_store(p, v);
}

[[gnu::always_inline]] inline void store_frame(double* p, const Lanes4& v, std::size_t count) {
  if (count >= 4)
    lanes_store(p, v);
  else
    lanes_store(p, Lanes2{__builtin_shufflevector(v, v, 0, 1)});
}

// Accumulators a pass over one channel keeps in registers.
constexpr std::size_t kPassVectors = 8;

// One block in the plain order of its sums: every output sample is
// 0 + object 0 + object 1 + ... over the pairs that are not silent, and the
// LFE channel takes the LFE input. The input is turned channel-major, each
// channel's frames summed in registers pair by pair, and the channels
// turned back into interleaved frames, so each output sample is written
// once, in place.
template <typename V>
[[gnu::always_inline]] inline void mix_block(Renderer& r, const float* in,
                                             double* dst) noexcept {
  constexpr std::size_t kL = sizeof(V) / sizeof(double);
  constexpr std::size_t kPass = kPassVectors * kL;
  const std::size_t m = r.layout.channel_count;

  // Input values as doubles, one row of frames each: the LFE, then objects.
  alignas(32) double sig[kFrameValues][kBlock];
  for (std::size_t v0 = 0; v0 < kFrameValues; v0 += kL) {
    for (std::size_t l0 = 0; l0 < kBlock; l0 += kL) {
      V frames[kL], values[kL];
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kL; ++i) load_doubles(frames[i], in + (l0 + i) * kFrameValues + v0);
      transpose(values, frames);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < kL; ++k) lanes_store(&sig[v0 + k][l0], values[k]);
    }
  }

  alignas(32) static constexpr double kSilence[kBlock] = {};
  alignas(32) double mix[kSpeakers][kBlock];
  const double* rows[kSpeakers];
  for (std::size_t ch = m; ch < kSpeakers; ++ch) rows[ch] = kSilence;
  unsigned ramping_channels = 0;
  for (std::uint16_t bits : r.ramp_channels) ramping_channels |= bits;
  for (std::size_t ch = 0; ch < m; ++ch) {
    const std::size_t n = r.channel_object_count[ch];
    rows[ch] = n != 0 ? mix[ch] : kSilence;
    const std::uint8_t* objects = r.channel_objects[ch];
    const bool ramping = (ramping_channels >> ch) & 1u;
    for (std::size_t l0 = 0; l0 < kBlock; l0 += kPass) {
      V acc[kPassVectors] = {};
      if (ramping) {
        // A pair that is not ramping has step +0, and a live pair's constant
        // gain is not zero, so g + l / 32 * 0 is g exactly.
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t o = objects[i];
          const double* s = &sig[1 + o][l0];
          V g, step;
          lanes_splat_from(g, &r.mix_gain[o][ch]);
          lanes_splat_from(step, &r.mix_step[o][ch]);
#pragma GCC unroll 8
          for (std::size_t k = 0; k < kPassVectors; ++k) {
            V p, x;
            lanes_load(p, &kRampPos.v[l0 + k * kL]);
            lanes_load(x, s + k * kL);
            acc[k] += (g + p * step) * x;
          }
          // The gain of the next block, read here once anyway; g + 0 is g
          // for a pair that is not ramping.
          if (l0 + kPass == kBlock) r.mix_gain[o][ch] += r.mix_step[o][ch];
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t o = objects[i];
          const double* s = &sig[1 + o][l0];
          V g;
          lanes_splat_from(g, &r.mix_gain[o][ch]);
#pragma GCC unroll 8
          for (std::size_t k = 0; k < kPassVectors; ++k) {
            V x;
            lanes_load(x, s + k * kL);
            acc[k] += g * x;
          }
        }
      }
      if (n != 0) {
#pragma GCC unroll 8
        for (std::size_t k = 0; k < kPassVectors; ++k) lanes_store(&mix[ch][l0 + k * kL], acc[k]);
      }
    }
  }
  if (r.layout.speaker_bitfield & 0x4u) rows[kLfeChannel] = sig[0];

  // Channel rows back to frames; a tile past the last channel reads rows of
  // silence it does not store.
  for (std::size_t c0 = 0; c0 < m; c0 += kL) {
    const std::size_t count = m - c0;
    for (std::size_t l0 = 0; l0 < kBlock; l0 += kL) {
      V channels[kL], frames[kL];
#pragma GCC unroll 4
      for (std::size_t k = 0; k < kL; ++k)
        lanes_load(channels[k], rows[c0 + k] + l0);
      transpose(frames, channels);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kL; ++i) store_frame(dst + (l0 + i) * m + c0, frames[i], count);
    }
  }
}

void mix_block_baseline(Renderer& r, const float* in, double* dst) noexcept {
  mix_block<Lanes2>(r, in, dst);
}

[[gnu::target("avx2")]] void mix_block_avx2(Renderer& r, const float* in,
                                            double* dst) noexcept {
  mix_block<Lanes4>(r, in, dst);
}

}  // namespace

void Renderer::render_block(const float* pcm, std::uint32_t block, double* out) noexcept {
  const std::size_t s0 = static_cast<std::size_t>(block) * kBlock;
  const float* in = pcm + s0 * kFrameValues;
  double* dst = out + s0 * layout.channel_count;
  if (level == KernelLevel::kAvx2)
    mix_block_avx2(*this, in, dst);
  else
    mix_block_baseline(*this, in, dst);
  advance_ramps();
}

// The kernels have stepped the gains; the count is shared, so only its end
// visits the pairs.
void Renderer::advance_ramps() noexcept {
  if (ramp_left == 0) return;
  speaker_state_stale = true;
  if (--ramp_left != 0) return;
  bool relist = false;
  for (int o = 0; o < kObjects; ++o) {
    for (unsigned bits = ramp_channels[o]; bits != 0; bits &= bits - 1) {
      const int ch = __builtin_ctz(bits);
      mix_gain[o][ch] = mix_target[o][ch];
      mix_step[o][ch] = 0.0;
      if (mix_target[o][ch] == 0.0) {
        live_channels[o] &= static_cast<std::uint16_t>(~(1u << ch));
        relist = true;
      }
    }
    ramp_channels[o] = 0;
  }
  if (relist) list_channel_objects();
}

void Renderer::store_speaker_state() noexcept {
  if (!speaker_state_stale) return;
  for (int o = 0; o < kObjects; ++o) {
    for (unsigned bits = stepped_channels[o]; bits != 0; bits &= bits - 1) {
      const int ch = __builtin_ctz(bits);
      const int j = layout.channel_speakers[ch];
      current_gain[o][j] = mix_gain[o][ch];
      ramp_blocks_left[o][j] = (ramp_channels[o] >> ch) & 1u ? ramp_left : 0;
    }
  }
  speaker_state_stale = false;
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

  const std::uint32_t blocks = sample_count / kBlock;
  std::uint64_t k = 0;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    while (k < metadata_count && nearest_block(offsets[k]) == b) {
      store_speaker_state();
      apply_event(k, ramp_durations, coordinates, regions, elevation_flags, gains);
      ++k;
    }
    render_block(pcm, b, out);
  }
  store_speaker_state();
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
