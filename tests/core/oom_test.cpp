// Out-of-memory paths of the decoder handle.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "decoder_fixture.h"

using vell_test::Frame;
using vell_test::Output;

TEST(DecoderOutOfMemory, CreateReturnsNull) {
  vell_test::FailingAllocations fail;
  EXPECT_EQ(vell_renderer_create(), nullptr);
}

TEST(DecoderOutOfMemory, SetThreadsFailsAndStaysUsable) {
  vell_renderer* h = vell_renderer_create();
  ASSERT_EQ(vell_renderer_set_threads(h, 3), 0);
  int rc;
  {
    vell_test::FailingAllocations fail;
    rc = vell_renderer_set_threads(h, 6);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(vell_renderer_last_error(h), "failed to create native worker threads");
  EXPECT_EQ(vell_renderer_thread_count(h), 1);
  Frame f;
  f.route(0, 0);
  f.route(5, 2);
  f.noise(8, 0.5f);
  Output out;
  EXPECT_EQ(f.run(h, out.data()), 0);
  EXPECT_EQ(vell_renderer_set_threads(h, 2), 0);
  EXPECT_EQ(vell_renderer_thread_count(h), 2);
  vell_renderer_destroy(h);
}

// Each allocation of create and set_threads fails in turn (thread starts
// included): create gives null, set_threads -1 with its text and a
// single-threaded handle that renders what a handle that never saw the call
// renders, and the run in which nothing fails succeeds.
TEST(DecoderOutOfMemory, EachAllocationFailsCleanly) {
  vell_test::fail_each_allocation([] { return vell_renderer_create(); },
                                  [](std::uint64_t k, vell_renderer* h) {
                                    if (k != 0) { EXPECT_EQ(h, nullptr) << "allocation " << k; }
                                    vell_renderer_destroy(h);
                                  });
  Frame f;
  for (int o = 0; o < 15; ++o) f.route(o, o % 5, 0.5);
  f.noise(21, 0.5f);
  for (const uint32_t from : {1u, 4u}) {
    vell_renderer* h = vell_renderer_create();
    vell_renderer* twin = vell_renderer_create();
    ASSERT_EQ(vell_renderer_set_threads(h, from), 0);
    Output a, b;
    const std::uint64_t failures = vell_test::fail_each_allocation(
        [&] { return vell_renderer_set_threads(h, 6); },
        [&](std::uint64_t k, int rc) {
          if (k == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(vell_renderer_thread_count(h), 6);
          } else {
            EXPECT_EQ(rc, -1) << "allocation " << k;
            EXPECT_STREQ(vell_renderer_last_error(h), "failed to create native worker threads");
            EXPECT_EQ(vell_renderer_thread_count(h), 1);
          }
          ASSERT_EQ(f.run(h, a.data()), 0);
          ASSERT_EQ(f.run(twin, b.data()), 0);
          EXPECT_EQ(a.v, b.v) << "allocation " << k;
        });
    EXPECT_GT(failures, 0u);
    vell_renderer_destroy(h);
    vell_renderer_destroy(twin);
  }
}
