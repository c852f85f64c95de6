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
