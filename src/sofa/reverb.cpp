// Late reverberation: send mix with level ramps, two allpass diffusers, four
// damped Hadamard-coupled lines and the ring that aligns the output with the
// filter-bank latency.
#include "common/lanes.h"
#include "sofa/renderer.h"

namespace vell::sofa_binaural {

namespace {

double ramp_level(double start, double target, double q) {
  if (q < 0.0) return start;
  if (q > 1.0) return target;
  return target * q + (1.0 - q) * start;
}

// How one source enters the send of a call.
struct SendTerm {
  int source;
  bool ramp;
  double level;  // the steady level, or the ramp's start
  double target;
  std::int64_t position;  // the ramp's position before the call
  double length;
};

// send[n] = sum over the terms, in order, of the level at frame n times the
// source's input, kL frames at a time (frames is a multiple of the slot):
// every lane adds the terms of its frame as the plain loop does, the ramp's
// level by ramp_level's rule.
template <typename V>
[[gnu::always_inline]] inline void send_mix(const SendTerm* terms, int count,
                                            const double* input, std::int64_t frames,
                                            double* send) {
  constexpr int kL = kLanes<V>;
  V offsets;
  for (int l = 0; l < kL; ++l) offsets[l] = l;
  for (std::int64_t n = 0; n < frames; n += kL) {
    V acc = {};
    for (int i = 0; i < count; ++i) {
      const SendTerm& t = terms[i];
      V x;
      lanes_gather(x, input + kSources * n + t.source, kSources);
      if (!t.ramp) {
        V level;
        lanes_splat(level, t.level);
        acc += level * x;
        continue;
      }
      // Frame numbers are whole and far below 2^53: adding the lane's
      // offset in doubles gives each lane's exact frame number.
      V at, start, target, length;
      lanes_splat(at, static_cast<double>(t.position + n + 1));
      at += offsets;
      lanes_splat(start, t.level);
      lanes_splat(target, t.target);
      lanes_splat(length, t.length);
      const V q = at / length;
      V level = target * q + (1.0 - q) * start;
      level = q > 1.0 ? target : level;
      level = q < 0.0 ? start : level;
      acc += level * x;
    }
    lanes_store(send + n, acc);
  }
}

void send_mix_baseline(const SendTerm* terms, int count, const double* input,
                       std::int64_t frames, double* send) {
  send_mix<Lanes2>(terms, count, input, frames, send);
}

[[gnu::target("avx2")]] void send_mix_avx2(const SendTerm* terms, int count,
                                           const double* input, std::int64_t frames,
                                           double* send) {
  send_mix<Lanes4>(terms, count, input, frames, send);
}

}  // namespace

void Renderer::late_reverberation(const double* input, std::int32_t frames) {
  const std::int64_t n_frames = frames;
  if (input == nullptr) {
    for (std::int64_t n = 0; n < n_frames; ++n) send[n] = 0.0;
  } else {
    // A silent steady send skips the channel, so non-finite input there is
    // harmless.
    SendTerm sends[kSources];
    int count = 0;
    for (int j = 0; j < kSources; ++j) {
      const SourceState& s = sources[j];
      if (s.late_ramp_length == 0) {
        if (s.late_level != 0.0) sends[count++] = {j, false, s.late_level, 0.0, 0, 0.0};
      } else {
        sends[count++] = {j, true, s.late_start, s.late_target, s.late_ramp_position,
                          static_cast<double>(s.late_ramp_length)};
      }
    }
    if (level == KernelLevel::kAvx2)
      send_mix_avx2(sends, count, input, n_frames, send);
    else
      send_mix_baseline(sends, count, input, n_frames, send);
  }
  for (int j = 0; j < kSources; ++j) {
    SourceState& s = sources[j];
    if (s.late_ramp_length == 0) continue;
    const double A = s.late_start;
    const double T = s.late_target;
    const std::int64_t P = s.late_ramp_position;
    const auto R = static_cast<double>(s.late_ramp_length);
    s.late_ramp_position = P + n_frames;
    if (s.late_ramp_position < s.late_ramp_length) {
      s.late_level = ramp_level(A, T, static_cast<double>(s.late_ramp_position) / R);
    } else {
      s.late_level = T;
      s.late_start = T;
      s.late_ramp_position = 0;
      s.late_ramp_length = 0;
    }
  }

  if (!room.late_reverberation_enabled) {
    for (std::int64_t n = 0; n < n_frames; ++n) reverb[n][0] = reverb[n][1] = 0.0;
    return;
  }

  const double* in = send;
  for (int k = 0; k < 2; ++k) {
    double* line = room.allpass_lines[k].data();
    const std::uint32_t length = room.allpass_lengths[k];
    const double g = room.allpass_coefficients[k];
    std::uint32_t p = late.allpass_positions[k];
    for (std::int64_t n = 0; n < n_frames; ++n) {
      const double x = in[n];
      const double y = line[p] - g * x;
      line[p] = g * y + x;
      p = p + 1 == length ? 0 : p + 1;
      allpass_out[k][n] = y;
    }
    late.allpass_positions[k] = p;
    in = allpass_out[k];
  }

  // The running state in locals for the loop: the line stores could alias
  // it in memory, which would keep every value there.
  const double a = room.damping;
  const double out_gain = 0.5 * room.late_output_gain;
  double* lines[4];
  std::uint32_t positions[4], lengths[4];
  double damped[4], line_gains[4];
  for (int k = 0; k < 4; ++k) {
    lines[k] = room.late_lines[k].data();
    positions[k] = late.late_positions[k];
    lengths[k] = room.late_line_lengths[k];
    damped[k] = late.damping_states[k];
    line_gains[k] = room.late_line_gains[k];
  }
  std::uint32_t aligned = late.alignment_position;
  for (std::int64_t n = 0; n < n_frames; ++n) {
    const double u = 0.5 * allpass_out[1][n];
    double d[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = (1.0 - a) * lines[k][positions[k]] + a * damped[k];
      damped[k] = d[k];
    }
    double* slot = late.alignment[aligned];
    reverb[n][0] = slot[0];
    reverb[n][1] = slot[1];
    slot[0] = (d[0] + d[1] - d[2] - d[3]) * out_gain;
    slot[1] = (d[0] - d[1] + d[2] - d[3]) * out_gain;
    aligned = aligned + 1 == kLatencyFrames ? 0 : aligned + 1;
    double e[4];
    for (int k = 0; k < 4; ++k) e[k] = d[k] * line_gains[k];
    lines[0][positions[0]] = (e[0] + e[1] + e[2] + e[3]) * 0.5 + u;
    lines[1][positions[1]] = (e[0] - e[1] + e[2] - e[3]) * 0.5 - u;
    lines[2][positions[2]] = (e[0] + e[1] - e[2] - e[3]) * 0.5 + u;
    lines[3][positions[3]] = (e[0] - e[1] - e[2] + e[3]) * 0.5 + u;
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t next = positions[k] + 1;
      positions[k] = next == lengths[k] ? 0 : next;
    }
  }
  for (int k = 0; k < 4; ++k) {
    late.late_positions[k] = positions[k];
    late.damping_states[k] = damped[k];
  }
  late.alignment_position = aligned;
}

}  // namespace vell::sofa_binaural
