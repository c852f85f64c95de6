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

// Each allocation of create and of both configuration calls fails in turn:
// -1 with the out-of-memory text and rendering exactly as a twin that never
// saw the call, until the run in which nothing fails succeeds.
TEST(BinauralOutOfMemory, EachAllocationFailsCleanly) {
  using namespace binaural_test;
  vell_test::fail_each_allocation([] { return vell_binaural_renderer_create(); },
                                  [](std::uint64_t k, vell_binaural_renderer* h) {
                                    if (k != 0) { EXPECT_EQ(h, nullptr) << "allocation " << k; }
                                    vell_binaural_renderer_destroy(h);
                                  });
  const Kernels k = random_kernels(71), other_k = random_kernels(72, 40);
  const Room room = random_room(73);
  Room other_room = random_room(74);
  other_room.room_delays[1] = 37;
  const Block b1 = random_block(75), b2 = random_block(76);
  for (int which = 0; which < 2; ++which) {
    Handle a, twin;
    for (vell_binaural_renderer* h : {a.h, twin.h}) {
      ASSERT_EQ(configure(h, k), 0);
      ASSERT_EQ(configure(h, room), 0);
      run(h, b1);
    }
    const std::uint64_t failures = vell_test::fail_each_allocation(
        [&] { return which == 0 ? configure(a, other_k) : configure(a, other_room); },
        [&](std::uint64_t n, std::int32_t rc) {
          if (n == 0) {
            EXPECT_EQ(rc, 0);
            return;
          }
          EXPECT_EQ(rc, -1) << which << " allocation " << n;
          EXPECT_STREQ(vell_binaural_renderer_last_error(a), "binaural renderer out of memory");
          EXPECT_EQ(run(a, b2), run(twin, b2)) << which << " allocation " << n;
        });
    EXPECT_GT(failures, 0u) << which;
    ASSERT_EQ(which == 0 ? configure(twin, other_k) : configure(twin, other_room), 0);
    EXPECT_EQ(run(a, b2), run(twin, b2)) << which;
  }
}
