// Out-of-memory paths of the binaural renderer handle.
#include <gtest/gtest.h>

#include "alloc_counter.h"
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
