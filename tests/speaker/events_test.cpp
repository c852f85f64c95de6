// Metadata events: targets from position, region, elevation and gain, and
// the ramps (or jumps) towards them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fixture.h"

namespace {

using speaker_test::Events;
using speaker_test::ObjectMeta;
using vell::speaker::Renderer;

struct Owned {
  explicit Owned(std::uint32_t bitfield) : r(Renderer::create(bitfield)) {}
  ~Owned() { Renderer::destroy(r); }
  Renderer* operator->() { return r; }
  Renderer& operator*() { return *r; }
  Renderer* r;
};

void apply(Renderer& r, const Events& e, std::size_t k) {
  r.apply_event(k, e.durations.data(), e.coords.data(), e.regions.data(), e.flags.data(),
                e.gains.data());
}

// Runs n silent blocks so ramps advance.
void advance(Renderer& r, std::uint32_t blocks) {
  std::vector<float> pcm(16u * 32u * blocks, 0.0f);
  std::vector<double> out(static_cast<std::size_t>(r.layout.channel_count) * 32u * blocks);
  ASSERT_EQ(r.process(pcm.data(), 32u * blocks, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, out.data()),
            0);
}

// Reference level of an object: the layout attenuation scaled by depth and height.
double level(double attenuation_db, double y, double z) {
  const double w = std::min(1.0, y / 0.6 + std::clamp((z - 0.2) / 0.8, 0.0, 1.0));
  return std::pow(10.0, w * attenuation_db / 20.0);
}

TEST(SpeakerEvents, RampLengthFromDuration) {
  struct Case {
    std::uint32_t duration;
    std::int32_t blocks;
  };
  const Case cases[] = {{0, 0},  {16, 0}, {17, 1},  {32, 1},          {48, 1},
                        {49, 2}, {80, 2}, {81, 3},  {0xFFFFFFFFu, 134217728}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    Owned r(1);
    Events e;
    const auto k = e.add(0, c.duration);
    e.set(k, 0, ObjectMeta{});  // x = 0: L only, level 1 at the front
    apply(*r, e, k);
    EXPECT_EQ(r->target_gain[0][0], 1.0);
    EXPECT_EQ(r->ramp_blocks_left[0][0], c.blocks);
    if (c.blocks == 0) {
      EXPECT_EQ(r->current_gain[0][0], 1.0);
      EXPECT_EQ(r->gain_step[0][0], 0.0);
    } else {
      EXPECT_EQ(r->current_gain[0][0], 0.0);
      EXPECT_EQ(r->gain_step[0][0], 1.0 / c.blocks);
    }
    // R stays silent and so never ramps.
    EXPECT_EQ(r->ramp_blocks_left[0][1], 0);
    EXPECT_EQ(r->target_gain[0][1], 0.0);
  }
}

TEST(SpeakerEvents, SmallChangesJumpAndCancelRunningRamps) {
  Owned r(1);
  Events e;
  const auto k0 = e.add(0, 320);  // ten blocks from 0 to 1
  e.set(k0, 0, ObjectMeta{});
  apply(*r, e, k0);
  advance(*r, 3);
  ASSERT_EQ(r->ramp_blocks_left[0][0], 7);
  const double reached = r->current_gain[0][0];
  EXPECT_NEAR(reached, 0.3, 1e-15);

  // Within the threshold: taken at once despite the long duration.
  const auto k1 = e.add(0, 3200);
  e.set(k1, 0, ObjectMeta{.gain = reached + 0.00005});
  apply(*r, e, k1);
  EXPECT_EQ(r->current_gain[0][0], reached + 0.00005);
  EXPECT_EQ(r->target_gain[0][0], reached + 0.00005);
  EXPECT_EQ(r->ramp_blocks_left[0][0], 0);
  EXPECT_EQ(r->gain_step[0][0], 0.0);

  // Just past the threshold: a ramp again.
  const double start = r->current_gain[0][0];
  const auto k2 = e.add(0, 64);
  e.set(k2, 0, ObjectMeta{.gain = start + 0.00011});
  apply(*r, e, k2);
  EXPECT_EQ(r->ramp_blocks_left[0][0], 2);
  EXPECT_EQ(r->current_gain[0][0], start);
  EXPECT_EQ(r->gain_step[0][0], (start + 0.00011 - start) / 2);
}

// A difference of exactly the threshold still ramps; just below it jumps.
TEST(SpeakerEvents, JumpThresholdIsInclusive) {
  struct Case {
    double gain;  // target of L from a silent start (x = 0, front, level 1)
    bool ramps;
  };
  const Case cases[] = {{0.0001, true}, {-0.0001, true}, {0.0001 - 1e-12, false},
                        {-0.0001 + 1e-12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    Owned r(1);
    Events e;
    const auto k = e.add(0, 64);
    e.set(k, 0, ObjectMeta{.gain = c.gain});
    apply(*r, e, k);
    ASSERT_EQ(r->target_gain[0][0], c.gain);
    EXPECT_EQ(r->ramp_blocks_left[0][0], c.ramps ? 2 : 0);
    EXPECT_EQ(r->current_gain[0][0], c.ramps ? 0.0 : c.gain);
  }
}

TEST(SpeakerEvents, EventRedirectsRunningRampFromGainReached) {
  Owned r(1);
  Events e;
  const auto up = e.add(0, 128);  // four blocks to 1
  e.set(up, 0, ObjectMeta{});
  apply(*r, e, up);
  advance(*r, 2);
  ASSERT_EQ(r->current_gain[0][0], 0.5);
  const auto down = e.add(0, 64);  // back to 0 in two blocks
  e.set(down, 0, ObjectMeta{.gain = 0.0});
  apply(*r, e, down);
  EXPECT_EQ(r->current_gain[0][0], 0.5);
  EXPECT_EQ(r->gain_step[0][0], -0.25);
  EXPECT_EQ(r->ramp_blocks_left[0][0], 2);
  EXPECT_EQ(r->target_gain[0][0], 0.0);
  advance(*r, 1);
  EXPECT_EQ(r->current_gain[0][0], 0.25);
  advance(*r, 1);
  EXPECT_EQ(r->current_gain[0][0], 0.0);
  EXPECT_EQ(r->ramp_blocks_left[0][0], 0);
}

TEST(SpeakerEvents, OptionalArraysDefaultToRegionZeroFlagSetUnitGain) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> q(0, 32767);
  Events e;
  const auto k = e.add(0, 0);
  for (int o = 0; o < 15; ++o)
    e.set(k, o, ObjectMeta{std::uint16_t(q(rng)), std::uint16_t(q(rng)), std::uint16_t(q(rng))});
  for (std::uint32_t bitfield : {1u, 2575u, 3743u}) {
    Owned given(bitfield), defaulted(bitfield);
    apply(*given, e, k);
    defaulted->apply_event(k, e.durations.data(), e.coords.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(std::memcmp(given->target_gain, defaulted->target_gain, sizeof given->target_gain),
              0);
    EXPECT_EQ(
        std::memcmp(given->current_gain, defaulted->current_gain, sizeof given->current_gain), 0);
  }
}

TEST(SpeakerEvents, ZeroAndNegativeGains) {
  Events e;
  const ObjectMeta pos{9000, 12000, 8000};
  const auto unit = e.add(0, 0);
  e.set(unit, 0, pos);
  const auto inverted = e.add(0, 0);
  e.set(inverted, 0, ObjectMeta{pos.x, pos.y, pos.z, 0, 1, -1.0});
  const auto half = e.add(0, 0);
  e.set(half, 0, ObjectMeta{pos.x, pos.y, pos.z, 0, 1, -0.5});
  const auto silent = e.add(0, 96);  // fade out over three blocks
  e.set(silent, 0, ObjectMeta{pos.x, pos.y, pos.z, 0, 1, 0.0});

  Owned a(3743), b(3743), c(3743);
  apply(*a, e, unit);
  apply(*b, e, inverted);
  apply(*c, e, half);
  int fed = 0;
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(b->target_gain[0][j], -a->target_gain[0][j]);
    EXPECT_DOUBLE_EQ(c->target_gain[0][j], -0.5 * a->target_gain[0][j]);
    fed += a->target_gain[0][j] > 1e-4;
  }
  EXPECT_GE(fed, 4);  // a floor pair and a top pair at least

  apply(*a, e, silent);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(a->target_gain[0][j], 0.0);
    if (std::fabs(a->current_gain[0][j]) >= 1e-4) {
      EXPECT_EQ(a->ramp_blocks_left[0][j], 3);
      EXPECT_EQ(a->gain_step[0][j], -a->current_gain[0][j] / 3);
    } else {
      EXPECT_EQ(a->current_gain[0][j], 0.0);
      EXPECT_EQ(a->ramp_blocks_left[0][j], 0);
    }
  }
  advance(*a, 3);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(a->current_gain[0][j], 0.0);
}

TEST(SpeakerEvents, StereoLevelsFromDepth) {
  struct Case {
    std::uint16_t y;
    double factor;
    double tol;
  };
  // y = 9830 is the Q15 value nearest 0.3.
  const Case cases[] = {{0, 1.0, 0.0}, {32767, 0.5956621, 5e-8}, {9830, 0.7717915, 1e-5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    Owned r(1);
    Events e;
    const auto k = e.add(0, 0);
    e.set(k, 0, ObjectMeta{16384, c.y, 0});
    apply(*r, e, k);
    EXPECT_NEAR(r->target_gain[0][0], 0.7070898 * c.factor, 5e-8 + c.tol);
    EXPECT_NEAR(r->target_gain[0][1], 0.7071237 * c.factor, 5e-8 + c.tol);
  }
  EXPECT_EQ(vell::speaker::attenuation_weight(0.3, 0.0), 0.5);
  EXPECT_NEAR(std::pow(10.0, vell::speaker::attenuation_weight(0.3, 0.0) * -4.5 / 20.0),
              0.7717915, 5e-8);
  EXPECT_EQ(vell::speaker::attenuation_weight(0.0, 0.2), 0.0);
  EXPECT_EQ(vell::speaker::attenuation_weight(0.6, 0.0), 1.0);
  EXPECT_GE(vell::speaker::attenuation_weight(0.0, 32767.0 / 32768.0), 0.99996);
  EXPECT_EQ(vell::speaker::attenuation_weight(0.9, 1.0), 1.0);
}

TEST(SpeakerEvents, ElevationBlendsFloorAndTopPlanes) {
  // 3743 region 0 at x = y = 0: floor L alone, top Ltf alone; no attenuation.
  const int L = 0, Ltf = 10;
  struct Case {
    std::uint16_t z;
    std::uint8_t flag;
    double floor, top;
  };
  const Case cases[] = {{32767, 1, 0.0, 1.0},
                        {16384, 1, 0.70710678118654757, 0.70710678118654746},
                        {0, 1, 1.0, 0.0},
                        {32767, 0, 1.0, 0.0},
                        {16384, 0, 1.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "z " << c.z << " flag " << int(c.flag));
    Owned r(3743);
    Events e;
    const auto k = e.add(0, 0);
    e.set(k, 0, ObjectMeta{0, 0, c.z, 0, c.flag, 1.0});
    apply(*r, e, k);
    EXPECT_NEAR(r->target_gain[0][L], c.floor, 1e-15);
    EXPECT_NEAR(r->target_gain[0][Ltf], c.top, 1e-15);
    for (int j = 0; j < 16; ++j)
      if (j != L && j != Ltf) {
        EXPECT_EQ(r->target_gain[0][j], 0.0) << j;
      }
  }
  // With the flag clear z still raises the attenuation weight.
  Owned r(1039);
  Events e;
  const auto k = e.add(0, 0);
  e.set(k, 0, ObjectMeta{0, 0, 32767, 0, 0, 1.0});
  apply(*r, e, k);
  EXPECT_NEAR(r->target_gain[0][0], level(-2.25, 0.0, 32767.0 / 32768.0), 1e-15);
  EXPECT_LT(r->target_gain[0][0], 0.78);
  EXPECT_EQ(r->target_gain[0][6], 0.0);  // Ltm
  // A region without a top plane ignores z for panning.
  Owned flat(15);
  apply(*flat, e, k);
  e.flags[0] = 1;
  Owned flat_flag(15);
  apply(*flat_flag, e, k);
  EXPECT_EQ(std::memcmp(flat->target_gain, flat_flag->target_gain, sizeof flat->target_gain), 0);
}

// On a layout without attenuation the targets of any object keep unit power
// through the floor/top blend, in every region.
TEST(SpeakerEvents, BlendKeepsPower) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> q(0, 32767);
  for (std::uint32_t bitfield : {2591u, 2719u, 3743u}) {
    for (std::uint8_t region = 0; region < 7; ++region) {
      Owned r(bitfield);
      Events e;
      const auto k = e.add(0, 0);
      for (int o = 0; o < 15; ++o)
        e.set(k, o,
              ObjectMeta{std::uint16_t(q(rng)), std::uint16_t(q(rng)), std::uint16_t(q(rng)),
                         region, 1, 1.0});
      apply(*r, e, k);
      for (int o = 0; o < 15; ++o) {
        double sum = 0.0;
        for (int j = 0; j < 16; ++j) sum += r->target_gain[o][j] * r->target_gain[o][j];
        EXPECT_NEAR(sum, 1.0, 1e-14) << bitfield << " region " << int(region) << " object " << o;
        EXPECT_EQ(r->target_gain[o][3], 0.0);  // never the LFE
      }
    }
  }
}

TEST(SpeakerEvents, CentreOnlyRegionOfLayout7) {
  const std::uint16_t qs[] = {0, 100, 9000, 16384, 25000, 32767};
  for (std::uint16_t x : qs) {
    for (std::uint16_t y : qs) {
      for (std::uint16_t z : {std::uint16_t(0), std::uint16_t(20000), std::uint16_t(32767)}) {
        Owned r(7);
        Events e;
        const auto k = e.add(0, 0);
        e.set(k, 0, ObjectMeta{x, y, z, 3, 1, 0.8});
        apply(*r, e, k);
        const double m = level(-4.5, y / 32768.0, z / 32768.0) * 0.8;
        EXPECT_NEAR(r->target_gain[0][2], m, 1e-15) << x << " " << y << " " << z;
        EXPECT_EQ(r->target_gain[0][0], 0.0);
        EXPECT_EQ(r->target_gain[0][1], 0.0);
        EXPECT_EQ(r->target_gain[0][3], 0.0);
      }
    }
  }
  Owned r(7);
  Events e;
  const auto k = e.add(0, 0);
  e.set(k, 0, ObjectMeta{30000, 0, 0, 3, 1, 1.0});
  apply(*r, e, k);
  EXPECT_EQ(r->target_gain[0][2], 1.0);
}

TEST(SpeakerEvents, FloorDepthDoubledOnLayoutsWithSurroundAtTheBack) {
  // Object at x = 0, y = 0.5 on the floor.
  struct Case {
    std::uint32_t bitfield;
    int front_left, surround_left, back_left;  // speaker indices, -1 if absent
  };
  const Case cases[] = {{15, 0, 4, -1}, {1039, 0, 4, -1}, {2575, 0, 4, -1},
                        {31, 0, 4, 6},  {1055, 0, 4, 6},  {3743, 0, 4, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitfield);
    Owned r(c.bitfield);
    Events e;
    const auto k = e.add(0, 0);
    e.set(k, 0, ObjectMeta{0, 16384, 0});
    apply(*r, e, k);
    const double m = level(r->attenuation_db, 0.5, 0.0);
    EXPECT_NEAR(r->target_gain[0][c.surround_left], m, 1e-15);
    EXPECT_LT(r->target_gain[0][c.front_left], 1e-16);
    if (c.back_left >= 0) {
      EXPECT_EQ(r->target_gain[0][c.back_left], 0.0);
    }
  }
  // Half way to the surround row: y = 0.25 is already mid-way on layout 15,
  // while on layout 31 it is half way to the side pair at y = 0.5.
  Owned a(15), b(31);
  Events e;
  const auto k = e.add(0, 0);
  e.set(k, 0, ObjectMeta{0, 8192, 0});
  apply(*a, e, k);
  apply(*b, e, k);
  const double t15 = 0.5 / (32767.0 / 32768.0) * 1.5707963267948966;
  EXPECT_NEAR(a->target_gain[0][4] / a->target_gain[0][0], std::tan(t15), 1e-12);
  EXPECT_NEAR(b->target_gain[0][4] / b->target_gain[0][0], 1.0, 1e-12);

  // The top plane keeps the unscaled depth: on 2575 y = 0.5 lies half way
  // between the top rows at 7928 and 24840.
  Owned t(2575);
  Events te;
  const auto tk = te.add(0, 0);
  te.set(tk, 0, ObjectMeta{0, 16384, 32767});
  apply(*t, te, tk);
  EXPECT_NEAR(t->target_gain[0][6] / t->target_gain[0][8], 1.0, 1e-12);  // Ltf vs Ltb
  EXPECT_GT(t->target_gain[0][6], 0.5);
}

}  // namespace
