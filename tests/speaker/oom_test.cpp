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
