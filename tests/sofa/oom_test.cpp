// Out-of-memory paths: every call that allocates fails cleanly, reports it
// and leaves the renderer rendering exactly as before.
#include <gtest/gtest.h>

#include <functional>

#include "alloc_counter.h"
#include "fixture.h"

using namespace sofa_test;

TEST(SofaOutOfMemory, FailedCallsKeepTheRenderer) {
  const KernelSet kernels = random_kernels(41);
  const FieldSpec field = random_field(42);
  const FieldSpec longer_field = random_field(45, 1000.0);  // needs longer rings
  RoomSpec room;
  const std::vector<double> input = random_input(43, 2048);
  const std::vector<double> more = random_input(44, 2048);

  struct Case {
    const char* name;
    std::function<int(vell_sofa_binaural*)> call;
  };
  RoomSpec other_room = room;
  other_room.late_lengths[0] = 2000;
  const Case cases[] = {
      {"kernels", [&](vell_sofa_binaural* h) { return configure_kernels(h, kernels); }},
      {"field", [&](vell_sofa_binaural* h) { return configure_field(h, longer_field); }},
      {"room", [&](vell_sofa_binaural* h) { return configure_room(h, other_room); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle a(kernels, field, room), b(kernels, field, room);
    place_all(a);
    place_all(b);
    EXPECT_EQ(run(a, input, 512), run(b, input, 512));
    int rc;
    {
      vell_test::FailingAllocations fail;
      rc = c.call(a);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(vell_sofa_binaural_last_error(a), "sofa binaural renderer out of memory");
    EXPECT_EQ(run(a, more, 256), run(b, more, 256));
    // And the call works once memory is back.
    EXPECT_EQ(c.call(a), 0);
  }
}

// Reset reuses the rings it has, and set_source the path lists made at
// create: with no memory at all both still work, and the renderer goes on
// exactly as its twin.
TEST(SofaOutOfMemory, ResetAndSetSourceNeedNoNewMemory) {
  const KernelSet kernels = random_kernels(51);
  const FieldSpec field = random_field(52);
  Handle a(kernels, field, RoomSpec{}), b(kernels, field, RoomSpec{});
  place_all(a);
  place_all(b);
  const std::vector<double> first = random_input(53, 1024);
  EXPECT_EQ(run(a, first, 512), run(b, first, 512));
  {
    vell_test::FailingAllocations fail;
    EXPECT_EQ(vell_sofa_binaural_reset(a), 0);
    place_all(a, 1, 0.7);
    EXPECT_EQ(set_source(a, 3, 1.0, 2.0, 0.0, 1, 1.0, 1, 1, 1), 0);
  }
  EXPECT_EQ(vell_sofa_binaural_reset(b), 0);
  place_all(b, 1, 0.7);
  EXPECT_EQ(set_source(b, 3, 1.0, 2.0, 0.0, 1, 1.0, 1, 1, 1), 0);
  const std::vector<double> input = random_input(54, 2048);
  EXPECT_EQ(run(a, input, 512), run(b, input, 512));
}

// Rings keep the memory of the longest field they held: going back to a
// field with shorter delays, and then to the longer one again, needs no new
// memory, and renders as a twin configured with that field alone.
TEST(SofaOutOfMemory, ShorterFieldReusesTheRings) {
  const KernelSet kernels = random_kernels(55);
  const FieldSpec field = random_field(56), longer_field = random_field(57, 1000.0);
  Handle a(kernels, longer_field, RoomSpec{}), b(kernels, field, RoomSpec{}),
      c(kernels, longer_field, RoomSpec{});
  const std::size_t longer_size = a->rings.size();
  {
    vell_test::FailingAllocations fail;
    ASSERT_EQ(configure_field(a, field), 0);
  }
  EXPECT_EQ(a->rings.size(), b->rings.size());
  EXPECT_LT(a->rings.size(), longer_size);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->ring_data) % 64, 0u);
  place_all(a);
  place_all(b);
  const std::vector<double> input = random_input(58, 2048);
  EXPECT_EQ(run(a, input, 512), run(b, input, 512));
  {
    vell_test::FailingAllocations fail;
    ASSERT_EQ(configure_field(a, longer_field), 0);
  }
  place_all(a);
  place_all(c);
  EXPECT_EQ(run(a, input, 512), run(c, input, 512));
}

TEST(SofaOutOfMemory, CreateReturnsNull) {
  vell_test::FailingAllocations fail;
  EXPECT_EQ(vell_sofa_binaural_create(), nullptr);
}

// Every allocation of every configuration call fails in turn: each failure
// is reported with the out-of-memory text and the renderer goes on exactly
// as its twin that never saw the call; the run in which nothing failed
// succeeds. LeakSanitizer (in the sanitizer build) sees every partial step.
TEST(SofaOutOfMemory, EachAllocationOfEachCallFailsCleanly) {
  const KernelSet kernels = random_kernels(61), other_kernels = random_kernels(62);
  const FieldSpec field = random_field(63), longer_field = random_field(64, 1000.0);
  RoomSpec room, other_room;
  other_room.late_lengths[2] = 2500;
  other_room.allpass_lengths[0] = 400;
  const std::vector<double> input = random_input(65, 512), more = random_input(66, 1024);
  struct Case {
    const char* name;
    std::function<int(vell_sofa_binaural*)> call;
  };
  const Case cases[] = {
      {"kernels", [&](vell_sofa_binaural* h) { return configure_kernels(h, other_kernels); }},
      {"field", [&](vell_sofa_binaural* h) { return configure_field(h, longer_field); }},
      {"room", [&](vell_sofa_binaural* h) { return configure_room(h, other_room); }},
      {"set_source", [&](vell_sofa_binaural* h) { return set_source(h, 5, -1.0, 3.0, 0.5, 2); }},
      {"reset", [&](vell_sofa_binaural* h) { return vell_sofa_binaural_reset(h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle a(kernels, field, room), b(kernels, field, room);
    place_all(a);
    place_all(b);
    ASSERT_EQ(run(a, input, 256), run(b, input, 256));
    const std::uint64_t failures = vell_test::fail_each_allocation(
        [&] { return c.call(a); },
        [&](std::uint64_t k, int rc) {
          if (k == 0) {
            EXPECT_EQ(rc, 0);
            return;
          }
          EXPECT_EQ(rc, -1) << "allocation " << k;
          EXPECT_STREQ(vell_sofa_binaural_last_error(a), "sofa binaural renderer out of memory")
              << "allocation " << k;
          EXPECT_EQ(run(a, more, 512), run(b, more, 512)) << "allocation " << k;
        });
    // Reset and set_source need no memory; the others fail at least once.
    const std::string name = c.name;
    if (name == "reset" || name == "set_source") {
      EXPECT_EQ(failures, 0u);
    } else {
      EXPECT_GT(failures, 0u);
    }
    EXPECT_EQ(c.call(b), 0);
    if (std::string(c.name) != "set_source") {
      place_all(a);
      place_all(b);
    }
    EXPECT_EQ(run(a, more, 512), run(b, more, 512));
  }
  // Create: null or a handle that works.
  vell_test::fail_each_allocation([] { return vell_sofa_binaural_create(); },
                                  [](std::uint64_t k, vell_sofa_binaural* h) {
                                    if (k != 0) { EXPECT_EQ(h, nullptr) << "allocation " << k; }
                                    if (h == nullptr) return;
                                    EXPECT_EQ(vell_sofa_binaural_reset(h), 0);
                                    vell_sofa_binaural_destroy(h);
                                  });
}
