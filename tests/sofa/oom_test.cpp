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
      {"set_source", [&](vell_sofa_binaural* h) { return set_source(h, 3, 1.0, 2.0, 0.0); }},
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

// Reset reuses the rings it has, so it needs no memory and still works.
TEST(SofaOutOfMemory, ResetNeedsNoNewMemory) {
  const KernelSet kernels = random_kernels(51);
  const FieldSpec field = random_field(52);
  Handle a(kernels, field, RoomSpec{}), b(kernels, field, RoomSpec{});
  place_all(a);
  run(a, random_input(53, 1024), 512);
  int rc;
  {
    vell_test::FailingAllocations fail;
    rc = vell_sofa_binaural_reset(a);
  }
  EXPECT_EQ(rc, 0);
  place_all(a);
  place_all(b);
  const std::vector<double> input = random_input(54, 2048);
  EXPECT_EQ(run(a, input, 512), run(b, input, 512));
}

TEST(SofaOutOfMemory, CreateReturnsNull) {
  vell_test::FailingAllocations fail;
  EXPECT_EQ(vell_sofa_binaural_create(), nullptr);
}
