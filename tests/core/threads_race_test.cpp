// The decoder's workers under ThreadSanitizer (tools/test.sh runs core_tests
// in a thread-sanitizer build): every participant count from 1 to 15, the
// count changing between frames, and several handles rendering at once on
// their own threads. Every frame must equal a single-threaded handle's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "decoder_fixture.h"

using vell_test::Frame;
using vell_test::Output;

namespace {

// Frame n of a stream: objects, slopes, data points and masks vary with n.
Frame frame(unsigned seed, int n) {
  Frame f;
  f.noise(seed * 977u + static_cast<unsigned>(n), 0.4f);
  static const std::uint8_t kBands[] = {1, 3, 5, 7, 9, 12, 15, 23};
  for (int o = 0; o < 15; ++o) {
    f.route(o, (o + n) % 5, 0.1 + 0.05 * ((o * 7 + n) % 13));
    f.bands[o] = kBands[(o + n + static_cast<int>(seed)) % 8];
    f.slope[o] = static_cast<std::uint8_t>((o + n) % 2);
    f.dpoints[o] = static_cast<std::uint8_t>(1 + (o + n) % 2);
    f.offsets[2 * o] = static_cast<std::uint8_t>((o + n) % 20);
    f.offsets[2 * o + 1] = static_cast<std::uint8_t>(20 + (o * n) % 12);
  }
  f.mask = n % 7 == 3 ? 0u : 0x7FFFu ^ (1u << (n % 15));
  f.phase_new = n % 4 == 1 ? 0.03125f : 0.0625f;
  return f;
}

// Renders `frames` frames, setting the participant count of frame n to
// counts[n % counts.size()] first (0: leave it); all output appended.
std::vector<float> render(unsigned seed, int frames, const std::vector<std::uint32_t>& counts) {
  vell_renderer* h = vell_renderer_create();
  std::vector<float> all;
  Output out;
  for (int n = 0; n < frames; ++n) {
    const std::uint32_t c = counts[static_cast<std::size_t>(n) % counts.size()];
    if (c != 0) {
      EXPECT_EQ(vell_renderer_set_threads(h, c), 0);
      EXPECT_EQ(vell_renderer_thread_count(h), static_cast<std::int32_t>(c));
    }
    EXPECT_EQ(frame(seed, n).run(h, out.data()), 0);
    all.insert(all.end(), out.v.begin(), out.v.end());
  }
  vell_renderer_destroy(h);
  return all;
}

}  // namespace

TEST(DecoderThreadRaces, EveryCountChangingBetweenFrames) {
  // 1..15, then down again with jumps, then frames that keep their count.
  std::vector<std::uint32_t> counts;
  for (std::uint32_t c = 1; c <= 15; ++c) counts.push_back(c);
  for (std::uint32_t c : {15u, 3u, 14u, 2u, 9u, 1u, 12u, 0u, 0u, 7u, 0u, 5u}) counts.push_back(c);
  const int frames = static_cast<int>(counts.size());
  const std::vector<float> one = render(1, frames, {1});
  EXPECT_EQ(render(1, frames, counts), one);
}

TEST(DecoderThreadRaces, HandlesOnSeveralThreadsAtOnce) {
  struct Stream {
    unsigned seed;
    std::vector<std::uint32_t> counts;
  };
  const Stream streams[] = {{2, {3}}, {3, {2, 4}}, {4, {1, 5, 0}}, {5, {6}}};
  constexpr int kFrames = 6;
  std::vector<std::vector<float>> reference;
  for (const Stream& s : streams) reference.push_back(render(s.seed, kFrames, {1}));
  std::vector<std::vector<float>> got(std::size(streams));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(streams); ++i)
    threads.emplace_back([&, i] { got[i] = render(streams[i].seed, kFrames, streams[i].counts); });
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(streams); ++i) EXPECT_EQ(got[i], reference[i]) << "stream " << i;
}
