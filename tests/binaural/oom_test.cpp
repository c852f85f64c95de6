// Out-of-memory paths of the binaural renderer handle.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "fixture.h"
#include "vellmix_core.h"

TEST(BinauralOutOfMemory, CreateReturnsNull) {
  {
    vell_test::FailingAllocations fail;
    EXPECT_EQ(vell_binaural_renderer_create(), nullptr);
  }
  vell_binaural_renderer* h = vell_binaural_renderer_create();
  EXPECT_NE(h, nullptr);
  vell_binaural_renderer_destroy(h);
}

// A configuration whose arrays cannot be allocated fails with the
// out-of-memory text and leaves the installed kernel set, room and history
// rendering exactly as before.
TEST(BinauralOutOfMemory, ConfigurationKeepsThePreviousState) {
  using namespace binaural_test;
  const Kernels k = random_kernels(61);
  const Room room = random_room(62);
  const Kernels other_k = random_kernels(63, 20);
  Room other_room = random_room(64);
  other_room.room_delays[0] = 11;
  const Block b1 = random_block(65), b2 = random_block(66);
  Handle ref;
  ASSERT_EQ(configure(ref, k), 0);
  ASSERT_EQ(configure(ref, room), 0);
  run(ref, b1);
  const std::vector<double> expect = run(ref, b2);

  for (int which = 0; which < 2; ++which) {
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    run(h, b1);
    std::int32_t status = 0;
    {
      vell_test::FailingAllocations fail;
      status = which == 0 ? configure(h, other_k) : configure(h, other_room);
    }
    EXPECT_EQ(status, -1) << which;
    EXPECT_STREQ(vell_binaural_renderer_last_error(h), "binaural renderer out of memory") << which;
    EXPECT_EQ(run(h, b2), expect) << which;
  }
}
