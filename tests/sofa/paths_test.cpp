// Source placement: path count and order, delays and gains per path, the
// low-frequency path, send levels, left-out paths and the update rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "fixture.h"
#include "kernel_levels.h"
#include "sofa/harmonics.h"

namespace {

using namespace sofa_test;
using vell::sofa_binaural::kDistanceM;
using vell::sofa_binaural::Path;

constexpr double kPi = 3.14159265358979323846;
const double kC0 = 1.0 / std::sqrt(4.0 * kPi);
const double kC1 = std::sqrt(3.0 / (4.0 * kPi));

// Omnidirectional responses (left 1, right 0.5 times Y0) with ear delays that
// reveal the direction: left 300 + 200 x, right 300 + 200 y samples.
FieldSpec direction_field() {
  FieldSpec f = omni_field(1.0, 0.5);
  f.delay_coefficients[2 * 0 + 0] = 300.0 / kC0;
  f.delay_coefficients[2 * 1 + 0] = 200.0 / kC1;   // Y[1] = c1 x
  f.delay_coefficients[2 * 0 + 1] = 300.0 / kC0;
  f.delay_coefficients[2 * 3 + 1] = -200.0 / kC1;  // Y[3] = -c1 y
  f.delay_limits[1] = 600.0;
  f.delay_limits[3] = 600.0;
  f.reference_distance = 1.5;
  return f;
}

// Independent expectation of one path: gain G, propagation delay tp,
// direction u.
void expect_path(const Path& p, const FieldSpec& f, double G, double tp, const double u[3],
                 double tol) {
  const double tau[2] = {300.0 + 200.0 * u[0], 300.0 + 200.0 * u[1]};
  const double amp[2] = {1.0, 0.5};
  for (int e = 0; e < 2; ++e) {
    const double t = tp + tau[e];
    const int k = static_cast<int>(std::floor(t / 64.0));
    EXPECT_EQ(e == 0 ? p.left_delay : p.right_delay, k) << "ear " << e;
    const double frac = t - 64.0 * k;
    const auto* gains = e == 0 ? p.left_gains : p.right_gains;
    for (int b = 0; b < 77; ++b) {
      const std::complex<double> want =
          G * amp[e] * kC0 * std::polar(1.0, -2.0 * kPi * f.band_frequencies[b] * frac / 48000.0);
      ASSERT_NEAR(gains[b].re, want.real(), tol) << "ear " << e << " band " << b;
      ASSERT_NEAR(gains[b].im, want.imag(), tol) << "ear " << e << " band " << b;
    }
  }
}

TEST(SofaPaths, DirectAndSixReflectionsInOrder) {
  FieldSpec f = direction_field();
  RoomSpec room;  // 6 x 8 x 3, listener (2, 3, 1.5)
  Handle h(random_kernels(1), f, room);
  const double pos[3] = {0.8, 1.2, -0.3};
  const double g0 = 0.7;
  ASSERT_EQ(set_source(h, 4, pos[0], pos[1], pos[2], 1, g0), 0);
  const auto& paths = h->sources[4].paths;
  ASSERT_EQ(paths.size(), 7u);

  const double r = std::sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]);
  const double d = kDistanceM[1] * r;
  const double u[3] = {pos[0] / r, pos[1] / r, pos[2] / r};
  expect_path(paths[0], f, g0 / std::sqrt(1.0 + 27.0 / 2048.0 * d * d), 0.0, u, 1e-12);

  const double S[3] = {2.0 + d * u[0], 3.0 + d * u[1], 1.5 + d * u[2]};
  // Images by hand: mirror in x = 0, x = 6, y = 0, y = 8, z = 0, z = 3.
  const double images[6][3] = {{-S[0], S[1], S[2]}, {12.0 - S[0], S[1], S[2]},
                               {S[0], -S[1], S[2]}, {S[0], 16.0 - S[1], S[2]},
                               {S[0], S[1], -S[2]}, {S[0], S[1], 6.0 - S[2]}};
  for (int w = 0; w < 6; ++w) {
    SCOPED_TRACE(w);
    const double v[3] = {images[w][0] - 2.0, images[w][1] - 3.0, images[w][2] - 1.5};
    const double rr = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const double extra = rr - d;
    ASSERT_GT(extra, 0.0);
    const double G = 1.4 * g0 * room.wall_gains[w] * std::exp(-0.002 * extra) * 1.5 / rr;
    const double dir[3] = {v[0] / rr, v[1] / rr, v[2] / rr};
    expect_path(paths[1 + w], f, G, extra * 48000.0 / 343.3, dir, 1e-12);
  }

  RoomSpec dry = room;
  dry.reflections = 0;
  ASSERT_EQ(configure_room(h, dry), 0);
  ASSERT_EQ(set_source(h, 4, pos[0], pos[1], pos[2], 1, g0), 0);
  ASSERT_EQ(h->sources[4].paths.size(), 1u);
  expect_path(h->sources[4].paths[0], f, g0 / std::sqrt(1.0 + 27.0 / 2048.0 * d * d), 0.0, u,
              1e-12);
}

TEST(SofaPaths, DistanceScaleZeroKeepsTheDirectPath) {
  RoomSpec dry;
  dry.reflections = 0;
  Handle h(random_kernels(1), random_field(3), dry);
  ASSERT_EQ(set_source(h, 0, 0, 2, 0, 0), 0);
  ASSERT_EQ(set_source(h, 1, 0, 5, 0, 0), 0);
  ASSERT_EQ(h->sources[0].paths.size(), 1u);
  ASSERT_EQ(h->sources[1].paths.size(), 1u);
  EXPECT_EQ(std::memcmp(&h->sources[0].paths[0], &h->sources[1].paths[0], sizeof(Path)), 0);
  // The late level still follows the distance.
  EXPECT_NE(h->sources[0].late_level, h->sources[1].late_level);
}

// The direct path at every kernel level, alone (no reflections) and as the
// first of the seven, against the plain sums: H = sum of Y[c] times the
// coefficient, c ascending; gains (g H.re, g H.im) turned by the phase of
// the fractional delay, with std::cos and std::sin. Scale 0 keeps g = g0.
// The images must match the baseline's bit for bit at every level, and the
// grouped gains the render reads must hold the same values.
TEST(SofaPaths, DirectPathIsThePlainSumAtEveryLevel) {
  const FieldSpec f = random_field(81, 400.0);
  const double positions[][3] = {{0.3, 2.0, 0.1}, {-1.5, -0.4, 0.9}, {0.0, 0.0, -2.0}, {2.5, 1.0, 0.0}};
  std::vector<Path> baseline;
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    for (int reflections = 0; reflections < 2; ++reflections) {
      RoomSpec room;
      room.reflections = reflections;
      Handle h(random_kernels(1), f, room);
      h->level = level;
      h->plain_phase = true;
      for (std::uint32_t j = 0; j < 4; ++j) {
        const double* pos = positions[j];
        ASSERT_EQ(set_source(h, j, pos[0], pos[1], pos[2], 0, -0.7), 0);
        const auto& paths = h->sources[j].paths;
        ASSERT_EQ(paths.size(), reflections ? 7u : 1u);
        const double r = std::sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]);
        const double u[3] = {pos[0] / r, pos[1] / r, pos[2] / r};
        double Y[36];
        vell::sofa_binaural::direction_weights(u, Y);
        const Path& p = paths[0];
        for (int e = 0; e < 2; ++e) {
          double tau = 0.0;
          for (int c = 0; c < 36; ++c) tau += Y[c] * f.delay_coefficients[2 * c + e];
          tau = std::min(std::max(tau, f.delay_limits[2 * e]), f.delay_limits[2 * e + 1]);
          const double k = std::floor(tau / 64);
          ASSERT_EQ(e == 0 ? p.left_delay : p.right_delay, static_cast<int>(k));
          const double frac = tau - 64 * k;
          for (int b = 0; b < 77; ++b) {
            double hr = 0.0, hi = 0.0;
            for (int c = 0; c < 36; ++c) {
              hr += Y[c] * f.coefficients[2 * ((2 * c + e) * 77 + b)];
              hi += Y[c] * f.coefficients[2 * ((2 * c + e) * 77 + b) + 1];
            }
            const double a = -6.283185307179586 * f.band_frequencies[b] * frac / 48000.0;
            const double gr = -0.7 * hr, gi = -0.7 * hi;
            const double want[2] = {gr * std::cos(a) - gi * std::sin(a),
                                    gr * std::sin(a) + gi * std::cos(a)};
            const auto& got = e == 0 ? p.left_gains[b] : p.right_gains[b];
            ASSERT_EQ(std::memcmp(&got.re, &want[0], sizeof(double)), 0) << j << " ear " << e << " band " << b;
            ASSERT_EQ(std::memcmp(&got.im, &want[1], sizeof(double)), 0) << j << " ear " << e << " band " << b;
          }
        }
        for (const Path& q : paths) {
          for (int b = 0; b < 77; ++b) {
            for (int e = 0; e < 2; ++e) {
              const auto& g = e == 0 ? q.left_gains[b] : q.right_gains[b];
              ASSERT_EQ(q.split[e][b / 4][b % 4], g.re) << b;
              ASSERT_EQ(q.split[e][b / 4][4 + b % 4], g.im) << b;
            }
          }
          for (int e = 0; e < 2; ++e) {
            for (int l = 1; l < 4; ++l) {  // past band 76
              EXPECT_EQ(q.split[e][19][l], 0.0);
              EXPECT_EQ(q.split[e][19][4 + l], 0.0);
            }
          }
        }
        if (reflections == 1) {
          if (level == vell::KernelLevel::kBaseline) {
            baseline.insert(baseline.end(), paths.begin(), paths.end());
          } else {
            for (std::size_t i = 0; i < paths.size(); ++i) {
              const Path& a = paths[i];
              const Path& b = baseline[7 * j + i];
              EXPECT_EQ(a.left_delay, b.left_delay);
              EXPECT_EQ(a.right_delay, b.right_delay);
              EXPECT_EQ(a.silent, b.silent);
              ASSERT_EQ(std::memcmp(a.left_gains, b.left_gains, sizeof a.left_gains), 0) << j << " path " << i;
              ASSERT_EQ(std::memcmp(a.right_gains, b.right_gains, sizeof a.right_gains), 0) << j << " path " << i;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(baseline.size(), 28u);
}

// Path gains with the fast phases against those with std::cos and std::sin
// per band, over directions and distances that spread the fractional delays
// over the whole slot. Over exactly evenly spaced bands the phases of bands
// 20..76 are turned from those four bands lower; a field whose spacing is
// off by a hertz anywhere takes a sine and cosine per band throughout. The
// deviation is relative to the largest gain of the path and ear; every
// kernel level gives the same bits.
TEST(SofaPaths, FastPhasesStayWithinTheirBoundOfThePlainOnes) {
  struct Case {
    const char* name;
    int moved_band;  // -1: none
    double bound;
  };
  // Measured: 4.2e-14 turned, 3.4e-16 with a sine and cosine per band.
  const Case cases[] = {{"even bands", -1, 1e-13},
                        {"band 40 a hertz off", 40, 6e-16},
                        {"band 76 a hertz off", 76, 6e-16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldSpec f = random_field(91, 2000.0);
    f.band_frequencies = even_band_frequencies();
    if (c.moved_band >= 0) f.band_frequencies[static_cast<std::size_t>(c.moved_band)] += 1.0;
    std::vector<Path> first;
    double worst = 0.0;
    for (vell::KernelLevel level : vell_test::kernel_levels()) {
      SCOPED_TRACE(vell::kernel_level_name(level));
      Handle fast(random_kernels(1), f, RoomSpec{}), plain(random_kernels(1), f, RoomSpec{});
      fast->level = plain->level = level;
      plain->plain_phase = true;
      EXPECT_EQ(fast->field.even_bands, c.moved_band < 0);
      std::vector<Path> all;
      for (int n = 0; n < 60; ++n) {
        const double a = 0.37 * n, r = 0.5 + 0.11 * n, z = 0.02 * n - 0.6;
        for (Handle* h : {&fast, &plain}) {
          ASSERT_EQ(set_source(*h, 0, r * std::sin(a), r * std::cos(a), z, 1, 0.8), 0);
        }
        const auto& got = fast->sources[0].paths;
        const auto& want = plain->sources[0].paths;
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t p = 0; p < got.size(); ++p) {
          for (int e = 0; e < 2; ++e) {
            const auto* g = e == 0 ? got[p].left_gains : got[p].right_gains;
            const auto* w = e == 0 ? want[p].left_gains : want[p].right_gains;
            double peak = 0.0, off = 0.0;
            for (int b = 0; b < 77; ++b) {
              peak = std::max(peak, std::hypot(w[b].re, w[b].im));
              off = std::max(off, std::hypot(g[b].re - w[b].re, g[b].im - w[b].im));
            }
            ASSERT_GT(peak, 0.0);
            worst = std::max(worst, off / peak);
          }
        }
        all.insert(all.end(), got.begin(), got.end());
      }
      if (first.empty()) {
        first = all;
      } else {
        ASSERT_EQ(all.size(), first.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
          ASSERT_EQ(std::memcmp(all[i].left_gains, first[i].left_gains, sizeof all[i].left_gains), 0) << i;
          ASSERT_EQ(std::memcmp(all[i].right_gains, first[i].right_gains, sizeof all[i].right_gains), 0) << i;
        }
      }
    }
    EXPECT_LE(worst, c.bound);
  }
}

// Path lists reuse their memory: what a list held before (seven long
// reflected paths, a low-frequency path, silent paths, a crossfade cut
// short) must not show in the paths a placement gives, at any kernel
// level. Each history ends with the same placement as a fresh handle's
// only one; a list takes every second placement, so each history places
// at least twice.
TEST(SofaPaths, PlacementsDoNotDependOnWhatTheListsHeld) {
  struct Place {
    double x, y, z;
    std::uint32_t lfe, smooth;
    double gain = 0.9;
  };
  const Place near{0.4, 1.1, -0.3, 0, 0}, lfe{-2.0, 0.5, 1.0, 1, 0};
  const Place muted{0.4, 1.1, -0.3, 0, 0, 0.0}, muted_lfe{0.0, 1.0, 0.0, 1, 0, 0.0};
  struct Case {
    const char* name;
    std::vector<Place> before;
    Place last;
  };
  const Case cases[] = {
      {"far paths, then near", {{0.0, 30.0, 2.0, 0, 0}, {-25.0, 3.0, 0.0, 0, 0}}, near},
      {"far paths, then low frequency", {{0.0, 30.0, 2.0, 0, 0}, {-25.0, 3.0, 0.0, 0, 0}}, lfe},
      {"low frequency, then near", {lfe, lfe}, near},
      {"silent paths, then low frequency", {muted, muted}, lfe},
      {"silent low frequency, then near", {muted_lfe, muted_lfe}, near},
      {"smooth updates cut short, then near", {near, {3.0, -1.0, 0.5, 0, 1}, {-1.0, 2.0, 0.0, 0, 1}}, near},
      {"smooth updates, then low frequency", {near, {3.0, -1.0, 0.5, 0, 1}}, lfe},
  };
  FieldSpec f = random_field(95, 3000.0);
  f.band_frequencies = even_band_frequencies();
  const std::vector<double> in(16 * 64, 0.25);
  std::vector<double> out(2 * 64);
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Handle fresh(random_kernels(1), f, RoomSpec{}), used(random_kernels(1), f, RoomSpec{});
      fresh->level = used->level = level;
      for (const Place& p : c.before) {
        for (std::uint32_t j = 0; j < 16; ++j)
          ASSERT_EQ(set_source(used, j, p.x, p.y + j, p.z, 1, p.gain, 1, p.lfe, p.smooth), 0);
        ASSERT_GE(vell_sofa_binaural_process(used, in.data(), 64, out.data(), 1.0), 0);
      }
      for (std::uint32_t j = 0; j < 16; ++j) {
        for (Handle* h : {&fresh, &used}) {
          const Place& p = c.last;
          ASSERT_EQ(set_source(*h, j, p.x, p.y + 0.1 * j, p.z, 1, p.gain, 1, p.lfe, 0), 0);
        }
        const auto& want = fresh->sources[j].paths;
        const auto& got = used->sources[j].paths;
        ASSERT_EQ(got.size(), want.size());
        ASSERT_FALSE(got.empty());
        for (std::size_t i = 0; i < got.size(); ++i) {
          const Path& a = got[i];
          const Path& b = want[i];
          EXPECT_EQ(a.left_delay, b.left_delay) << j << " path " << i;
          EXPECT_EQ(a.right_delay, b.right_delay) << j << " path " << i;
          EXPECT_EQ(a.silent, b.silent) << j << " path " << i;
          EXPECT_EQ(std::memcmp(a.left_gains, b.left_gains, sizeof a.left_gains), 0) << j << " path " << i;
          EXPECT_EQ(std::memcmp(a.right_gains, b.right_gains, sizeof a.right_gains), 0) << j << " path " << i;
          EXPECT_EQ(std::memcmp(a.split, b.split, sizeof a.split), 0) << j << " path " << i;
        }
      }
    }
  }
}

TEST(SofaPaths, DirectGainLaw) {
  RoomSpec dry;
  dry.reflections = 0;
  Handle h(random_kernels(1), direction_field(), dry);
  const double g0 = -1.5;
  for (std::uint32_t scale = 0; scale < 3; ++scale) {
    for (double r : {0.5, 3.0, 10.0}) {
      ASSERT_EQ(set_source(h, 2, 0, r, 0, scale, g0), 0);
      const double d = kDistanceM[scale] * r;
      const double g = scale == 0 ? g0 : g0 / std::sqrt(1.0 + 0.01318359375 * d * d);
      const auto& p = h->sources[2].paths[0];
      // Straight ahead: left delay 300 samples (4 slots + 44), right 500.
      EXPECT_EQ(p.left_delay, 4);
      EXPECT_EQ(p.right_delay, 7);
      for (int b = 0; b < 77; ++b) {
        EXPECT_NEAR(std::hypot(p.left_gains[b].re, p.left_gains[b].im), std::fabs(g) * kC0, 1e-13);
      }
    }
  }
}

TEST(SofaPaths, LowFrequencyPath) {
  FieldSpec f = random_field(4);
  const double freqs[] = {50.0, 120.0, 150.0, 180.0, 2000.0};
  const double factor[] = {1.0, 1.0, 0.5, 0.0, 0.0};
  for (int b = 0; b < 5; ++b) f.band_frequencies[b] = freqs[b];
  Handle h(random_kernels(1), f, RoomSpec{});
  const double g0 = 0.8;
  ASSERT_EQ(set_source(h, 9, 3, -2, 1, 2, g0, 1, 1), 0);
  const auto& s = h->sources[9];
  ASSERT_EQ(s.paths.size(), 1u);
  EXPECT_EQ(s.lfe, 1u);
  EXPECT_EQ(s.late_level, 0.0);
  const Path& p = s.paths[0];
  EXPECT_EQ(p.left_delay, 0);
  EXPECT_EQ(p.right_delay, 0);
  for (int b = 0; b < 5; ++b) {
    EXPECT_NEAR(p.left_gains[b].re, g0 * factor[b] / std::sqrt(2.0), 1e-15) << freqs[b];
    EXPECT_EQ(p.left_gains[b].im, 0.0);
    EXPECT_EQ(p.right_gains[b].re, p.left_gains[b].re);
    EXPECT_EQ(p.right_gains[b].im, 0.0);
  }
}

TEST(SofaPaths, ImageNearerThanTheSource) {
  FieldSpec f = direction_field();
  RoomSpec room;
  room.listener[0] = 0.5;
  room.listener[1] = 4.0;
  Handle h(random_kernels(1), f, room);
  // Two metres to the left: the source lies 1.5 m beyond the x = 0 wall, its
  // image 1 m to the right of the listener.
  const double x = -2.0 / kDistanceM[0];
  ASSERT_EQ(set_source(h, 0, x, 0, 0, 0, 1.0), 0);
  const auto& paths = h->sources[0].paths;
  ASSERT_EQ(paths.size(), 7u);
  const double d = kDistanceM[0] * std::fabs(x);
  const double rr = std::fabs(-(0.5 - d) - 0.5);
  ASSERT_LT(rr, d);
  const double right[3] = {1.0, 0.0, 0.0};
  expect_path(paths[1], f, 1.4 * room.wall_gains[0] * 1.5 / rr, 0.0, right, 1e-12);
}

TEST(SofaPaths, ImageAtTheListener) {
  FieldSpec f = direction_field();
  RoomSpec room;
  Handle h(random_kernels(1), f, room);
  // Straight behind at distance d, listener at y = d/2: the y-low image lands
  // exactly on the listener.
  const double p = 3.0;
  const double d = kDistanceM[0] * p;
  room.listener[1] = d / 2.0;
  ASSERT_EQ(configure_room(h, room), 0);
  ASSERT_EQ(set_source(h, 0, 0, -p, 0, 0, 1.0), 0);
  ASSERT_EQ(h->sources[0].paths.size(), 7u);
  const double ahead[3] = {0.0, 1.0, 0.0};
  // r' = 0: the gain uses 0.1 m, the direction is straight ahead, no delay.
  expect_path(h->sources[0].paths[3], f, 1.4 * room.wall_gains[2] * 1.5 / 0.1, 0.0, ahead,
              1e-10);
  // r' = 0.04 m: still 0.1 m in the gain, but a real direction (behind).
  room.listener[1] = d / 2.0 + 0.02;
  ASSERT_EQ(configure_room(h, room), 0);
  ASSERT_EQ(set_source(h, 0, 0, -p, 0, 0, 1.0), 0);
  const double behind[3] = {0.0, -1.0, 0.0};
  expect_path(h->sources[0].paths[3], f, 1.4 * room.wall_gains[2] * 1.5 / 0.1, 0.0, behind,
              1e-10);
}

TEST(SofaPaths, PathsThatDoNotFitTheRingAreLeftOut) {
  FieldSpec f = direction_field();
  struct Case {
    const char* name;
    RoomSpec room;
    double pos[3];
    std::size_t paths;
  };
  RoomSpec far_wall;
  far_wall.size[0] = 100000.0;  // the x-high image is 200 km away
  RoomSpec slow;
  slow.speed_of_sound = 1e-300;  // every longer path has an infinite delay
  RoomSpec tight;
  tight.speed_of_sound = 2.0;  // a metre of extra path exceeds the ring
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"far wall", far_wall, {0, 1, 0}, 6},
      {"slow sound", slow, {0, 1, 0}, 1},
      {"tight ring", tight, {0, 1, 0}, 1},
      {"nan position", RoomSpec{}, {nan, 0, 0}, 1},
      {"infinite position", RoomSpec{}, {inf, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(random_kernels(1), f, c.room);
    ASSERT_EQ(set_source(h, 0, c.pos[0], c.pos[1], c.pos[2], 1, 1.0), 0);
    const auto& paths = h->sources[0].paths;
    EXPECT_EQ(paths.size(), c.paths);
    for (const Path& p : paths) {
      EXPECT_GE(p.left_delay, 0);
      EXPECT_LT(p.left_delay, static_cast<std::int32_t>(h->ring_length));
      EXPECT_GE(p.right_delay, 0);
      EXPECT_LT(p.right_delay, static_cast<std::int32_t>(h->ring_length));
    }
    // Rendering such a source is well defined (sanitizer builds check it).
    std::vector<double> in = random_input(1, 512);
    std::vector<double> out(1024);
    EXPECT_EQ(vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0), 0);
    EXPECT_EQ(vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0), 63);
  }
}

TEST(SofaPaths, LateSendLevel) {
  Handle h(random_kernels(1), random_field(2), RoomSpec{});
  struct Case {
    double r;
    std::uint32_t scale;
    double gain;
    double expect;
  };
  const Case cases[] = {
      {0.01, 0, 1.0, 0.25 * 1.4 * 0.06},     // clamped below
      {0.0, 1, 1.0, 0.25 * 1.4 * 0.16},      // position at the listener
      {1.21, 1, 2.0, 1.1 * 2.0 * 1.4 * 0.16},
      {9.0, 2, 0.5, 1.5 * 0.5 * 1.4 * 0.28},  // clamped above
  };
  for (const Case& c : cases) {
    ASSERT_EQ(set_source(h, 3, 0, 0, c.r, c.scale, c.gain), 0);
    EXPECT_NEAR(h->sources[3].late_level, c.expect, 1e-15);
    EXPECT_EQ(h->sources[3].late_target, h->sources[3].late_level);
    EXPECT_EQ(h->sources[3].late_ramp_length, 0);
  }
  RoomSpec dry;
  dry.late = 0;
  ASSERT_EQ(configure_room(h, dry), 0);
  ASSERT_EQ(set_source(h, 3, 0, 1, 0, 1, 1.0), 0);
  EXPECT_EQ(h->sources[3].late_level, 0.0);
}

TEST(SofaPaths, InactiveSourceIsSilent) {
  Handle h(random_kernels(1), random_field(2), RoomSpec{});
  ASSERT_EQ(set_source(h, 5, 1, 1, 0, 1, 3.0, 0), 0);
  const auto& s = h->sources[5];
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.gain, 3.0);
  EXPECT_EQ(s.late_level, 0.0);
  ASSERT_EQ(s.paths.size(), 7u);
  for (const Path& p : s.paths) {
    for (int b = 0; b < 77; ++b) {
      ASSERT_EQ(p.left_gains[b].re, 0.0);
      ASSERT_EQ(p.left_gains[b].im, 0.0);
      ASSERT_EQ(p.right_gains[b].re, 0.0);
      ASSERT_EQ(p.right_gains[b].im, 0.0);
    }
  }
  std::vector<double> in = random_input(3, 2048);
  std::vector<double> out = run(h, in, 512);
  ASSERT_EQ(out.size(), 2u * (2048 - 961));
  for (double v : out) ASSERT_EQ(v, 0.0);
}

TEST(SofaPaths, UpdateRule) {
  Handle h(random_kernels(1), random_field(2), RoomSpec{});
  // Before any output a smooth update takes effect at once.
  ASSERT_EQ(set_source(h, 0, 0, 1, 0, 1, 1.0, 1, 0, 1), 0);
  EXPECT_TRUE(h->sources[0].pending_paths.empty());
  EXPECT_EQ(h->sources[0].paths.size(), 7u);
  EXPECT_EQ(h->sources[0].late_ramp_length, 0);
  const double level = h->sources[0].late_level;
  EXPECT_GT(level, 0.0);
  std::vector<double> out(1024);
  ASSERT_EQ(vell_sofa_binaural_finish(h, 64, out.data(), 64), 0);
  // After output has started it is faded in.
  ASSERT_EQ(set_source(h, 0, 2, 0, 0, 1, 1.0, 1, 0, 1), 0);
  const auto& s = h->sources[0];
  EXPECT_EQ(s.pending_paths.size(), 7u);
  EXPECT_EQ(s.crossfade_length, 8);
  EXPECT_EQ(s.crossfade_position, 0);
  EXPECT_EQ(s.late_ramp_length, 512);
  EXPECT_EQ(s.late_start, level);
  EXPECT_EQ(s.late_level, level);
  EXPECT_GT(s.late_target, level);
  // An immediate update drops the crossfade and the ramp.
  ASSERT_EQ(set_source(h, 0, 0, 3, 0, 1, 1.0, 1, 1, 0), 0);
  EXPECT_TRUE(s.pending_paths.empty());
  EXPECT_EQ(s.paths.size(), 1u);
  EXPECT_EQ(s.crossfade_length, 0);
  EXPECT_EQ(s.late_ramp_length, 0);
  EXPECT_EQ(s.late_level, 0.0);
}

}  // namespace
