// Late reverberation: send mix with level ramps, two allpass diffusers, four
// damped Hadamard-coupled lines and the ring that aligns the output with the
// filter-bank latency.
#include <algorithm>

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
  // In runs that no ring wraps inside, so each frame only steps pointers.
  for (std::int64_t n0 = 0; n0 < n_frames;) {
    std::int64_t run = n_frames - n0;
    run = std::min<std::int64_t>(run, kLatencyFrames - aligned);
    for (int k = 0; k < 4; ++k) run = std::min<std::int64_t>(run, lengths[k] - positions[k]);
    double* l0 = lines[0] + positions[0];
    double* l1 = lines[1] + positions[1];
    double* l2 = lines[2] + positions[2];
    double* l3 = lines[3] + positions[3];
    double* slot = late.alignment[aligned];
    double s0 = damped[0], s1 = damped[1], s2 = damped[2], s3 = damped[3];
    for (std::int64_t i = 0; i < run; ++i) {
      const std::int64_t n = n0 + i;
      const double u = 0.5 * allpass_out[1][n];
      const double d0 = (1.0 - a) * l0[i] + a * s0;
      const double d1 = (1.0 - a) * l1[i] + a * s1;
      const double d2 = (1.0 - a) * l2[i] + a * s2;
      const double d3 = (1.0 - a) * l3[i] + a * s3;
      s0 = d0, s1 = d1, s2 = d2, s3 = d3;
      reverb[n][0] = slot[2 * i];
      reverb[n][1] = slot[2 * i + 1];
      slot[2 * i] = (d0 + d1 - d2 - d3) * out_gain;
      slot[2 * i + 1] = (d0 - d1 + d2 - d3) * out_gain;
      const double e0 = d0 * line_gains[0], e1 = d1 * line_gains[1];
      const double e2 = d2 * line_gains[2], e3 = d3 * line_gains[3];
      l0[i] = (e0 + e1 + e2 + e3) * 0.5 + u;
      l1[i] = (e0 - e1 + e2 - e3) * 0.5 - u;
      l2[i] = (e0 + e1 - e2 - e3) * 0.5 + u;
      l3[i] = (e0 - e1 - e2 + e3) * 0.5 + u;
    }
    damped[0] = s0, damped[1] = s1, damped[2] = s2, damped[3] = s3;
    const auto step = static_cast<std::uint32_t>(run);
    aligned = aligned + step == kLatencyFrames ? 0 : aligned + step;
    for (int k = 0; k < 4; ++k) positions[k] = positions[k] + step == lengths[k] ? 0 : positions[k] + step;
    n0 += run;
  }
  for (int k = 0; k < 4; ++k) {
    late.late_positions[k] = positions[k];
    late.damping_states[k] = damped[k];
  }
  late.alignment_position = aligned;
}

}  // namespace vell::sofa_binaural
