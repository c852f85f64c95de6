// The render call: validation, event alignment, LFE pass-through, channel
// order and per-sample ramp interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "fixture.h"
#include "kernel_levels.h"

namespace {

using speaker_test::Events;
using speaker_test::Frames;
using speaker_test::Handle;
using speaker_test::ObjectMeta;

// Speaker bitfields the renderer is run on. Each one except 1 has bit 0x4 set, the bit on which
// reference_render writes the LFE to channel 3, so stereo is the one layout here without an LFE
// output.
constexpr std::uint32_t kAllLayouts[] = {1, 7, 15, 31, 1039, 2575, 1055, 2591, 2719, 3743};
// Output buffers are filled with this before calls that must not write them. It is exact in
// binary, so a plain equality test finds any overwritten sample.
constexpr double kSentinel = 7.25;

// Copy of everything a render call may change.
struct Snapshot {
  // The sizes come from the destination arrays, so the 15 by 16 shapes below must stay equal to
  // those of the renderer's arrays: object first, speaker slot second.
  explicit Snapshot(const vell::speaker::Renderer& r) {
    std::memcpy(current, r.current_gain, sizeof current);
    std::memcpy(target, r.target_gain, sizeof target);
    std::memcpy(step, r.gain_step, sizeof step);
    std::memcpy(left, r.ramp_blocks_left, sizeof left);
  }
  // Compares bit patterns, so 0.0 and -0.0 differ and a NaN equals itself. This needs a struct
  // without padding: 5760 bytes of doubles followed by 960 bytes of int32 leave no gap.
  bool operator==(const Snapshot& o) const {
    return std::memcmp(this, &o, sizeof *this) == 0;
  }
  double current[15][16], target[15][16], step[15][16];
  std::int32_t left[15][16];
};

// Fills all 16 interleaved channels of each sample, the LFE in channel 0 and object o in channel 1
// + o. The same seed gives the same signal again within a run, so two renderers can be fed alike.
Frames random_frames(std::uint32_t n, unsigned seed) {
  Frames f(n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : f.pcm) v = u(rng);
  return f;
}

// Metadata that passes validation: Q15 coordinates up to 32767, regions 0 to 6, finite gains from
// 0.25 to 0.95. Offsets may equal sample_count, so an event can fall on the closing boundary.
Events random_events(std::uint32_t sample_count, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> q(0, 32767), reg(0, 6), dur(0, 400);
  std::uniform_int_distribution<std::uint32_t> off(0, sample_count);
  std::vector<std::uint32_t> offsets;
  for (int k = 0; k < count; ++k) offsets.push_back(off(rng));
  // The renderer refuses decreasing offsets, so they are drawn first and sorted before any event
  // is built.
  std::sort(offsets.begin(), offsets.end());
  Events e;
  for (int k = 0; k < count; ++k) {
    const auto i = e.add(offsets[k], std::uint32_t(dur(rng)));
    for (int o = 0; o < 15; ++o)
      e.set(i, o,
            ObjectMeta{std::uint16_t(q(rng)), std::uint16_t(q(rng)), std::uint16_t(q(rng)),
                       std::uint8_t(reg(rng)), std::uint8_t(o % 3 != 0), 0.25 + 0.05 * o});
  }
  return e;
}

// Stereo, object 0 at x = 0: plays from L only with level g; every other
// object is silent.
Events left_only(std::uint32_t offset, std::uint32_t duration, double g) {
  // Objects 1 to 14 get gain 0, so whatever their input holds, the left output is g times object 0
  // once the event has taken full effect.
  Events e;
  const auto k = e.add(offset, duration);
  for (int o = 1; o < 15; ++o) e.set(k, o, ObjectMeta{0, 0, 0, 0, 1, 0.0});
  e.set(k, 0, ObjectMeta{0, 0, 0, 0, 1, g});
  return e;
}

// Each case breaks one or more rules of an otherwise good two-event call and names the one message
// that must come back. Where several rules are broken, the message proves which check runs first.
TEST(SpeakerProcess, ValidationMessagesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; what they change
    // comes in by reference.
    void (*mutate)(Events&, std::uint32_t& samples, bool& null_pcm, bool& null_out,
                   bool& null_offsets, bool& null_durations, bool& null_coords);
    const char* message;
  };
  const Case cases[] = {
      {"null pcm",
       [](Events&, std::uint32_t& n, bool& p, bool&, bool&, bool&, bool&) { p = true; n = 48; },
       "null PCM pointer passed to vell_speaker_renderer_process"},
      {"null out", [](Events&, std::uint32_t&, bool&, bool& o, bool&, bool&, bool&) { o = true; },
       "null PCM pointer passed to vell_speaker_renderer_process"},
      {"not a multiple of 32, bad metadata ignored",
       [](Events& e, std::uint32_t& n, bool&, bool&, bool& off, bool&, bool&) {
         // Three faults at once: 48 is no multiple of 32, the offsets are null and a region is 9.
         // The sample count must be reported, which puts its check ahead of every look at the
         // metadata.
         n = 48;
         off = true;
         e.regions[0] = 9;
       },
       "sample_count must be a multiple of 32"},
      {"null offsets", [](Events&, std::uint32_t&, bool&, bool&, bool& x, bool&, bool&) { x = true; },
       "metadata arrays are null while metadata_count is nonzero"},
      {"null durations",
       [](Events&, std::uint32_t&, bool&, bool&, bool&, bool& x, bool&) { x = true; },
       "metadata arrays are null while metadata_count is nonzero"},
      {"null coordinates",
       [](Events&, std::uint32_t&, bool&, bool&, bool&, bool&, bool& x) { x = true; },
       "metadata arrays are null while metadata_count is nonzero"},
      {"offset past the call",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         // One past the call's 64 samples. An offset of exactly 64 is legal and means the closing
         // boundary.
         e.offsets[1] = 65;
         e.regions[15] = 9;  // same event, checked later
       },
       "metadata offset exceeds sample_count"},
      {"decreasing offsets",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         // Both offsets lie within the call, so just their order is wrong. The bad region of
         // object 4 in the second event must lose, as an event's offset is checked before its
         // objects.
         e.offsets[0] = 32;
         e.offsets[1] = 0;
         e.regions[15 + 4] = 9;
       },
       "metadata offsets must be nondecreasing"},
      {"region 7", [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) { e.regions[2] = 7; },
       "region index is above 6"},
      {"NaN gain",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         e.gains[3] = std::numeric_limits<double>::quiet_NaN();
       },
       "object gain is not finite"},
      {"infinite gain",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         // Per-object arrays hold 15 entries per event, so index 18 is object 3 of the second
         // event.
         e.gains[18] = -std::numeric_limits<double>::infinity();
       },
       "object gain is not finite"},
      {"x 32768",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) { e.coords[0] = 32768; },
       "Q15 object coordinate is above 32767"},
      {"z 32768 of object 14",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) { e.coords[44] = 32768; },
       "Q15 object coordinate is above 32767"},
      {"z 65535 of object 1 in the second event",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) { e.coords[45 + 5] = 65535; },
       "Q15 object coordinate is above 32767"},
      {"region before gain before coordinates in one object",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         // Index 6 in regions and gains and index 18 in coords, 3 * 6, all belong to object 6 of
         // the first event, so this fixes the order of the checks inside one object.
         e.regions[6] = 200;
         e.gains[6] = std::numeric_limits<double>::infinity();
         e.coords[18] = 40000;
       },
       "region index is above 6"},
      {"gain before coordinates in one object",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         e.gains[6] = std::numeric_limits<double>::infinity();
         e.coords[18] = 40000;
       },
       "object gain is not finite"},
      {"objects in order: an earlier bad coordinate wins over a later bad region",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         // This is y of object 2. Objects are checked one after another, not one array after
         // another, so it is found before the region of object 5.
         e.coords[3 * 2 + 1] = 40000;
         e.regions[5] = 7;
       },
       "Q15 object coordinate is above 32767"},
      {"object 0 of event 0 before a later decreasing offset",
       [](Events& e, std::uint32_t&, bool&, bool&, bool&, bool&, bool&) {
         // The first event is checked in full before the second event's offset is looked at, so
         // the region wins over the drop from 40 to 10.
         e.regions[0] = 7;
         e.offsets[0] = 40;
         e.offsets[1] = 10;
       },
       "region index is above 6"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(31);
    // A running ramp to prove the state is left alone.
    Frames warm = random_frames(64, 1);
    Events start = random_events(64, 3, 2);
    std::vector<double> scratch;
    ASSERT_EQ(speaker_test::process(h, warm, start, scratch), 0);
    // Taken after the warm-up call, so the comparison below covers gains and ramps in use and not
    // just the zeros of a fresh renderer.
    const Snapshot before(h.state());

    Events e;
    e.add(0, 64);
    e.add(32, 64);
    for (int o = 0; o < 15; ++o) {
      e.set(0, o, ObjectMeta{1000, 2000, 3000, 1, 1, 0.5});
      e.set(1, o, ObjectMeta{5000, 6000, 7000, 2, 1, 0.7});
    }
    std::uint32_t samples = 64;
    bool null_pcm = false, null_out = false, null_off = false, null_dur = false, null_coords = false;
    c.mutate(e, samples, null_pcm, null_out, null_off, null_dur, null_coords);

    Frames f = random_frames(64, 3);
    std::vector<double> out(8 * 64, kSentinel);
    // Calls the C function directly so that single pointers can be null. The buffers hold 64
    // samples of 8 channels, enough for every sample count the cases pass.
    const int rc = vell_speaker_renderer_process(
        h.h, null_pcm ? nullptr : f.pcm.data(), samples, e.count(),
        null_off ? nullptr : e.offsets.data(), null_dur ? nullptr : e.durations.data(),
        null_coords ? nullptr : e.coords.data(), e.regions.data(), e.flags.data(), e.gains.data(),
        null_out ? nullptr : out.data());
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(vell_speaker_renderer_last_error(h.h), c.message);
    // A refused call writes no output at all, not even the blocks that come before a bad event.
    for (double v : out) ASSERT_EQ(v, kSentinel);
    // Validation has to finish before the first event is applied. If the two were interleaved, a
    // fault in the second event would leave the first one's gains behind.
    EXPECT_TRUE(Snapshot(h.state()) == before);

    // The next good call empties the message.
    Events none;
    ASSERT_EQ(speaker_test::process(h, f, none, out), 0);
    EXPECT_STREQ(vell_speaker_renderer_last_error(h.h), "");
  }
}

TEST(SpeakerProcess, MetadataPointersUnreadWithoutEvents) {
  Handle h(7);
  Frames f = random_frames(32, 4);
  std::vector<double> out(4 * 32);
  EXPECT_EQ(vell_speaker_renderer_process(h.h, f.pcm.data(), 32, 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, out.data()),
            0);
  // The optional arrays may be null with events present.
  Events e = left_only(0, 0, 1.0);
  EXPECT_EQ(vell_speaker_renderer_process(h.h, f.pcm.data(), 32, 1, e.offsets.data(),
                                          e.durations.data(), e.coords.data(), nullptr, nullptr,
                                          nullptr, out.data()),
            0);
  // The gains array was null, so this full level shows that a missing array counts as gain 1.0.
  // Object 0 at x = 0 sends all of it to slot 0.
  EXPECT_EQ(h.state().target_gain[0][0], 1.0);
}

TEST(SpeakerProcess, ResetEmptiesTheMessage) {
  Handle h(1);
  Frames f(48);
  std::vector<double> out(2 * 48);
  // 48 is not a multiple of 32, which is an easy way to get a message for the reset to clear.
  ASSERT_EQ(vell_speaker_renderer_process(h.h, f.pcm.data(), 48, 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, out.data()),
            -1);
  ASSERT_STRNE(vell_speaker_renderer_last_error(h.h), "");
  EXPECT_EQ(vell_speaker_renderer_reset(h.h), 0);
  EXPECT_STREQ(vell_speaker_renderer_last_error(h.h), "");
}

// Offsets snap to the nearest block boundary; halfway goes to the earlier one.
TEST(SpeakerProcess, EventOffsetsAlignToBlocks) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t first_sample;  // first sample of the call at gain 1
  };
  // The boundary is (offset + 15) / 32 rounded down: 16 gives 31 / 32 = 0, 17 gives 32 / 32 = 1,
  // 48 gives 63 / 32 = 1 and 49 gives 64 / 32 = 2. Boundary 2 closes this 64-sample call, so
  // offsets 49 and 64 leave it silent.
  const Case cases[] = {{0, 0}, {16, 0}, {17, 32}, {48, 32}, {49, 64}, {64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Handle h(1);
    Frames f(64, 1.0f);
    std::vector<double> out;
    ASSERT_EQ(speaker_test::process(h, f, left_only(c.offset, 0, 1.0), out), 0);
    for (std::uint32_t s = 0; s < 64; ++s) EXPECT_EQ(out[2 * s], s >= c.first_sample ? 1.0 : 0.0);
    // An event on the closing boundary governs the next call.
    ASSERT_EQ(speaker_test::process(h, f, Events{}, out), 0);
    for (std::uint32_t s = 0; s < 64; ++s) EXPECT_EQ(out[2 * s], 1.0);
  }
}

// Events on one boundary are applied in turn rather than dropped in favour of the last. The first
// has duration 0 and jumps to 1.0; the second then ramps over two blocks to 0.5, passing 0.75 at
// sample 64.
TEST(SpeakerProcess, TwoEventsOnOneBoundaryLaterDecidesAndRampsFromThere) {
  Handle h(1);
  Events e;
  e.add(20, 0);  // both align to boundary 1
  e.add(40, 64);
  for (int o = 1; o < 15; ++o) {
    e.set(0, o, ObjectMeta{0, 0, 0, 0, 1, 0.0});
    e.set(1, o, ObjectMeta{0, 0, 0, 0, 1, 0.0});
  }
  e.set(0, 0, ObjectMeta{0, 0, 0, 0, 1, 1.0});
  e.set(1, 0, ObjectMeta{0, 0, 0, 0, 1, 0.5});
  Frames f(128, 1.0f);
  std::vector<double> out;
  ASSERT_EQ(speaker_test::process(h, f, e, out), 0);
  for (std::uint32_t s = 0; s < 32; ++s) EXPECT_EQ(out[2 * s], 0.0);
  // The ramp starts from the 1.0 the first event jumped to.
  for (std::uint32_t s = 32; s < 96; ++s)
    EXPECT_DOUBLE_EQ(out[2 * s], 1.0 - 0.5 * (s - 32) / 64.0) << s;
  for (std::uint32_t s = 96; s < 128; ++s) EXPECT_EQ(out[2 * s], 0.5);
}

TEST(SpeakerProcess, OneBlockRampIsExact) {
  Handle h(1);
  Frames f(96, 1.0f);
  std::vector<double> out;
  ASSERT_EQ(speaker_test::process(h, f, left_only(0, 32, 1.0), out), 0);
  // Sample s has gone s / 32 of the way, so the block starts at the old gain and the target is
  // first reached at sample 32. Steps of 1 / 32 are exact in binary, which allows strict equality.
  for (std::uint32_t s = 0; s < 32; ++s) EXPECT_EQ(out[2 * s], s / 32.0) << s;
  for (std::uint32_t s = 32; s < 96; ++s) EXPECT_EQ(out[2 * s], 1.0) << s;
  for (std::uint32_t s = 0; s < 96; ++s) EXPECT_EQ(out[2 * s + 1], 0.0);
  // After its last block a ramp leaves the current gain at the target and no blocks to go, so the
  // next event starts from the exact value.
  EXPECT_EQ(h.state().current_gain[0][0], 1.0);
  EXPECT_EQ(h.state().ramp_blocks_left[0][0], 0);
}

// A ramp carried over call boundaries renders the same samples as one call.
TEST(SpeakerProcess, RampsSpanCalls) {
  const Frames f = random_frames(32 * 12, 5);
  const Events e = random_events(32 * 12, 1, 6);
  Events first = e;
  first.offsets[0] = 0;
  first.durations[0] = 7 * 32 + 5;  // seven blocks
  for (std::uint32_t bitfield : {2575u, 3743u}) {
    Handle whole(bitfield), split(bitfield);
    std::vector<double> a, b_part, b;
    ASSERT_EQ(speaker_test::process(whole, f, first, a), 0);
    // Four calls of three blocks each. The seven-block ramp has four blocks left after the first
    // call and ends inside the third, so it crosses two call boundaries.
    for (std::uint32_t call = 0; call < 12; call += 3) {
      Frames part(96);
      std::copy(f.pcm.begin() + 16 * 32 * call, f.pcm.begin() + 16 * 32 * (call + 3),
                part.pcm.begin());
      // The event is given to the first call alone; later calls have to finish the ramp from the
      // state kept in the renderer.
      ASSERT_EQ(speaker_test::process(split, part, call == 0 ? first : Events{}, b_part), 0);
      if (call == 0) {
        // Guards the test itself: if no ramp were running at the first cut, the comparison would
        // prove nothing about carrying one over.
        bool running = false;
        for (const auto& row : split.state().ramp_blocks_left)
          for (std::int32_t left : row) running |= left > 0;
        EXPECT_TRUE(running);
      }
      b.insert(b.end(), b_part.begin(), b_part.end());
    }
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    EXPECT_TRUE(Snapshot(whole.state()) == Snapshot(split.state()));
  }
}

TEST(SpeakerProcess, EmptyCallAppliesBoundaryEventsForTheNextCall) {
  Handle h(1);
  std::vector<double> out(4, kSentinel);
  // An empty call still needs a non-null PCM pointer, since null is refused whatever the count.
  float dummy_pcm[1] = {};
  Events e = left_only(0, 0, 0.75);
  EXPECT_EQ(vell_speaker_renderer_process(h.h, dummy_pcm, 0, 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, out.data()),
            0);
  // Without events an empty call changes nothing. The next call has an event at offset 0, which is
  // both the start and the closing boundary of zero blocks, and must apply it.
  EXPECT_EQ(h.state().target_gain[0][0], 0.0);
  EXPECT_EQ(vell_speaker_renderer_process(h.h, dummy_pcm, 0, e.count(), e.offsets.data(),
                                          e.durations.data(), e.coords.data(), e.regions.data(),
                                          e.flags.data(), e.gains.data(), out.data()),
            0);
  for (double v : out) EXPECT_EQ(v, kSentinel);  // nothing written
  Frames f(32, 1.0f);
  ASSERT_EQ(speaker_test::process(h, f, Events{}, out), 0);
  for (std::uint32_t s = 0; s < 32; ++s) EXPECT_EQ(out[2 * s], 0.75);
}

TEST(SpeakerProcess, SilentUntilFirstEventAndAfterResetOnlyLfePasses) {
  for (std::uint32_t bitfield : kAllLayouts) {
    SCOPED_TRACE(bitfield);
    Handle h(bitfield);
    const int m = h.channels();
    const Frames f = random_frames(64, 8);
    std::vector<double> out;
    // Expects silence on every channel but the LFE, which carries input channel 0 unscaled. Run on
    // a fresh renderer and again after the reset.
    auto check = [&] {
      for (std::uint32_t s = 0; s < 64; ++s)
        for (int c = 0; c < m; ++c) {
          const double want = (m > 2 && c == 3) ? double(f.pcm[16 * s]) : 0.0;
          ASSERT_EQ(out[s * m + c], want) << s << " " << c;
        }
    };
    ASSERT_EQ(speaker_test::process(h, f, Events{}, out), 0);
    check();
    // Makes gains, targets and ramps non-trivial so that the reset has something to undo.
    ASSERT_EQ(speaker_test::process(h, f, random_events(64, 2, 9), out), 0);
    ASSERT_EQ(vell_speaker_renderer_reset(h.h), 0);
    // Gains, targets and ramps are back to a fresh renderer's; the layout
    // bindings survive.
    Handle fresh(bitfield);
    EXPECT_TRUE(Snapshot(h.state()) == Snapshot(fresh.state()));
    EXPECT_EQ(std::memcmp(h.state().speaker_channel, fresh.state().speaker_channel, 16), 0);
    EXPECT_EQ(h.state().attenuation_db, fresh.state().attenuation_db);
    EXPECT_EQ(h.state().floor_exponent, fresh.state().floor_exponent);
    ASSERT_EQ(speaker_test::process(h, f, Events{}, out), 0);
    check();
  }
}

TEST(SpeakerProcess, LfeCopiedExactlyOrDroppedOnStereo) {
  for (std::uint32_t bitfield : kAllLayouts) {
    SCOPED_TRACE(bitfield);
    // Both renderers get the same events, but the second gets a zeroed LFE input. Channels other
    // than the LFE must then agree, which shows that it leaks into none of them; on stereo that
    // covers both outputs.
    Handle h(bitfield), no_lfe(bitfield);
    const int m = h.channels();
    Frames f = random_frames(32 * 6, 10);
    f.at(5, 0) = 1e-40f;  // subnormal
    // Adding -0.0 to a cleared output gives +0.0, so the sign survives only if the LFE is assigned
    // rather than accumulated. The byte comparison below sees the difference.
    f.at(6, 0) = -0.0f;
    Frames g = f;
    for (std::uint32_t s = 0; s < g.samples; ++s) g.at(s, 0) = 0.0f;
    const Events e = random_events(f.samples, 4, 11);
    std::vector<double> out, out_g;
    ASSERT_EQ(speaker_test::process(h, f, e, out), 0);
    ASSERT_EQ(speaker_test::process(no_lfe, g, e, out_g), 0);
    for (std::uint32_t s = 0; s < f.samples; ++s) {
      for (int c = 0; c < m; ++c) {
        if (m > 2 && c == 3) {
          const double want = f.at(s, 0);
          ASSERT_EQ(std::memcmp(&out[s * m + c], &want, sizeof want), 0) << s;
        } else {
          ASSERT_EQ(out[s * m + c], out_g[s * m + c]) << s << " " << c;
        }
      }
    }
  }
}

// One object placed on each speaker in turn lands on that speaker's channel.
TEST(SpeakerProcess, OutputChannelOrder) {
  struct Layout {
    std::uint32_t bitfield;
    const char* order;
  };
  // A name's place in the string is its output channel. Ls and Rs are channels 4 and 5 in layout
  // 15 but 6 and 7 in layout 31, where Lb and Rb come before them.
  const Layout layouts[] = {
      {1, "L R"},
      {7, "L R C LFE"},
      {15, "L R C LFE Ls Rs"},
      {31, "L R C LFE Lb Rb Ls Rs"},
      {1039, "L R C LFE Ls Rs Ltm Rtm"},
      {2575, "L R C LFE Ls Rs Ltf Rtf Ltb Rtb"},
      {1055, "L R C LFE Lb Rb Ls Rs Ltm Rtm"},
      {2591, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb"},
      {2719, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Lw Rw"},
      {3743, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Ltm Rtm Lw Rw"},
  };
  struct Where {
    const char* name;
    std::uint16_t x, y, z;
    bool back_moves_surround;
  };
  // Q15 room positions of the speakers. The flag marks Ls and Rs, which stand at the back wall, y
  // 32767, unless the layout has Lb and Rb; then they move to the middle, y 16384.
  const Where positions[] = {
      {"L", 0, 0, 0, false},           {"R", 32767, 0, 0, false},
      {"C", 16384, 0, 0, false},       {"Ls", 0, 32767, 0, true},
      {"Rs", 32767, 32767, 0, true},   {"Lb", 0, 32767, 0, false},
      {"Rb", 32767, 32767, 0, false},  {"Lw", 0, 5285, 0, false},
      {"Rw", 32767, 5285, 0, false},   {"Ltf", 7928, 7928, 32767, false},
      {"Rtf", 24840, 7928, 32767, false}, {"Ltm", 7928, 16384, 32767, false},
      {"Rtm", 24840, 16384, 32767, false}, {"Ltb", 7928, 24840, 32767, false},
      {"Rtb", 24840, 24840, 32767, false}};
  for (const Layout& l : layouts) {
    std::vector<std::string> names;
    // Splits the string at single spaces; at the end of the string p stays on the terminator,
    // which ends the loop.
    for (const char* p = l.order; *p;) {
      const char* q = p;
      while (*q && *q != ' ') ++q;
      names.emplace_back(p, q);
      p = *q ? q + 1 : q;
    }
    const bool has_back = l.bitfield & 0x10u;
    for (std::size_t ch = 0; ch < names.size(); ++ch) {
      // Objects are not panned to the LFE, so it has no position to try. The loop over all
      // channels below still checks that it stays silent.
      if (names[ch] == "LFE") continue;
      SCOPED_TRACE(std::to_string(l.bitfield) + " " + names[ch]);
      Where w{};
      for (const Where& p : positions)
        if (names[ch] == p.name) w = p;
      if (w.back_moves_surround && has_back) w.y = 16384;
      Handle h(l.bitfield);
      const int m = h.channels();
      ASSERT_EQ(m, int(names.size()));
      Frames f(32);
      // Object 4 is the only one with signal, so the metadata of the others cannot affect the
      // output.
      for (std::uint32_t s = 0; s < 32; ++s) f.at(s, 1 + 4) = 1.0f;  // object 4
      Events e;
      e.add(0, 0);
      e.set(0, 4, ObjectMeta{w.x, w.y, w.z, 0, 1, 1.0});
      std::vector<double> out;
      ASSERT_EQ(speaker_test::process(h, f, e, out), 0);
      for (int c = 0; c < m; ++c) {
        // This test is about order, so the wanted channel need only be loud. The others get a
        // small tolerance because a speaker in the middle of a row leaves its lower neighbour at
        // cos(pi/2), about 6e-17, not zero.
        if (c == int(ch))
          EXPECT_GT(out[31 * m + c], 0.5);
        else
          EXPECT_LT(std::fabs(out[31 * m + c]), 1e-15) << "channel " << c;
      }
    }
  }
}

// Pairs with no gain and no ramp are not touched, so a silent object's
// non-finite input never reaches the output.
TEST(SpeakerProcess, SilentObjectsAreSkipped) {
  Handle h(3743);
  Frames f = random_frames(64, 12);
  Events e;
  e.add(0, 0);
  for (int o = 0; o < 15; ++o) e.set(0, o, ObjectMeta{20000, 9000, 12000, 0, 1, o == 7 ? 0.0 : 0.5});
  // Infinity times a zero gain is NaN, so multiplying by the gain of object 7 instead of skipping
  // it would spoil every channel it was added to.
  for (std::uint32_t s = 0; s < 64; ++s) f.at(s, 1 + 7) = std::numeric_limits<float>::infinity();
  std::vector<double> out;
  ASSERT_EQ(speaker_test::process(h, f, e, out), 0);
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
}

// Objects sharing a speaker add up; each keeps its own gain.
TEST(SpeakerProcess, ObjectsSharingASpeakerAdd) {
  Handle h(1);
  Frames f = random_frames(32, 13);
  Events e;
  e.add(0, 0);
  for (int o = 0; o < 15; ++o) e.set(0, o, ObjectMeta{0, 0, 0, 0, 1, 0.0});
  e.set(0, 2, ObjectMeta{0, 0, 0, 0, 1, 0.5});        // L
  e.set(0, 9, ObjectMeta{0, 0, 0, 0, 1, -0.25});      // L
  e.set(0, 11, ObjectMeta{32767, 0, 0, 0, 1, 2.0});   // R
  std::vector<double> out;
  ASSERT_EQ(speaker_test::process(h, f, e, out), 0);
  for (std::uint32_t s = 0; s < 32; ++s) {
    // Object o is input channel 1 + o, so objects 2, 9 and 11 are channels 3, 10 and 12. Negative
    // gains and gains above 1 go through unclamped.
    EXPECT_EQ(out[2 * s], 0.5 * double(f.at(s, 3)) + -0.25 * double(f.at(s, 10)));
    EXPECT_EQ(out[2 * s + 1], 2.0 * double(f.at(s, 12)));
  }
}

// The render loop written out plainly: events at their aligned boundary,
// LFE assigned, then every fed object/speaker pair added sample by sample
// straight into the interleaved output.
void reference_render(vell::speaker::Renderer& r, const Frames& f, const Events& e,
                      std::vector<double>& out) {
  const std::size_t m = r.layout.channel_count;
  const std::uint32_t n = f.samples / 32;
  out.assign(static_cast<std::size_t>(f.samples) * m, 0.0);
  std::size_t k = 0;
  // Same rounding as the renderer, halfway to the earlier boundary. The sum is 64 bits wide so
  // that an offset near the top of the 32-bit range cannot wrap to a small one.
  auto aligned = [&](std::size_t i) { return (std::uint64_t{e.offsets[i]} + 15) / 32; };
  // Uses the renderer's own event code, so a comparison against this loop tests the mixing and the
  // ramp bookkeeping, not the gain calculation.
  auto apply = [&](std::size_t i) {
    r.apply_event(i, e.durations.data(), e.coords.data(), e.regions.data(), e.flags.data(),
                  e.gains.data());
  };
  for (std::uint32_t b = 0; b < n; ++b) {
    while (k < e.count() && aligned(k) == b) apply(k++);
    const std::size_t s0 = 32u * b;
    if (r.layout.speaker_bitfield & 0x4u)
      for (std::size_t s = s0; s < s0 + 32; ++s) out[s * m + 3] = double(f.pcm[16 * s]);
    // Objects are added in rising order. Floating-point sums depend on that order, so a block mix
    // has to keep it for each output sample to match bit for bit.
    for (int o = 0; o < 15; ++o) {
      for (std::size_t j = 0; j < m; ++j) {
        // A pair fading out has target 0 but blocks left, so it is still rendered until its ramp
        // ends.
        if (r.target_gain[o][j] == 0.0 && r.ramp_blocks_left[o][j] == 0) continue;
        const std::size_t ch = r.speaker_channel[j];
        if (r.ramp_blocks_left[o][j] > 0) {
          // The factor 0.03125 is 1 / 32, as gain_step is the change over a whole block. With
          // current 0.5 and step 0.25, sample 16 gets 0.625, and the next block starts at 0.75.
          for (std::size_t l = 0; l < 32; ++l)
            out[(s0 + l) * m + ch] +=
                (r.current_gain[o][j] + double(l) * 0.03125 * r.gain_step[o][j]) *
                double(f.pcm[16 * (s0 + l) + 1 + std::size_t(o)]);
          r.current_gain[o][j] += r.gain_step[o][j];
          // Repeated adding of the step can miss the target by rounding, so the last block sets it
          // outright.
          if (--r.ramp_blocks_left[o][j] == 0) r.current_gain[o][j] = r.target_gain[o][j];
        } else {
          for (std::size_t l = 0; l < 32; ++l)
            out[(s0 + l) * m + ch] +=
                r.target_gain[o][j] * double(f.pcm[16 * (s0 + l) + 1 + std::size_t(o)]);
          // A pair that has jumped still needs its current gain brought up to date, because a
          // later ramp starts from it.
          r.current_gain[o][j] = r.target_gain[o][j];
        }
      }
    }
  }
  while (k < e.count() && aligned(k) == n) apply(k++);
  // Offsets are at most the sample count, so no event aligns beyond boundary n. An event left over
  // would mean that they were out of order or too large.
  ASSERT_EQ(k, e.count());
}

// The block mix in every kernel form against the plain loop, bit for bit,
// over a run of calls of different lengths with ramps, jumps, silent
// objects and boundary events; in later calls non-finite input on a silent
// and on a playing object, and a gain whose level overflows.
TEST(SpeakerProcess, BlockMixMatchesPlainLoop) {
  // Includes an empty call, a single block and a long run of 48 blocks; state carries from each
  // call to the next, so ramps cross calls of unequal length.
  const std::uint32_t calls[] = {96, 0, 32, 1536, 64, 320, 640, 96};
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    for (std::uint32_t bitfield : kAllLayouts) {
      SCOPED_TRACE(std::string(vell::kernel_level_name(level)) + " " + std::to_string(bitfield));
      Handle fast(bitfield), plain(bitfield);
      // Only the first renderer goes through the kernels; the other is driven by reference_render
      // and needs no level.
      fast.state().level = level;
      // Restarts for every level and layout, so all kernel forms get the same input for a given
      // layout.
      unsigned seed = 100;
      int call = 0;
      for (std::uint32_t samples : calls) {
        SCOPED_TRACE(samples);
        Frames f = random_frames(samples, seed++);
        f.pcm.resize(std::max<std::size_t>(f.pcm.size(), 16));  // non-null even when empty
        Events e = random_events(samples, 5, seed++);
        // Objects 0, 4, 8 and 12 have gain 0 in every event of every call. Object 4 therefore
        // never sounds, which the infinite input below relies on.
        for (std::size_t k = 0; k < e.count(); ++k)
          for (int o = 0; o < 15; o += 4) e.gains[15 * k + o] = 0.0;  // fade some objects out
        e.durations[0] = 0;  // one event jumps
        if (samples > 0) e.offsets.back() = samples;  // one event for the next call
        // Holds for the last two calls, 640 and 96 samples. Coming late, the bad values meet gains
        // and ramps already in progress and leave the earlier calls with finite data.
        if (call++ >= 6) {
          for (std::uint32_t s = 0; s < samples; s += 7) {
            f.at(s, 1 + 4) = std::numeric_limits<float>::infinity();  // silent object
            f.at(s, 1 + 5) = s % 2 ? std::numeric_limits<float>::quiet_NaN() : -0.0f;
          }
          // Finite, so it passes validation, though results computed from it may not be.
          e.gains[6] = 1e308;
        }
        std::vector<double> got, want;
        got.reserve(16);  // out stays non-null for an empty call
        ASSERT_EQ(speaker_test::process(fast, f, e, got), 0);
        reference_render(plain.state(), f, e, want);
        ASSERT_EQ(got.size(), want.size());
        if (!got.empty()) {
          // Expected output can contain NaN, which never equals itself, so bytes are compared. The
          // guard above avoids handing memcmp the possibly null pointer of an empty vector.
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
        }
        // Checked after every call, so a wrong carried gain shows up in the call that caused it.
        EXPECT_TRUE(Snapshot(fast.state()) == Snapshot(plain.state()));
      }
    }
  }
}

TEST(SpeakerProcess, NoAllocationWhileRendering) {
  Handle h(3743);
  const Frames f = random_frames(1536, 15);
  const Events e = random_events(1536, 6, 16);
  std::vector<double> out(16 * 1536);
  // Opened after the renderer, input and output exist, so their own allocations are not counted.
  vell_test::AllocationScope scope;
  for (int i = 0; i < 3; ++i)
    vell_speaker_renderer_process(h.h, f.pcm.data(), 1536, e.count(), e.offsets.data(),
                                  e.durations.data(), e.coords.data(), e.regions.data(),
                                  e.flags.data(), e.gains.data(), out.data());
  // The refused call counts too: 48 samples take the error path, and storing its message must not
  // allocate either.
  vell_speaker_renderer_process(h.h, f.pcm.data(), 48, 0, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, out.data());
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
