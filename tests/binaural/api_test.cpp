// Handle conventions, kernel-set installation, argument checks and the
// life cycle of the binaural renderer through its exported calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fixture.h"

using namespace binaural_test;

// The output is filled with 5.0 beforehand, so any write made by the refused process call would
// show. Destroying a null handle must simply return, and the error query has a fixed text for the
// case where no handle can hold one.
TEST(BinauralHandle, NullHandleIsRefusedEverywhere) {
  const Kernels k = random_kernels(1);
  const Room r;
  const Block b;
  std::vector<double> out(kOutputValues, 5.0);
  vell_binaural_renderer_destroy(nullptr);
  EXPECT_EQ(vell_binaural_renderer_reset(nullptr), -1);
  EXPECT_STREQ(vell_binaural_renderer_last_error(nullptr), "null binaural renderer handle");
  EXPECT_EQ(configure(nullptr, k), -1);
  EXPECT_EQ(configure(nullptr, r), -1);
  EXPECT_EQ(vell_binaural_renderer_process(nullptr, b.objects.data(), b.ear_weights.data(),
                                           b.sends.data(), 1.0, out.data()),
            -1);
  EXPECT_EQ(out, std::vector<double>(kOutputValues, 5.0));
}

// The handle holds one message, shared by all calls. A failure replaces it, and a successful reset
// or configuration of either kind clears it, but a successful process does not.
TEST(BinauralHandle, ErrorTextLifecycle) {
  Handle h;
  ASSERT_NE(h.h, nullptr);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "");
  Kernels k = random_kernels(2);
  // All arrays are valid here; the entry count of 0 alone causes the refusal.
  EXPECT_EQ(vell_binaural_renderer_configure_kernels(
                h, k.analysis_window.data(), k.hybrid_matrix.data(), k.entries.data(),
                k.weights.data(), 0, k.synthesis_matrix.data(), k.synthesis_window.data()),
            -1);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "invalid binaural kernel configuration");
  EXPECT_EQ(vell_binaural_renderer_reset(h), 0);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "");

  // A failed room call, then successful configurations and process.
  Room bad;
  bad.band_count = 65;
  EXPECT_EQ(configure(h, bad), -1);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "invalid binaural room configuration");
  // A successful kernel call clears the message left by the room call, although the two configure
  // different things.
  EXPECT_EQ(configure(h, k), 0);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "");
  EXPECT_EQ(configure(h, bad), -1);
  EXPECT_EQ(configure(h, Room{}), 0);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "");

  // A successful process leaves an earlier message in place.
  EXPECT_EQ(configure(h, bad), -1);
  // Starts at -1 so that the 0 expected below must have come from the process call.
  std::int32_t status = -1;
  run(h, random_block(3), &status);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "invalid binaural room configuration");
}

// Configuration is checked before the arguments; each unconfigured state
// fails, even with invalid arguments as well.
TEST(BinauralProcess, NotConfiguredComesFirst) {
  const Kernels k = random_kernels(4);
  const Block b = random_block(5);
  // Case 0 configures nothing, case 1 only the kernels and case 2 only the room. Both parts are
  // required, so every case must be refused.
  for (int which = 0; which < 3; ++which) {
    Handle h;
    if (which == 1) {
      ASSERT_EQ(configure(h, k), 0);
    }
    if (which == 2) {
      ASSERT_EQ(configure(h, Room{}), 0);
    }
    std::vector<double> out(kOutputValues, 7.0);
    EXPECT_EQ(vell_binaural_renderer_process(h, b.objects.data(), b.ear_weights.data(),
                                             b.sends.data(), 1.0, out.data()),
              -1);
    EXPECT_STREQ(vell_binaural_renderer_last_error(h), "binaural renderer is not configured");
    // Null inputs and a NaN gain would earn the invalid-arguments message on a configured
    // renderer; getting the other text proves the order of the checks.
    EXPECT_EQ(vell_binaural_renderer_process(h, nullptr, nullptr, nullptr, NAN, out.data()), -1);
    EXPECT_STREQ(vell_binaural_renderer_last_error(h), "binaural renderer is not configured");
    EXPECT_EQ(out, std::vector<double>(kOutputValues, 7.0));
  }
}

// Each invalid argument fails, leaves the output untouched and leaves the
// history where it was: the next good block equals an uninterrupted run.
TEST(BinauralProcess, InvalidArgumentsChangeNothing) {
  const Kernels k = random_kernels(6);
  const Room room = random_room(7);
  const Block b1 = random_block(8), b2 = random_block(9);
  // The reference for b2 rendered directly after b1. A refused call between the two blocks must
  // not change a single bit of it.
  const std::vector<double> expect = uninterrupted(k, room, b1, b2);

  // Each row spoils exactly one argument, so a failure points to one check.
  struct Case {
    const char* name;
    bool null_objects, null_weights, null_sends, null_output;
    double gain;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"null objects", true, false, false, false, 1.0},
      {"null ear weights", false, true, false, false, 1.0},
      {"null room sends", false, false, true, false, 1.0},
      {"null output", false, false, false, true, 1.0},
      {"+inf gain", false, false, false, false, inf},
      {"-inf gain", false, false, false, false, -inf},
      {"NaN gain", false, false, false, false, std::nan("")},
  };
  for (const Case& c : cases) {
    // A new handle per case keeps the effects of one refused call out of the next case.
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    // Gives the renderer some history first; otherwise a call that wrongly cleared or advanced it
    // could go unnoticed.
    run(h, b1);
    std::vector<double> out(kOutputValues, 3.0);
    EXPECT_EQ(vell_binaural_renderer_process(
                  h, c.null_objects ? nullptr : b2.objects.data(),
                  c.null_weights ? nullptr : b2.ear_weights.data(),
                  c.null_sends ? nullptr : b2.sends.data(), c.gain,
                  c.null_output ? nullptr : out.data()),
              -1)
        << c.name;
    EXPECT_STREQ(vell_binaural_renderer_last_error(h), "invalid binaural process arguments")
        << c.name;
    EXPECT_EQ(out, std::vector<double>(kOutputValues, 3.0)) << c.name;
    EXPECT_EQ(run(h, b2), expect) << c.name;
  }
  // The largest finite gain is accepted.
  Handle h;
  ASSERT_EQ(configure(h, k), 0);
  ASSERT_EQ(configure(h, Room{}), 0);
  Block big = random_block(10);
  // Pins the gain check to finiteness rather than size. Only the status is checked, not the
  // samples.
  big.gain = std::numeric_limits<double>::max();
  std::int32_t status = -1;
  run(h, big, &status);
  EXPECT_EQ(status, 0);
}

// A refused kernel set (each reason) keeps the previous set rendering and
// keeps the history running.
TEST(BinauralKernels, RefusedSetKeepsThePreviousOne) {
  const Kernels k = random_kernels(11);
  const Room room = random_room(12);
  const Block b1 = random_block(13), b2 = random_block(14);
  const std::vector<double> expect = uninterrupted(k, room, b1, b2);

  for (int reason = 0; reason < 4; ++reason) {
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    run(h, b1);
    // Uses another seed and its own entry count, so a set that was installed even in part would
    // change the output compared below.
    Kernels other = random_kernels(15, 40);
    std::uint32_t count = other.count();
    const double* window = other.analysis_window.data();
    if (reason == 0) count = 0;
    if (reason == 1) window = nullptr;
    // An entry takes four values, with the source band first and the target band third. The
    // indices therefore address entry 7 and entry 39, and a bad entry must be found wherever it
    // stands in the list.
    if (reason == 2) other.entries[4 * 7] = 77;      // source band
    if (reason == 3) other.entries[4 * 39 + 2] = 64;  // target band
    EXPECT_EQ(vell_binaural_renderer_configure_kernels(
                  h, window, other.hybrid_matrix.data(), other.entries.data(),
                  other.weights.data(), count, other.synthesis_matrix.data(),
                  other.synthesis_window.data()),
              -1)
        << reason;
    EXPECT_STREQ(vell_binaural_renderer_last_error(h), "invalid binaural kernel configuration");
    // Exact equality covers both promises at once: the old kernels still render, and the history
    // from b1 is still there.
    EXPECT_EQ(run(h, b2), expect) << reason;
  }
}

// Replacing the kernel set restarts from silence and leaves nothing of the
// old list; reset equals a fresh renderer; silence gives exact zeros.
TEST(BinauralKernels, ReconfigureAndResetRestartFromSilence) {
  // The first set is the larger one, 200 against 30, so entries left over from it after the switch
  // would be heard in the result.
  const Kernels k1 = random_kernels(16, 200), k2 = random_kernels(17, 30);
  const Room room = random_room(18);
  const Block b1 = random_block(19), b2 = random_block(20);

  Handle fresh;
  // The room goes in before the kernels here and after them on the second handle. Equal results
  // also show that the order of the two calls does not matter.
  ASSERT_EQ(configure(fresh, room), 0);
  ASSERT_EQ(configure(fresh, k2), 0);
  const std::vector<double> first = run(fresh, b2);
  // Guards the comparisons below, which would mean little if the reference were all zeros.
  EXPECT_GT(max_abs(first), 0.0);

  Handle h;
  ASSERT_EQ(configure(h, k1), 0);
  ASSERT_EQ(configure(h, room), 0);
  run(h, b1);
  ASSERT_EQ(configure(h, k2), 0);
  EXPECT_EQ(run(h, b2), first);

  // Each restart is preceded by b1, so there is history to lose before the result is compared with
  // the fresh renderer's.
  run(h, b1);
  ASSERT_EQ(vell_binaural_renderer_reset(h), 0);
  EXPECT_EQ(run(h, b2), first);

  // Room reconfiguration also restarts the filter-bank history.
  run(h, b1);
  ASSERT_EQ(configure(h, room), 0);
  EXPECT_EQ(run(h, b2), first);

  run(h, b1);
  ASSERT_EQ(vell_binaural_renderer_reset(h), 0);
  Block silent = random_block(21);
  // Only the objects are silenced; the weights and sends keep their random values. Three blocks in
  // a row show that no tail from before the reset emerges later.
  std::fill(silent.objects.begin(), silent.objects.end(), 0.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(max_abs(run(h, silent)), 0.0);
}

// Gain 0 writes zeros but the history advances as with gain 1.
TEST(BinauralProcess, ZeroGainAdvancesHistory) {
  const Kernels k = random_kernels(22);
  const Room room = random_room(23);
  Block b1 = random_block(24);
  const Block b2 = random_block(25);
  // Set explicitly so that the two renderers differ in nothing but the gain of the first block: 1
  // for a, 0 for z.
  b1.gain = 1.0;
  Handle a, z;
  for (Handle* h : {&a, &z}) {
    ASSERT_EQ(configure(*h, k), 0);
    ASSERT_EQ(configure(*h, room), 0);
  }
  run(a, b1);
  Block muted = b1;
  muted.gain = 0.0;
  EXPECT_EQ(max_abs(run(z, muted)), 0.0);
  // Both handles now render the same block. Equal output means the muted block entered the history
  // at full strength, so the gain does not scale what is stored for later blocks.
  EXPECT_EQ(run(z, b2), run(a, b2));
}
