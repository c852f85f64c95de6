// The late reverberation against a sample-by-sample network: send mix with a
// level ramp, allpasses, damped lines, output matrix and the 961-frame
// alignment, seen through the renderer's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel_levels.h"
#include "reference.h"

namespace {

using namespace sofa_test;

// The send of every call at every kernel level against the plain sum in its
// order: sources ascending, a steady level times the input, a silent steady
// source left out (its non-finite input never enters), a ramp's level by
// its rule per frame. Ramps of 512 frames end inside calls of 192 frames.
TEST(SofaReverb, SendIsThePlainSumAtEveryLevel) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    Handle h(silent_kernels(), random_field(90), RoomSpec{});
    h->level = level;
    for (std::uint32_t j = 0; j < 16; ++j)
      ASSERT_EQ(set_source(h, j, 0.3 * j - 2.0, 1.0, 0.1 * j, j % 3, 0.2 + 0.1 * j), 0);
    ASSERT_EQ(set_source(h, 3, 1.0, 1.0, 0.0, 1, 0.7, 0), 0);  // inactive
    ASSERT_EQ(set_source(h, 5, 1.0, 2.0, 0.0, 1, 0.0), 0);     // gain zero
    std::vector<double> in = random_input(91, 3072);
    for (std::size_t n = 0; n < 3072; ++n) in[16 * n + 3] = in[16 * n + 5] = nan;
    std::vector<double> out(1024);
    int ramp_ends_inside = 0;
    std::size_t at = 0;
    for (int c = 0; c < 16 && at + 512 <= 3072; ++c) {
      if (c % 4 == 1) {
        // Smooth moves: new send targets ramp in over 512 frames.
        for (std::uint32_t j = c % 3; j < 16; j += 2) {
          if (j == 3 || j == 5) continue;
          ASSERT_EQ(set_source(h, j, 2.0 - 0.2 * j, 0.5 * c, -0.3, 1, 0.3 + 0.05 * c, 1, 0, 1), 0);
        }
      }
      const std::uint32_t n = c % 2 == 0 ? 192 : 64 * (1 + c % 8);
      struct Before {
        std::int64_t length, position;
        double level, start, target;
      } before[16];
      for (int j = 0; j < 16; ++j) {
        const auto& s = h->sources[j];
        before[j] = {s.late_ramp_length, s.late_ramp_position, s.late_level, s.late_start, s.late_target};
        if (s.late_ramp_length != 0 && s.late_ramp_position < s.late_ramp_length &&
            s.late_ramp_position + static_cast<std::int64_t>(n) > s.late_ramp_length)
          ++ramp_ends_inside;
      }
      ASSERT_GE(vell_sofa_binaural_process(h, in.data() + 16 * at, n, out.data(), 1.0), 0);
      for (std::uint32_t t = 0; t < n; ++t) {
        double want = 0.0;
        for (int j = 0; j < 16; ++j) {
          const Before& b = before[j];
          const double x = in[16 * (at + t) + j];
          if (b.length == 0) {
            if (b.level != 0.0) want += b.level * x;
            continue;
          }
          const double q = static_cast<double>(b.position + t + 1) / static_cast<double>(b.length);
          const double g = q < 0.0 ? b.start : q > 1.0 ? b.target : b.target * q + (1.0 - q) * b.start;
          want += g * x;
        }
        ASSERT_TRUE(std::isfinite(h->send[t]));
        ASSERT_EQ(std::memcmp(&h->send[t], &want, sizeof want), 0) << "call " << c << " frame " << t;
      }
      at += n;
    }
    EXPECT_GT(ramp_ends_inside, 0);
  }
}

TEST(SofaReverb, MatchesSampleBySampleNetwork) {
  RoomSpec room;
  room.reflections = 0;
  // Short lines so that the feedback recirculates many times.
  const std::uint32_t lines[4] = {37, 53, 71, 97};
  const double line_gains[4] = {0.93, -0.9, 0.87, 0.84};
  for (int k = 0; k < 4; ++k) {
    room.late_lengths[k] = lines[k];
    room.late_gains[k] = line_gains[k];
  }
  room.allpass_lengths[0] = 11;
  room.allpass_lengths[1] = 17;
  room.allpass_coefficients[0] = 0.6;
  room.allpass_coefficients[1] = -0.45;
  room.damping = 0.4;
  room.late_output_gain = 0.3;
  Handle h(silent_kernels(), random_field(70), room);  // synthesis adds exactly 0

  const std::uint32_t sources[3] = {2, 7, 12};
  ASSERT_EQ(set_source(h, 2, 0.5, 1.0, 0.0, 1, 0.8), 0);
  ASSERT_EQ(set_source(h, 7, -2.0, 0.3, 0.4, 2, 1.2), 0);
  ASSERT_EQ(set_source(h, 12, 0.0, -4.0, 0.0, 0, -0.6), 0);
  double level[16] = {};
  for (std::uint32_t j : sources) level[j] = h->sources[j].late_level;

  constexpr std::size_t kFrames = 4096;
  constexpr std::size_t kUpdate = 1024;  // smooth move of source 7
  const std::vector<double> in = random_input(71, kFrames);
  const double gain = 1.5;
  const std::uint32_t calls[] = {192, 64, 512, 256};
  std::vector<double> out, buf(1024);
  double ramp_from = 0.0, ramp_to = 0.0;
  for (std::size_t at = 0, c = 0; at < kFrames; at += calls[c % 4], ++c) {
    if (at == kUpdate) {
      ASSERT_EQ(set_source(h, 7, 1.0, 1.0, 1.0, 1, 1.2, 1, 0, 1), 0);
      ramp_from = h->sources[7].late_start;
      ramp_to = h->sources[7].late_target;
      ASSERT_EQ(ramp_from, level[7]);
      ASSERT_NE(ramp_to, ramp_from);
    }
    const std::uint32_t n = calls[c % 4];
    const int got = vell_sofa_binaural_process(h, in.data() + 16 * at, n, buf.data(), gain);
    ASSERT_GE(got, 0);
    out.insert(out.end(), buf.begin(), buf.begin() + 2 * got);
  }
  ASSERT_EQ(out.size(), 2 * (kFrames - 961));

  // Delivered frame n is rendered frame 961 + n, which carries the network
  // output computed at sample n.
  ReferenceLate ref(room);
  double worst = 0.0, energy = 0.0;
  for (std::size_t t = 0; t < kFrames - 961; ++t) {
    if (t >= kUpdate) {
      const std::size_t m = t - kUpdate;
      const double q = static_cast<double>(m + 1) / 512.0;
      level[7] = m < 512 ? ramp_to * q + (1.0 - q) * ramp_from : ramp_to;
    }
    double send = 0.0;
    for (std::uint32_t j : sources) send += level[j] * in[16 * t + j];
    double l = 0.0, r = 0.0;
    ref.step(send, &l, &r);
    worst = std::max(worst, std::fabs(out[2 * t] - gain * l));
    worst = std::max(worst, std::fabs(out[2 * t + 1] - gain * r));
    energy += l * l + r * r;
  }
  EXPECT_GT(energy, 1e-3);
  EXPECT_LT(worst, 1e-12);
}

// Ten minutes of a loud send through the late network at the edge of the
// accepted ranges (gains and diffusers just below 1 in magnitude, no
// damping, the shortest lines). The coupling is orthogonal and the damping
// lowpass and diffusers have gain at most 1, so at any frequency the output
// is at most late_output_gain / (1 - max |line gain|) times the send; by
// Cauchy-Schwarz no sample exceeds that times the send's energy root. The
// input is periodic, so a bounded network settles: the last minute's peak
// is the earlier peak, where a loop on the stability edge would keep rising.
TEST(SofaReverb, LongRunAtEdgeOfAcceptedRangesStaysBounded) {
  RoomSpec room;
  room.reflections = 0;
  const double g = 1.0 - 1.0 / 16384.0;
  const std::uint32_t lines[4] = {1, 2, 3, 5};
  const double signs[4] = {1.0, -1.0, 1.0, 1.0};
  for (int k = 0; k < 4; ++k) {
    room.late_lengths[k] = lines[k];
    room.late_gains[k] = g * signs[k];
  }
  room.allpass_lengths[0] = 1;
  room.allpass_lengths[1] = 2;
  room.allpass_coefficients[0] = 1.0 - 1.0 / 65536.0;
  room.allpass_coefficients[1] = -(1.0 - 1.0 / 65536.0);
  room.damping = 0.0;
  room.late_output_gain = 1.0;
  Handle h(silent_kernels(), random_field(72), room);
  ASSERT_EQ(set_source(h, 0, 0.0, 1.0, 0.0, 1, 1.0), 0);
  const double level = h->sources[0].late_level;
  ASSERT_GT(level, 0.0);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::int64_t kSeconds = 30;
#else
  constexpr std::int64_t kSeconds = 600;
#endif
  constexpr std::int64_t kTotal = kSeconds * 48000;
  constexpr std::int32_t kCall = 512;
  constexpr double kAmplitude = 1e6;
  // DC, the top frequency and a quarter-rate tone on source 0.
  std::vector<double> in(16 * kCall, 0.0);
  double energy = 0.0;  // of the send
  double peak_before = 0.0, peak_last = 0.0;
  bool finite = true;
  for (std::int64_t at = 0; at < kTotal; at += kCall) {
    for (std::int32_t n = 0; n < kCall; ++n) {
      const std::int64_t t = at + n;
      const double x = kAmplitude * (0.4 + 0.3 * (t % 2 == 0 ? 1.0 : -1.0) +
                                     0.3 * (t % 4 == 0 ? 1.0 : t % 4 == 2 ? -1.0 : 0.0));
      in[16 * static_cast<std::size_t>(n)] = x;
      energy += level * level * x * x;
    }
    h->late_reverberation(in.data(), kCall);
    double peak = 0.0;
    for (std::int32_t n = 0; n < kCall; ++n) {
      for (int e = 0; e < 2; ++e) {
        finite = finite && std::isfinite(h->reverb[n][e]);
        peak = std::max(peak, std::fabs(h->reverb[n][e]));
      }
    }
    double& into = at >= kTotal - kTotal / 10 ? peak_last : peak_before;
    into = std::max(into, peak);
  }
  const double bound = room.late_output_gain / (1.0 - g) * std::sqrt(energy);
  EXPECT_TRUE(finite);
  EXPECT_GT(peak_before, kAmplitude * level);  // the network rings loudly
  EXPECT_LT(peak_before, bound);
  EXPECT_LE(peak_last, peak_before * 1.001) << peak_before << " " << peak_last << " " << bound;
  std::printf("late network: peak %.4g, last tenth %.4g, bound %.4g\n", peak_before, peak_last,
              bound);
}

}  // namespace
