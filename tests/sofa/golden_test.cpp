// Whole renders held to digests of their output bits, made before the
// render kernels were vectorized: moving sources with smooth updates,
// reflections, late reverberation and an LFE source, over calls of
// several sizes. A change of any output bit changes the digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel_levels.h"
#include "reference.h"

namespace {

using namespace sofa_test;

std::uint64_t digest(const std::vector<double>& v) {
  std::uint64_t h = 1469598103934665603ull;
  for (double x : v) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    for (int i = 0; i < 8; ++i) {
      h ^= (bits >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  return h;
}

// Calls of `call` frames; every third call moves all sources smoothly.
std::vector<double> moving_render(vell::KernelLevel level, std::uint32_t call, bool plain_phase,
                                  bool even_bands = false) {
  FieldSpec field = random_field(32, 300.0);
  if (even_bands) field.band_frequencies = even_band_frequencies();
  Handle h(random_kernels(31), field, RoomSpec{});
  h->level = level;
  h->plain_phase = plain_phase;
  place_all(h);
  const std::vector<double> in = random_input(33, 48 * 64);
  std::vector<double> out, buf(2 * call);
  for (std::size_t f = 0, i = 0; f < in.size() / 16; f += call, ++i) {
    if (i % 3 == 2) place_all(h, 1, 0.02 * static_cast<double>(i));
    const int n = vell_sofa_binaural_process(h, in.data() + 16 * f, call, buf.data(), 1.0);
    EXPECT_GE(n, 0);
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
  }
  return out;
}

TEST(SofaGolden, MovingSourcesInARoom) {
  struct Case {
    std::uint32_t call;
    std::uint64_t want;
  };
  const Case cases[] = {{64, 1757258286050786899ull},
                        {256, 12761747077397347755ull},
                        {512, 2371325394491853537ull}};
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    for (const Case& c : cases) {
      const std::vector<double> out = moving_render(level, c.call, true);
      ASSERT_EQ(out.size(), 2u * (48 * 64 - 961));
      EXPECT_EQ(digest(out), c.want) << vell::kernel_level_name(level) << " call " << c.call;
    }
  }
}

// A fast render within `bound` of the peak of the plain one.
void expect_close_to_plain(const std::vector<double>& fast, const std::vector<double>& plain,
                           double bound) {
  ASSERT_EQ(fast.size(), plain.size());
  double peak = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    peak = std::max(peak, std::fabs(plain[i]));
    worst = std::max(worst, std::fabs(fast[i] - plain[i]));
  }
  EXPECT_GT(peak, 0.1);
  EXPECT_LE(worst, bound * peak);
}

}  // namespace

// The lane form of sin and cos that the path phases use, against the
// standard functions over the angles a fractional delay can give
// (|a| < 2 pi * 24000 * 64 / 48000), around the multiples of pi / 2 where
// the quadrant changes, and at zero and small angles.
TEST(SofaGolden, LaneSinCosStaysWithinAUnitOfTheStandardFunctions) {
  std::vector<double> x;
  for (int i = -210000; i <= 210000; ++i) x.push_back(i * 1e-3 + 1e-7 * (i % 13));
  for (int k = -130; k <= 130; ++k) {
    for (double d : {-1e-9, -1e-15, 0.0, 1e-15, 1e-9}) x.push_back(k * 1.5707963267948966 + d);
  }
  for (double v : {0.0, -0.0, 1e-300, -1e-300, 1e-20, 3e-8}) x.push_back(v);
  std::vector<double> s(x.size()), c(x.size());
  vell::sofa_binaural::sincos_lanes(x.data(), s.data(), c.data(), static_cast<int>(x.size()));
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    worst = std::max({worst, std::fabs(s[i] - std::sin(x[i])), std::fabs(c[i] - std::cos(x[i]))});
  }
  EXPECT_LE(worst, 2.5e-16);
  EXPECT_EQ(s[x.size() - 6], 0.0);
  EXPECT_EQ(c[x.size() - 6], 1.0);
}

// A render with the lane phases against the same render with the standard
// functions: the stated deviation of the fast path, relative to the peak.
TEST(SofaGolden, LanePhasesDeviateFromThePlainRenderByLessThan4e15) {
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    const std::vector<double> fast = moving_render(level, 256, false);
    expect_close_to_plain(fast, moving_render(level, 256, true), 4e-15);
  }
}

// The same over the filter bank's evenly spaced bands, whose phases are
// turned band group by band group: the stated deviation of that form
// (measured 5.8e-15 of the peak).
TEST(SofaGolden, TurnedPhasesDeviateFromThePlainRenderByLessThan2e14) {
  std::vector<double> first;
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    const std::vector<double> fast = moving_render(level, 256, false, true);
    expect_close_to_plain(fast, moving_render(level, 256, true, true), 2e-14);
    // Every kernel level renders the same bits.
    if (first.empty()) first = fast;
    EXPECT_EQ(fast, first) << vell::kernel_level_name(level);
  }
}

// Calls whose later slots would overwrite ring positions a long path still
// reads (a delay within the call's slots of the ring length) render slot by
// slot; the output is the one short calls give, where every slot of a call
// enters the rings first.
TEST(SofaGolden, PathsReachingAroundTheRingRenderAsInShortCalls) {
  FieldSpec f = random_field(41, 16000.0);
  f.delay_limits[0] = f.delay_limits[1] = 16000.0;  // left ear 250 slots late
  RoomSpec room;
  room.late = 0;
  // A room whose far image brings some path within 7 slots of the ring end.
  bool found = false;
  for (double size = 20.0; size < 120.0 && !found; size += 0.25) {
    room.size[1] = size;
    Handle probe(random_kernels(42), f, room);
    ASSERT_EQ(set_source(probe, 0, 0.0, 1.0, 0.0), 0);
    const std::int32_t ring = static_cast<std::int32_t>(probe->ring_length);
    for (const auto& p : probe->sources[0].paths) found = found || p.left_delay > ring - 8;
  }
  ASSERT_TRUE(found);
  const std::vector<double> in = random_input(43, 48 * 64);
  std::vector<double> outs[2];
  const std::uint32_t calls[2] = {512, 64};
  for (int i = 0; i < 2; ++i) {
    Handle h(random_kernels(42), f, room);
    for (std::uint32_t j = 0; j < 16; ++j) ASSERT_EQ(set_source(h, j, 0.0, 1.0, 0.05 * j), 0);
    outs[i] = run(h, in, calls[i]);
  }
  ASSERT_EQ(outs[0].size(), outs[1].size());
  EXPECT_EQ(outs[0], outs[1]);
}

// A source that is inactive or has gain zero is not heard, whatever its
// input: infinities and NaNs on it give the render of silence there.
TEST(SofaGolden, SilentSourcesKeepNonFiniteInputOut) {
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    std::vector<double> outs[2];
    for (int i = 0; i < 2; ++i) {
      Handle h(random_kernels(51), random_field(52, 300.0), RoomSpec{});
      h->level = level;
      place_all(h);
      ASSERT_EQ(set_source(h, 3, 1.0, 1.0, 0.0, 1, 0.7, 0), 0);  // inactive
      ASSERT_EQ(set_source(h, 8, -1.0, 0.5, 0.2, 1, 0.0, 1), 0);  // gain zero
      std::vector<double> in = random_input(53, 24 * 64);
      for (std::size_t n = 0; n < in.size() / 16; ++n) {
        const double bad = n % 2 ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
        in[16 * n + 3] = in[16 * n + 8] = i == 0 ? bad : 0.0;
      }
      outs[i] = run(h, in, 256);
    }
    ASSERT_FALSE(outs[1].empty());
    for (double v : outs[0]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(outs[0], outs[1]) << vell::kernel_level_name(level);
  }
}
