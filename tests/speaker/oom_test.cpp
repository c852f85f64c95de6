// The speaker renderer allocates only at create.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "vellmix_core.h"

TEST(SpeakerOutOfMemory, CreateReturnsNull) {
  const uint32_t stereo = 1;
  ASSERT_EQ(vell_speaker_layout_channel_count(stereo), 2);
  {
    vell_test::FailingAllocations fail;
    EXPECT_EQ(vell_speaker_renderer_create(stereo), nullptr);
  }
  vell_speaker_renderer* h = vell_speaker_renderer_create(stereo);
  EXPECT_NE(h, nullptr);
  vell_speaker_renderer_destroy(h);
}

// Each allocation of create fails in turn, for every layout: null, never a
// crash or leak; the run in which nothing fails gives a working renderer.
TEST(SpeakerOutOfMemory, EachAllocationOfCreateFails) {
  for (const uint32_t layout : {0x1u, 0x7u, 0xFu, 0x1Fu, 0x40Fu, 0xA0Fu, 0x41Fu, 0xA1Fu, 0xA9Fu, 0xE9Fu}) {
    const std::uint64_t failures = vell_test::fail_each_allocation(
        [&] { return vell_speaker_renderer_create(layout); },
        [&](std::uint64_t k, vell_speaker_renderer* h) {
          if (k != 0) { EXPECT_EQ(h, nullptr) << "layout " << layout << " allocation " << k; }
          if (h == nullptr) return;
          EXPECT_EQ(vell_speaker_renderer_reset(h), 0);
          vell_speaker_renderer_destroy(h);
        });
    EXPECT_GT(failures, 0u) << layout;
  }
}
