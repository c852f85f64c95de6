// Handle life cycle, validation order and failure atomicity of the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "alloc_counter.h"
#include "decoder_fixture.h"

using vell_test::Frame;
using vell_test::kN;
using vell_test::Output;

// Status calls return -1, the thread count reads 0 and the error text is a fixed string, since
// there is no handle to keep one in. Destroy has no result to check; the test passes that line by
// surviving it.
TEST(DecoderHandle, NullHandleTouchesNothing) {
  Frame f;
  Output out;
  EXPECT_EQ(vell_renderer_reset(nullptr), -1);
  EXPECT_EQ(vell_renderer_set_dc_filter(nullptr, 1), -1);
  EXPECT_EQ(vell_renderer_set_threads(nullptr, 4), -1);
  EXPECT_EQ(vell_renderer_thread_count(nullptr), 0);
  EXPECT_STREQ(vell_renderer_last_error(nullptr), "null renderer handle");
  EXPECT_EQ(f.run(nullptr, out.data()), -1);
  vell_renderer_destroy(nullptr);
}

TEST(DecoderHandle, FreshHandleIsSingleThreadedWithEmptyError) {
  vell_renderer* h = vell_renderer_create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vell_renderer_thread_count(h), 1);
  EXPECT_STREQ(vell_renderer_last_error(h), "");
  vell_renderer_destroy(h);
}

// Two ways of clearing are covered: a null pointer error followed by reset, then a mask error
// followed by a good call. The second good call uses mask 0, so selecting no object is valid
// input.
TEST(DecoderHandle, ErrorIsClearedByResetAndBySuccessfulProcess) {
  vell_renderer* h = vell_renderer_create();
  Frame f;
  Output out;
  EXPECT_EQ(vell_renderer_process(h, nullptr, nullptr, 0, f.bands, f.dpoints, f.slope, f.offsets,
                                  f.matrix.data(), 1.0, 0.0625f, 1.0f, out.data()),
            -1);
  EXPECT_STREQ(vell_renderer_last_error(h), "null pointer passed to vell_renderer_process");
  EXPECT_EQ(vell_renderer_reset(h), 0);
  EXPECT_STREQ(vell_renderer_last_error(h), "");
  f.mask = 0x8000;
  EXPECT_EQ(f.run(h, out.data()), -1);
  f.mask = 0;
  EXPECT_EQ(f.run(h, out.data()), 0);
  EXPECT_STREQ(vell_renderer_last_error(h), "");
  vell_renderer_destroy(h);
}

namespace {

// One row of the table. The mutate function gets the frame and references to the pcm and output
// pointers, so a case can null a pointer while the buffers behind it stay intact for later checks.
struct BadCall {
  const char* name;
  void (*mutate)(Frame&, const float*&, float*&);
  const char* message;
};

// These repeat the library's texts word for word, since the tests compare whole strings; rewording
// a message there means changing it here.
const char* kNull = "null pointer passed to vell_renderer_process";
const char* kMask = "object_mask contains an object index above 14";
const char* kFinite = "clipgain, phase_new, and output_scale must be finite";
const char* kBands = "unsupported parameter-band count";
const char* kDpoints = "n_dpoints must be 1 or 2";
const char* kSlope = "slope_idx must be 0 or 1";

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Every message, and which one wins when several arguments are bad.
TEST(DecoderValidation, MessagesInOrder) {
  const BadCall cases[] = {
      {"null pcm", [](Frame&, const float*& p, float*&) { p = nullptr; }, kNull},
      {"null out beats bad mask",
       [](Frame& f, const float*&, float*& o) {
         // Only the pointer is cleared. The buffer in out still exists, so the loop after the call
         // can check it as in the other cases.
         o = nullptr;
         f.mask = 0xFFFFFFFF;
       },
       kNull},
      {"mask bit 15", [](Frame& f, const float*&, float*&) { f.mask = 0x8000; }, kMask},
      {"mask beats NaN clipgain",
       [](Frame& f, const float*&, float*&) {
         f.mask = 0x80000000u;
         f.clipgain = kNan;
       },
       kMask},
      {"NaN clipgain", [](Frame& f, const float*&, float*&) { f.clipgain = kNan; }, kFinite},
      {"inf clipgain", [](Frame& f, const float*&, float*&) { f.clipgain = -kInf; }, kFinite},
      {"inf phase_new",
       [](Frame& f, const float*&, float*&) { f.phase_new = std::numeric_limits<float>::infinity(); },
       kFinite},
      {"NaN output_scale",
       [](Frame& f, const float*&, float*&) { f.output_scale = std::nanf(""); }, kFinite},
      {"finite beats band count",
       [](Frame& f, const float*&, float*&) {
         // Bit 0 selects object 0. Without it the bad band count would not be looked at, and the
         // case would prove nothing about order.
         f.mask = 1;
         f.bands[0] = 2;
         f.output_scale = std::nanf("");
       },
       kFinite},
      {"band count 0", [](Frame& f, const float*&, float*&) { f.mask = 1; f.bands[0] = 0; }, kBands},
      {"band count 24", [](Frame& f, const float*&, float*&) { f.mask = 4; f.bands[2] = 24; }, kBands},
      {"dpoints 0", [](Frame& f, const float*&, float*&) { f.mask = 1; f.dpoints[0] = 0; }, kDpoints},
      {"dpoints 3", [](Frame& f, const float*&, float*&) { f.mask = 1; f.dpoints[0] = 3; }, kDpoints},
      {"slope 2", [](Frame& f, const float*&, float*&) { f.mask = 1; f.slope[0] = 2; }, kSlope},
      {"dpoints before slope",
       [](Frame& f, const float*&, float*&) {
         f.mask = 1;
         f.slope[0] = 2;
         f.dpoints[0] = 0;
       },
       kDpoints},
      {"band count before dpoints",
       [](Frame& f, const float*&, float*&) {
         f.mask = 1;
         f.dpoints[0] = 0;
         f.bands[0] = 4;
       },
       kBands},
      {"first field of an object wins",
       [](Frame& f, const float*&, float*&) {
         f.mask = 1;
         f.slope[0] = 2;
         f.bands[0] = 4;
       },
       kBands},
      {"lowest failing object wins",
       [](Frame& f, const float*&, float*&) {
         // Mask 6 selects objects 1 and 2. Band counts are checked before slopes within one
         // object, yet object 1's slope is reported ahead of object 2's band count: validation
         // finishes one object before it starts the next.
         f.mask = 0x0006;
         f.slope[1] = 7;
         f.bands[2] = 4;
       },
       kSlope},
  };
  // A new handle for each row keeps an earlier error text from satisfying a later comparison.
  for (const BadCall& c : cases) {
    SCOPED_TRACE(c.name);
    vell_renderer* h = vell_renderer_create();
    Frame f;
    Output out;
    // A filler value that makes writes visible: a rejected call must leave all of it at 7, not
    // even clear it to silence.
    for (float& v : out.v) v = 7.0f;
    const float* pcm = f.pcm.data();
    float* o = out.data();
    c.mutate(f, pcm, o);
    // Called directly instead of through f.run, because the pointers may have been replaced by
    // mutate.
    EXPECT_EQ(vell_renderer_process(h, pcm, f.lfe.data(), f.mask, f.bands, f.dpoints, f.slope,
                                    f.offsets, f.matrix.data(), f.clipgain, f.phase_new,
                                    f.output_scale, o),
              -1);
    EXPECT_STREQ(vell_renderer_last_error(h), c.message);
    for (float v : out.v) ASSERT_EQ(v, 7.0f);
    vell_renderer_destroy(h);
  }
}

// Each required pointer on its own, with a bad mask that it must beat.
TEST(DecoderValidation, EveryRequiredPointerIsChecked) {
  // The seven entries follow the argument order with lfe left out, as it is not a required
  // pointer. Each pass clears one, and mask 0x8000 would raise the mask error if that pointer went
  // unchecked.
  for (int missing = 0; missing < 7; ++missing) {
    SCOPED_TRACE(missing);
    vell_renderer* h = vell_renderer_create();
    Frame f;
    Output out;
    for (float& v : out.v) v = 7.0f;
    // One array has to hold several pointer types, so they are stored as const void* and cast back
    // in the call; the output also needs its const removed.
    const void* p[7] = {f.pcm.data(), f.bands, f.dpoints, f.slope, f.offsets, f.matrix.data(),
                        out.data()};
    p[missing] = nullptr;
    EXPECT_EQ(vell_renderer_process(h, static_cast<const float*>(p[0]), f.lfe.data(), 0x8000,
                                    static_cast<const uint8_t*>(p[1]),
                                    static_cast<const uint8_t*>(p[2]),
                                    static_cast<const uint8_t*>(p[3]),
                                    static_cast<const uint8_t*>(p[4]),
                                    static_cast<const double*>(p[5]), 1.0, 0.0625f, 1.0f,
                                    static_cast<float*>(const_cast<void*>(p[6]))),
              -1);
    EXPECT_STREQ(vell_renderer_last_error(h), kNull);
    for (float v : out.v) ASSERT_EQ(v, 7.0f);
    vell_renderer_destroy(h);
  }
}

TEST(DecoderValidation, AcceptedEdges) {
  vell_renderer* h = vell_renderer_create();
  Frame f;
  Output out;
  // Bits 0 to 14 are all set, the largest mask that passes; bit 15 is the first one refused.
  f.mask = 0x7FFF;
  EXPECT_EQ(f.run(h, out.data()), 0) << vell_renderer_last_error(h);
  // Fields of objects outside the mask are never looked at.
  f.mask = 1;
  // Each of these values would be rejected for a selected object, so success shows that validation
  // follows the mask.
  for (int i = 1; i < 15; ++i) {
    f.bands[i] = 0;
    f.dpoints[i] = 9;
    f.slope[i] = 9;
  }
  // The smallest positive values are still finite. The check refuses NaN and infinity, not tiny
  // gains.
  f.clipgain = std::numeric_limits<double>::denorm_min();
  f.output_scale = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(f.run(h, out.data()), 0) << vell_renderer_last_error(h);
  f.with_lfe = false;
  EXPECT_EQ(f.run(h, out.data()), 0);
  vell_renderer_destroy(h);
}

// A failed call between good ones must leave no trace in later output.
TEST(DecoderValidation, FailedCallChangesNoState) {
  // Handle a sees only good calls and b also gets the bad one. Equal output from both shows that
  // the failure left nothing behind.
  vell_renderer* a = vell_renderer_create();
  vell_renderer* b = vell_renderer_create();
  Frame f;
  f.route(0, 0);
  f.route(1, 3);
  f.route(2, 1, 0.5);
  Output oa, ob;
  for (int frame = 0; frame < 4; ++frame) {
    f.noise(100 + static_cast<unsigned>(frame), 0.5f);
    f.phase_new = frame == 2 ? 0.1f : 0.0625f;
    // The bad call comes after two good frames, when there is history to damage, and frame 3
    // follows to reveal damage that appears late.
    if (frame == 2) {
      Frame bad = f;
      bad.phase_new = 0.3f;
      // The fault sits in object 1, so object 0 has already passed its checks. A decoder that
      // updated state while validating would have moved object 0 on, or kept the phase of 0.3,
      // before failing.
      bad.slope[1] = 5;
      ASSERT_EQ(bad.run(b, ob.data()), -1);
    }
    ASSERT_EQ(f.run(a, oa.data()), 0);
    ASSERT_EQ(f.run(b, ob.data()), 0);
    // Exact equality is intended: both handles run the same operations on the same input, so
    // rounding cannot differ.
    ASSERT_EQ(oa.v, ob.v) << "frame " << frame;
  }
  vell_renderer_destroy(a);
  vell_renderer_destroy(b);
}

TEST(DecoderHandle, DcFilterSettingAndReset) {
  // The filter changes band 0 of the surround channels, so it shows in an
  // object fed by channel 3.
  auto render = [](int32_t setting, bool warm_up_and_reset) {
    vell_renderer* h = vell_renderer_create();
    vell_renderer_set_dc_filter(h, setting);
    Frame f;
    f.route(0, 3);
    Output out;
    // The noise fills the decoder's history before the reset. Whatever survived it would make the
    // three frames below differ from those of a handle that was never warmed up.
    if (warm_up_and_reset) {
      f.noise(50, 0.5f);
      f.run(h, out.data());
      vell_renderer_reset(h);
    }
    std::vector<float> all;
    for (int frame = 0; frame < 3; ++frame) {
      // Seeds depend only on the frame number, so every call of render gets the same input and
      // results can be compared exactly.
      f.noise(7 + static_cast<unsigned>(frame), 0.5f);
      f.run(h, out.data());
      // Keeps the second run of kN samples from each frame, joined over three frames so that
      // differences building up over time count too.
      all.insert(all.end(), out.v.begin() + kN, out.v.begin() + 2 * kN);
    }
    vell_renderer_destroy(h);
    return all;
  };
  const auto on = render(1, false);
  // The values 2 and -1 must act like 1, so the setting is not limited to 0 and 1.
  EXPECT_EQ(render(2, false), on);
  EXPECT_EQ(render(-1, false), on);
  const auto off = render(0, false);
  // Without this check the equalities around it would also hold for a switch that did nothing.
  EXPECT_NE(off, on);
  // Reset restores silence but keeps the switch.
  EXPECT_EQ(render(0, true), off);
  // Both settings are tried because a reset that fell back to a fixed default would still pass one
  // of them.
  EXPECT_EQ(render(1, true), on);
}

TEST(DecoderRealtime, ProcessDoesNotAllocate) {
  for (uint32_t threads : {1u, 4u}) {
    vell_renderer* h = vell_renderer_create();
    ASSERT_EQ(vell_renderer_set_threads(h, threads), 0);
    Frame f;
    // All fifteen objects take part, spread over channels 0 to 4; object 7, for example, is fed by
    // channel 2.
    for (int o = 0; o < 15; ++o) f.route(o, o % 5);
    f.noise(3, 0.5f);
    Output out;
    // One call runs before counting starts, so setup done on first use is not counted, nor is the
    // thread creation above.
    f.run(h, out.data());
    vell_test::AllocationScope scope;
    for (int i = 0; i < 5; ++i) f.run(h, out.data());
    // Dropping from fifteen objects to one checks that a change of the active set does not
    // allocate either.
    f.mask = 1;
    f.run(h, out.data());
    // Read before the destroy call, so that teardown stays outside the count.
    EXPECT_EQ(scope.count(), 0u) << "threads " << threads;
    vell_renderer_destroy(h);
  }
}
