// Handle calls, configuration checks, messages and their precedence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using namespace sofa_test;

// Drives the renderer through its handle calls and checks return codes, stored messages and the
// state behind the handle. The argument tests spoil one input of a valid setup, then expect -1,
// the matching message and nothing changed. A message outlives successful render calls and goes
// away on a reset or a successful configuration, so the order of calls matters here. The last
// tests compare audio after a refused call with audio from a handle that never saw one. Internal
// fields are read directly, so a change to the renderer's state layout has to be carried over
// here.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// These texts are compared character by character, so a reworded message in the renderer has to be
// changed here as well.
const char* kNotConfigured = "sofa binaural renderer is not configured";
const char* kBadKernels = "invalid sofa binaural kernel configuration";
const char* kBadField = "invalid sofa binaural field configuration";
const char* kBadRoom = "invalid sofa binaural room configuration";
const char* kBadSource = "invalid sofa binaural source update";
const char* kBadProcess = "sofa binaural process requires 64-sample alignment";
const char* kBadFinish = "invalid sofa binaural finish request";

TEST(SofaApi, NullHandleTouchesNothing) {
  KernelSet k = random_kernels(1);
  FieldSpec f = omni_field();
  RoomSpec r;
  double out[1024];
  const double p[3] = {0, 1, 0};
  // There is no handle to hold a message, so the query answers with a fixed text of its own.
  EXPECT_STREQ(vell_sofa_binaural_last_error(nullptr), "null handle");
  EXPECT_EQ(vell_sofa_binaural_reset(nullptr), -1);
  EXPECT_EQ(configure_kernels(nullptr, k), -1);
  EXPECT_EQ(configure_field(nullptr, f), -1);
  EXPECT_EQ(configure_room(nullptr, r), -1);
  EXPECT_EQ(vell_sofa_binaural_set_source(nullptr, 0, p, 0, 1.0, 1, 0, 0), -1);
  EXPECT_EQ(vell_sofa_binaural_process(nullptr, nullptr, 512, out, 1.0), -1);
  EXPECT_EQ(vell_sofa_binaural_finish(nullptr, 512, out, 512), -1);
  // Nothing to compare: the check is that destroying null returns at all.
  vell_sofa_binaural_destroy(nullptr);
}

TEST(SofaApi, NeedsAllThreeConfigurations) {
  KernelSet k = random_kernels(1);
  FieldSpec f = omni_field();
  RoomSpec r;
  double out[1024];
  // Each subset of the three parts that misses one still refuses to run,
  // and the configuration check wins over bad arguments.
  for (int mask = 0; mask < 7; ++mask) {
    // Bits 1, 2 and 4 of mask stand for kernels, field and room. Mask 5 sets kernels and room and
    // lacks the field; 7 would be complete, so the loop stops before it.
    Handle h;
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), "");
    if (mask & 1) {
      ASSERT_EQ(configure_kernels(h, k), 0);
    }
    if (mask & 2) {
      ASSERT_EQ(configure_field(h, f), 0);
    }
    if (mask & 4) {
      ASSERT_EQ(configure_room(h, r), 0);
    }
    // A null input is accepted once the handle is configured, so the missing part alone makes this
    // call fail.
    EXPECT_EQ(vell_sofa_binaural_process(h, nullptr, 512, out, 1.0), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kNotConfigured);
    // Resetting between calls is meant to clear the message, so that the next comparison sees text
    // from its own call and not a leftover.
    vell_sofa_binaural_reset(h);
    // Length 65 and the null output would both give the process message on a configured handle;
    // here the configuration message has to win.
    EXPECT_EQ(vell_sofa_binaural_process(h, nullptr, 65, nullptr, 1.0), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kNotConfigured);
    vell_sofa_binaural_reset(h);
    EXPECT_EQ(vell_sofa_binaural_finish(h, 0, nullptr, 0), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kNotConfigured);
    vell_sofa_binaural_reset(h);
    // Index 99 and the null position would each be refused as a bad source update if the
    // configuration check did not come first.
    EXPECT_EQ(vell_sofa_binaural_set_source(h, 99, nullptr, 9, 1.0, 1, 0, 0), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kNotConfigured);
  }
}

TEST(SofaApi, KernelChecks) {
  KernelSet good = random_kernels(2);
  struct Case {
    const char* name;
    // The window pointer and the count come by reference, so a case can spoil those arguments as
    // well as the tables in the copied set.
    void (*spoil)(KernelSet&, const double*&, std::uint32_t&);
  };
  // An entry is four integers: source band, source part, target band, target part. So entries[4]
  // is the source band of the second entry and entries[10] the target band of the third. The
  // highest bands accepted are 76 for the source and 63 for the target, as the replacement test
  // below shows.
  const Case cases[] = {
      {"null window", [](KernelSet&, const double*& w, std::uint32_t&) { w = nullptr; }},
      {"zero entries", [](KernelSet&, const double*&, std::uint32_t& n) { n = 0; }},
      {"source band 77", [](KernelSet& k, const double*&, std::uint32_t&) { k.entries[0] = 77; }},
      {"source band -1", [](KernelSet& k, const double*&, std::uint32_t&) { k.entries[4] = -1; }},
      {"target band 64", [](KernelSet& k, const double*&, std::uint32_t&) { k.entries[10] = 64; }},
      {"target band -2", [](KernelSet& k, const double*&, std::uint32_t&) { k.entries[6] = -2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(good, omni_field(), RoomSpec{});
    // Spoil a copy: later cases start from good again, and its weight count is the expected list
    // size after the refusal.
    KernelSet k = good;
    const double* window = k.analysis_window.data();
    std::uint32_t n = static_cast<std::uint32_t>(k.weights.size());
    c.spoil(k, window, n);
    EXPECT_EQ(vell_sofa_binaural_configure_kernels(h, window, k.hybrid_matrix.data(),
                                                   k.entries.data(), k.weights.data(), n,
                                                   k.synthesis_matrix.data(),
                                                   k.synthesis_window.data()),
              -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kBadKernels);
    // The handle was configured with good, and a refused set must neither unmark it nor shorten or
    // empty its list.
    EXPECT_TRUE(h->kernels_configured);
    EXPECT_EQ(h->kernels.synthesis_list.size(), good.weights.size());
  }
  // Each null table on its own.
  Handle h;
  // Values 0 to 4 clear one of the double tables and 5 clears the entries. The arrays in t are
  // rebuilt on each pass, so one pointer is null at a time.
  for (int which = 0; which < 6; ++which) {
    const double* t[5] = {good.analysis_window.data(), good.hybrid_matrix.data(),
                          good.weights.data(), good.synthesis_matrix.data(),
                          good.synthesis_window.data()};
    const std::int16_t* e = good.entries.data();
    if (which < 5) t[which] = nullptr; else e = nullptr;
    EXPECT_EQ(vell_sofa_binaural_configure_kernels(h, t[0], t[1], e, t[2], 4, t[3], t[4]), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kBadKernels);
  }
  // This handle never had a valid set, so six refusals in a row must leave it unconfigured.
  EXPECT_FALSE(h->kernels_configured);
}

TEST(SofaApi, SecondKernelSetReplacesTheWholeList) {
  KernelSet a = random_kernels(3);
  KernelSet b = random_kernels(4);
  // Eight integers and two weights describe two entries. A list of exactly two afterwards shows
  // that the first set was dropped and not appended to.
  b.entries.resize(8);
  b.weights.resize(2);
  b.entries[4] = 76;
  b.entries[5] = 1;
  b.entries[6] = 63;
  b.entries[7] = -5;  // any non-zero part means imaginary
  Handle h(a, omni_field(), RoomSpec{});
  ASSERT_EQ(configure_kernels(h, b), 0);
  ASSERT_EQ(h->kernels.synthesis_list.size(), 2u);
  const auto& e = h->kernels.synthesis_list[1];
  EXPECT_EQ(e.source_band, 76);
  EXPECT_EQ(e.source_part, 1);
  EXPECT_EQ(e.target_band, 63);
  // The part is stored as given: -5 is not reduced to 1.
  EXPECT_EQ(e.target_part, -5);
  EXPECT_EQ(e.weight, b.weights[1]);
}

TEST(SofaApi, FieldChecks) {
  struct Case {
    const char* name;
    double reference;
    // Two pairs of lower and upper delay: {0, 10, 11, 10} fails because the second lower limit,
    // 11, exceeds its upper limit, 10. An upper limit of 16384 is still accepted.
    double limits[4];
    bool ok;
  };
  const Case cases[] = {
      {"plain", 1.0, {0, 0, 0, 0}, true},
      {"reference 0", 0.0, {0, 0, 0, 0}, false},
      {"reference -1", -1.0, {0, 0, 0, 0}, false},
      {"reference inf", kInf, {0, 0, 0, 0}, false},
      {"reference nan", kNaN, {0, 0, 0, 0}, false},
      {"lower negative", 1.0, {-1, 10, 0, 10}, false},
      {"lower above upper", 1.0, {0, 10, 11, 10}, false},
      {"upper nan", 1.0, {0, kNaN, 0, 10}, false},
      {"upper inf", 1.0, {0, 10, 0, kInf}, false},
      {"upper 16384", 1.0, {0, 16384, 0, 10}, true},
      {"upper above 16384", 1.0, {0, 16384.5, 0, 10}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(random_kernels(1), omni_field(), RoomSpec{});
    FieldSpec f = random_field(5);
    f.reference_distance = c.reference;
    for (int i = 0; i < 4; ++i) f.delay_limits[i] = c.limits[i];
    const std::uint32_t before = h->ring_length;
    EXPECT_EQ(configure_field(h, f), c.ok ? 0 : -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), c.ok ? "" : kBadField);
    if (!c.ok) {
      // A refusal must come before any resizing, so the ring length and the reference distance of
      // 1.0 from the first field both stay.
      EXPECT_EQ(h->ring_length, before);
      EXPECT_EQ(h->field.reference_distance, 1.0);
    } else {
      EXPECT_EQ(h->field.reference_distance, c.reference);
    }
  }
  FieldSpec f = omni_field();
  Handle h;
  const double* arrays[4] = {f.coefficients.data(), f.delay_coefficients.data(), f.delay_limits,
                             f.band_frequencies.data()};
  for (int which = 0; which < 4; ++which) {
    // Start from the full set of pointers on each pass, so that exactly one is null.
    const double* a[4] = {arrays[0], arrays[1], arrays[2], arrays[3]};
    a[which] = nullptr;
    EXPECT_EQ(vell_sofa_binaural_configure_field(h, a[0], a[1], a[2], a[3], 1.0), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kBadField);
  }
  EXPECT_FALSE(h->field_configured);
}

TEST(SofaApi, DelayBlockCountSizesTheRings) {
  struct Case {
    double upper0, upper1;
    std::int32_t blocks;
  };
  // The block count is the larger upper delay divided by 64, rounded up: 130 / 64 gives 3, 128 /
  // 64 gives exactly 2, 64.5 / 64 gives 2, and zero delay needs no block.
  const Case cases[] = {{100, 130, 3}, {128, 64, 2}, {0, 0, 0}, {16384, 1, 256}, {64.5, 0, 2}};
  for (const Case& c : cases) {
    Handle h(random_kernels(1), omni_field(), RoomSpec{});
    FieldSpec f = omni_field();
    f.delay_limits[1] = c.upper0;
    f.delay_limits[3] = c.upper1;
    ASSERT_EQ(configure_field(h, f), 0);
    EXPECT_EQ(h->field.delay_block_count, c.blocks);
    EXPECT_EQ(h->ring_length, 256u + c.blocks);
    // 16 sources x 20 groups of four bands (re 4, im 4) x the slots and
    // copies of the first 8, and room to start on a cache line.
    const std::size_t used = 16u * 20u * (256u + c.blocks + 8u) * 8u;
    // With 3 blocks the ring has 259 slots, so used is 16 * 20 * 267 * 8 = 683520 and the vector
    // holds 683528. The spare 8 let ring_data move forward to a 64-byte boundary.
    EXPECT_EQ(h->rings.size(), used + 8u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h->ring_data) % 64, 0u);
    EXPECT_GE(h->ring_data, h->rings.data());
    // The shifted start plus the used span must still end inside the vector, or the last slots
    // would run past it.
    EXPECT_LE(h->ring_data + used, h->rings.data() + h->rings.size());
  }
}

TEST(SofaApi, RoomChecks) {
  struct Case {
    const char* name;
    void (*edit)(RoomSpec&);
    bool ok;
  };
  // Damping may be 0 but not 1, while line gains and diffuser coefficients must lie strictly
  // between -1 and 1. The late output gain has no such limit: negative and NaN values pass.
  const Case cases[] = {
      {"defaults", [](RoomSpec&) {}, true},
      {"damping 1", [](RoomSpec& r) { r.damping = 1.0; }, false},
      {"damping 0", [](RoomSpec& r) { r.damping = 0.0; }, true},
      {"damping negative", [](RoomSpec& r) { r.damping = -0.01; }, false},
      {"damping nan", [](RoomSpec& r) { r.damping = kNaN; }, false},
      {"speed 0", [](RoomSpec& r) { r.speed_of_sound = 0.0; }, false},
      {"speed nan", [](RoomSpec& r) { r.speed_of_sound = kNaN; }, false},
      {"negative late gain", [](RoomSpec& r) { r.late_output_gain = -3.0; }, true},
      {"nan late gain", [](RoomSpec& r) { r.late_output_gain = kNaN; }, true},
      {"late line 0", [](RoomSpec& r) { r.late_lengths[2] = 0; }, false},
      {"allpass 0", [](RoomSpec& r) { r.allpass_lengths[1] = 0; }, false},
      {"line gain 1", [](RoomSpec& r) { r.late_gains[1] = 1.0; }, false},
      {"line gain -1", [](RoomSpec& r) { r.late_gains[3] = -1.0; }, false},
      {"line gain nan", [](RoomSpec& r) { r.late_gains[0] = kNaN; }, false},
      {"line gain just below 1", [](RoomSpec& r) { r.late_gains[2] = -0.9999999; }, true},
      {"diffuser 1", [](RoomSpec& r) { r.allpass_coefficients[0] = 1.0; }, false},
      {"diffuser -1.5", [](RoomSpec& r) { r.allpass_coefficients[1] = -1.5; }, false},
      {"diffuser inf", [](RoomSpec& r) { r.allpass_coefficients[1] = kInf; }, false},
      {"diffuser just below 1", [](RoomSpec& r) { r.allpass_coefficients[0] = 0.9999999; }, true},
      {"gains 2, late off",
       [](RoomSpec& r) {
         // The limits on line gains and diffusers apply while the late part is on. With it off,
         // 2.0 passes although 1.0 is refused above.
         r.late = 0;
         for (auto& g : r.late_gains) g = 2.0;
         for (auto& g : r.allpass_coefficients) g = 2.0;
       },
       true},
      {"zero lengths, late off",
       [](RoomSpec& r) {
         // Zero lengths are likewise refused only with the late part on.
         r.late = 0;
         for (auto& n : r.late_lengths) n = 0;
         for (auto& n : r.allpass_lengths) n = 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(random_kernels(1), omni_field(), RoomSpec{});
    RoomSpec r;
    // The handle starts with the default gain of 0.22, so 0.5 marks the new room as taken over. In
    // the NaN case the comparison below is false too, which also counts as changed.
    r.late_output_gain = 0.5;
    c.edit(r);
    EXPECT_EQ(configure_room(h, r), c.ok ? 0 : -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), c.ok ? "" : kBadRoom);
    EXPECT_EQ(h->room.late_output_gain == 0.22, !c.ok);
  }
  // Each null array on its own.
  RoomSpec r;
  Handle h;
  for (int which = 0; which < 7; ++which) {
    const double* d[5] = {r.size, r.listener, r.wall_gains, r.late_gains, r.allpass_coefficients};
    const std::uint32_t* u[2] = {r.late_lengths, r.allpass_lengths};
    // Values 0 to 4 pick an array of doubles; 5 and 6 map to u[0] and u[1], the two length arrays.
    if (which < 5) d[which] = nullptr; else u[which - 5] = nullptr;
    EXPECT_EQ(vell_sofa_binaural_configure_room(h, d[0], d[1], d[2], u[0], d[3], 343.0, 0.3,
                                                0.2, u[1], d[4], 1, 1),
              -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), kBadRoom);
  }
  EXPECT_FALSE(h->room_configured);
  // Flags: any non-zero value is on.
  r.reflections = 7;
  r.late = -2;
  ASSERT_EQ(configure_room(h, r), 0);
  EXPECT_TRUE(h->room.reflections_enabled);
  EXPECT_TRUE(h->room.late_reverberation_enabled);
  // The lines take their size straight from the configured lengths.
  EXPECT_EQ(h->room.late_lines[3].size(), r.late_lengths[3]);
  EXPECT_EQ(h->room.allpass_lines[0].size(), r.allpass_lengths[0]);
}

// Bad process, finish and set_source arguments: message, -1, output and
// counters untouched.
TEST(SofaApi, RenderArgumentChecks) {
  Handle h(random_kernels(1), omni_field(), RoomSpec{});
  ASSERT_EQ(set_source(h, 0, 0, 1, 0), 0);
  std::vector<double> in(512 * 16, 0.5);
  // The value 7.0 is a marker: any write by a refused call shows up as a different number.
  std::vector<double> out(1200, 7.0);
  // The first 512 samples all fall within the 961-sample latency, so no output is ready and the
  // call returns 0.
  ASSERT_EQ(vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0), 0);
  const std::uint32_t latency = h->latency_counter;
  const std::uint64_t samples = h->sample_counter;
  const std::int64_t slots = h->slot_counter;
  struct Case {
    const char* name;
    int (*call)(vell_sofa_binaural*, const double*, double*);
    const char* message;
  };
  // The lengths fail in different ways: 0 is empty, 65 is no multiple of 64, and 576 is 9 * 64 but
  // larger than the accepted 512. A capacity of 511 is one short of the 512 requested.
  const Case cases[] = {
      {"process 0", [](vell_sofa_binaural* s, const double* i, double* o) { return vell_sofa_binaural_process(s, i, 0, o, 1.0); }, kBadProcess},
      {"process 65", [](vell_sofa_binaural* s, const double* i, double* o) { return vell_sofa_binaural_process(s, i, 65, o, 1.0); }, kBadProcess},
      {"process 576", [](vell_sofa_binaural* s, const double* i, double* o) { return vell_sofa_binaural_process(s, i, 576, o, 1.0); }, kBadProcess},
      {"process null output", [](vell_sofa_binaural* s, const double* i, double*) { return vell_sofa_binaural_process(s, i, 64, nullptr, 1.0); }, kBadProcess},
      {"finish capacity 511", [](vell_sofa_binaural* s, const double*, double* o) { return vell_sofa_binaural_finish(s, 512, o, 511); }, kBadFinish},
      {"finish 100", [](vell_sofa_binaural* s, const double*, double* o) { return vell_sofa_binaural_finish(s, 100, o, 512); }, kBadFinish},
      {"finish 0", [](vell_sofa_binaural* s, const double*, double* o) { return vell_sofa_binaural_finish(s, 0, o, 512); }, kBadFinish},
      {"finish 1024", [](vell_sofa_binaural* s, const double*, double* o) { return vell_sofa_binaural_finish(s, 1024, o, 2048); }, kBadFinish},
      {"finish null output", [](vell_sofa_binaural* s, const double*, double*) { return vell_sofa_binaural_finish(s, 64, nullptr, 64); }, kBadFinish},
      {"source 16", [](vell_sofa_binaural* s, const double*, double*) { return set_source(s, 16, 0, 1, 0); }, kBadSource},
      {"scale 3", [](vell_sofa_binaural* s, const double*, double*) { return set_source(s, 0, 0, 1, 0, 3); }, kBadSource},
      {"null position", [](vell_sofa_binaural* s, const double*, double*) { return vell_sofa_binaural_set_source(s, 0, nullptr, 0, 1.0, 1, 0, 1); }, kBadSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(out.begin(), out.end(), 7.0);
    EXPECT_EQ(c.call(h, in.data(), out.data()), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), c.message);
    for (double v : out) ASSERT_EQ(v, 7.0);
    EXPECT_EQ(h->latency_counter, latency);
    EXPECT_EQ(h->sample_counter, samples);
    EXPECT_EQ(h->slot_counter, slots);
    // Source 0 must keep the paths and the y coordinate it got from the set-up call.
    EXPECT_EQ(h->sources[0].paths.size(), 7u);
    EXPECT_EQ(h->sources[0].position[1], 1.0);
  }
  // The message stays through successful calls until a reset or configuration.
  EXPECT_EQ(vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0), 63);
  EXPECT_EQ(set_source(h, 1, 1, 0, 0), 0);
  // A capacity equal to the request is enough.
  EXPECT_EQ(vell_sofa_binaural_finish(h, 64, out.data(), 64), 64);
  EXPECT_STREQ(vell_sofa_binaural_last_error(h), kBadSource);
  EXPECT_EQ(vell_sofa_binaural_reset(h), 0);
  EXPECT_STREQ(vell_sofa_binaural_last_error(h), "");
}

// A failed configuration call leaves the running renderer alone: sources,
// crossfades, send ramps, counters, rings, histories and the reverberation
// tail go on exactly as if the call had not been made.
TEST(SofaApi, FailedConfigurationKeepsTheRuntime) {
  const KernelSet k = random_kernels(8);
  const FieldSpec f = random_field(9);
  const RoomSpec room;
  const std::vector<double> first = random_input(10, 1024);
  const std::vector<double> second = random_input(11, 1536);
  // Both the reference and the tested handles go through the same steps, so they reach the same
  // state. The second placement comes last and no audio follows it, which leaves its transitions
  // pending when the refused call arrives.
  auto prepare = [&](Handle& h) {
    place_all(h);
    run(h, first, 512);
    place_all(h, 1, 0.5);  // crossfades and ramps running
  };
  Handle ref(k, f, room);
  prepare(ref);
  // The expected output comes from a handle that never sees a refused call.
  const std::vector<double> want = run(ref, second, 512);

  struct Case {
    const char* name;
    // These lambdas capture the shared specs by reference, which a plain function pointer as used
    // in the earlier tables cannot hold.
    std::function<int(vell_sofa_binaural*)> call;
    const char* message;
  };
  const Case cases[] = {
      {"kernels: band out of range",
       [&](vell_sofa_binaural* h) {
         KernelSet bad = k;
         bad.entries[8] = 80;
         return configure_kernels(h, bad);
       },
       kBadKernels},
      {"field: longer delays, bad reference",
       [&](vell_sofa_binaural* h) {
         FieldSpec bad = f;
         // A delay of 2000 would need 32 blocks, since 2000 / 64 is 31.25, and so a ring of 288
         // slots. If the rings were resized before the reference distance is checked, the old
         // contents would be lost.
         bad.delay_limits[1] = bad.delay_limits[3] = 2000.0;
         bad.reference_distance = 0.0;
         return configure_field(h, bad);
       },
       kBadField},
      {"field: negative lower delay",
       [&](vell_sofa_binaural* h) {
         FieldSpec bad = f;
         bad.delay_limits[2] = -1.0;
         return configure_field(h, bad);
       },
       kBadField},
      {"room: damping 1",
       [&](vell_sofa_binaural* h) {
         RoomSpec bad = room;
         bad.damping = 1.0;
         // The new line length must not be applied either: rebuilding the line before damping is
         // refused would cut off the running tail.
         bad.late_lengths[0] = 3000;
         return configure_room(h, bad);
       },
       kBadRoom},
      {"room: zero allpass with late on",
       [&](vell_sofa_binaural* h) {
         RoomSpec bad = room;
         bad.allpass_lengths[0] = 0;
         return configure_room(h, bad);
       },
       kBadRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(k, f, room);
    prepare(h);
    const std::uint32_t latency = h->latency_counter;
    const std::uint64_t samples = h->sample_counter;
    const std::uint32_t ring = h->ring_length;
    EXPECT_EQ(c.call(h), -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(h), c.message);
    EXPECT_EQ(h->latency_counter, latency);
    EXPECT_EQ(h->sample_counter, samples);
    EXPECT_EQ(h->ring_length, ring);
    // The crossfade begun in prepare must still be there, neither finished nor cancelled by the
    // refused call.
    EXPECT_EQ(h->sources[3].crossfade_length, 8);
    // Exact equality without tolerance: the same state and input must give the same doubles, so
    // even a small disturbance of a history or ramp is caught.
    EXPECT_TRUE(run(h, second, 512) == want);
  }
}

TEST(SofaApi, FailedRoomKeepsMessageUntilConfiguration) {
  Handle h(random_kernels(1), omni_field(), RoomSpec{});
  RoomSpec bad;
  bad.speed_of_sound = 0.0;
  EXPECT_EQ(configure_room(h, bad), -1);
  std::vector<double> out(1024);
  // Null input is valid here, and 0 is returned because 512 samples are still within the latency.
  // The success does not clear the room message.
  EXPECT_EQ(vell_sofa_binaural_process(h, nullptr, 512, out.data(), 1.0), 0);
  EXPECT_STREQ(vell_sofa_binaural_last_error(h), kBadRoom);
  // Configuring a different part clears the message too, even though the room caused it.
  EXPECT_EQ(configure_kernels(h, random_kernels(1)), 0);
  EXPECT_STREQ(vell_sofa_binaural_last_error(h), "");
}

}  // namespace
