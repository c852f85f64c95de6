// Worker threads: thread-count rules, bit-identical output for every
// participant count, stopping, and start failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/renderer.h"
#include "decoder_fixture.h"

using vell_test::Frame;
using vell_test::kN;
using vell_test::Output;

TEST(DecoderThreads, ThreadCountRules) {
  struct Case {
    uint32_t request;
    int32_t count;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {7, 7}, {15, 15}, {16, 15}, {4294967295u, 15}};
  vell_renderer* h = vell_renderer_create();
  for (const Case& c : cases) {
    EXPECT_EQ(vell_renderer_set_threads(h, c.request), 0);
    EXPECT_EQ(vell_renderer_thread_count(h), c.count) << c.request;
  }
  // Replacing a set ends the old workers; reset keeps the set.
  EXPECT_EQ(vell_renderer_set_threads(h, 4), 0);
  EXPECT_EQ(vell_renderer_set_threads(h, 3), 0);
  EXPECT_EQ(vell_renderer_thread_count(h), 3);
  EXPECT_EQ(reinterpret_cast<vell::Renderer*>(h)->pool.workers.size(), 2u);
  EXPECT_EQ(vell_renderer_reset(h), 0);
  EXPECT_EQ(vell_renderer_thread_count(h), 3);
  vell_renderer_destroy(h);
}

TEST(DecoderThreads, OutputIsIdenticalForEveryParticipantCount) {
  // Frames with 15, 0, 1 and 15 objects, steep and smooth, with LFE.
  auto render = [](uint32_t threads) {
    vell_renderer* h = vell_renderer_create();
    EXPECT_EQ(vell_renderer_set_threads(h, threads), 0);
    std::vector<float> all;
    Output out;
    const uint32_t masks[] = {0x7FFF, 0, 0x0010, 0x7FFF, 0x5555};
    for (int frame = 0; frame < 5; ++frame) {
      Frame f;
      f.noise(60 + static_cast<unsigned>(frame), 0.4f);
      for (int o = 0; o < 15; ++o) {
        f.route(o, (o + frame) % 5, 0.2 + 0.05 * o);
        f.slope[o] = static_cast<uint8_t>(o % 2);
        f.dpoints[o] = static_cast<uint8_t>(1 + (o % 3 == 0));
        f.offsets[2 * o] = static_cast<uint8_t>(o);
        f.offsets[2 * o + 1] = static_cast<uint8_t>(20 - o);
        f.bands[o] = 23;
      }
      f.mask = masks[frame];
      EXPECT_EQ(f.run(h, out.data()), 0);
      all.insert(all.end(), out.v.begin(), out.v.end());
    }
    vell_renderer_destroy(h);
    return all;
  };
  const std::vector<float> one = render(1);
  for (uint32_t t : {2u, 5u, 8u, 15u}) EXPECT_EQ(render(t), one) << "participants " << t;
}

TEST(DecoderThreads, DestroyWithParkedWorkersReturns) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    vell_renderer* h = vell_renderer_create();
    ASSERT_EQ(vell_renderer_set_threads(h, 8), 0);
    vell_renderer_destroy(h);
  }
  // Generous bound: parked workers leave as soon as the barrier opens.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(DecoderThreads, FailedThreadStartLeavesUsableSingleThreadedHandle) {
  for (int fail_at : {0, 3}) {
    vell_renderer* h = vell_renderer_create();
    vell::Renderer* r = reinterpret_cast<vell::Renderer*>(h);
    ASSERT_EQ(vell_renderer_set_threads(h, 3), 0);
    r->pool.fail_thread_start_at = fail_at;
    EXPECT_EQ(vell_renderer_set_threads(h, 6), -1);
    EXPECT_STREQ(vell_renderer_last_error(h), "failed to create native worker threads");
    EXPECT_EQ(vell_renderer_thread_count(h), 1);
    EXPECT_EQ(r->pool.stage_barrier, nullptr);
    Frame f;
    f.route(0, 0);
    f.route(1, 2);
    f.noise(4, 0.5f);
    Output out;
    EXPECT_EQ(f.run(h, out.data()), 0);
    EXPECT_STREQ(vell_renderer_last_error(h), "");
    // And it can still go multi-threaded afterwards.
    r->pool.fail_thread_start_at = -1;
    EXPECT_EQ(vell_renderer_set_threads(h, 4), 0);
    EXPECT_EQ(vell_renderer_thread_count(h), 4);
    EXPECT_EQ(f.run(h, out.data()), 0);
    vell_renderer_destroy(h);
  }
}

TEST(DecoderThreads, SuccessfulSetThreadsKeepsEarlierMessage) {
  vell_renderer* h = vell_renderer_create();
  Frame f;
  Output out;
  f.mask = 0x10000;
  ASSERT_EQ(f.run(h, out.data()), -1);
  ASSERT_EQ(vell_renderer_set_threads(h, 2), 0);
  EXPECT_STREQ(vell_renderer_last_error(h), "object_mask contains an object index above 14");
  vell_renderer_destroy(h);
}

// The pool itself: every item of each stage runs exactly once, whichever
// participant claims it, and a stage starts only after the one before has
// finished everywhere; for every participant count and item count, with
// one-stage and two-stage runs following each other.
namespace {

struct Tally {
  std::atomic<int> runs[2][vell::WorkerPool::kMaxItems] = {};
  std::atomic<int> first_done{0};
  std::atomic<int> early{0};  // second-stage items that saw the first unfinished
  int first_count = 0;
};

void count_first(void* t, std::int32_t item) {
  Tally* tally = static_cast<Tally*>(t);
  tally->runs[0][item].fetch_add(1);
  tally->first_done.fetch_add(1);
}

void count_second(void* t, std::int32_t item) {
  Tally* tally = static_cast<Tally*>(t);
  if (tally->first_done.load() != tally->first_count) tally->early.fetch_add(1);
  tally->runs[1][item].fetch_add(1);
}

}  // namespace

TEST(DecoderThreads, PoolRunsEveryItemOnceStageAfterStage) {
  std::int32_t items[vell::WorkerPool::kMaxItems];
  for (int i = 0; i < vell::WorkerPool::kMaxItems; ++i) items[i] = i;
  for (unsigned participants : {1u, 2u, 3u, 4u, 7u, 15u}) {
    vell::WorkerPool pool;
    ASSERT_TRUE(pool.start(participants));
    for (int round = 0; round < 3; ++round) {
      for (int n0 = 0; n0 <= vell::WorkerPool::kMaxItems; n0 += 3) {
        const int n1 = (n0 * 7 + round) % (vell::WorkerPool::kMaxItems + 1);
        Tally t;
        t.first_count = n0;
        const vell::WorkerPool::Stage stages[2] = {{count_first, &t, items, n0},
                                                   {count_second, &t, items, n1}};
        const int stage_count = (n0 + round) % 2 == 0 ? 2 : 1;
        pool.run(stages, stage_count, true);
        for (int i = 0; i < vell::WorkerPool::kMaxItems; ++i) {
          EXPECT_EQ(t.runs[0][i].load(), i < n0 ? 1 : 0)
              << participants << " participants, item " << i << " of " << n0;
          EXPECT_EQ(t.runs[1][i].load(), stage_count == 2 && i < n1 ? 1 : 0)
              << participants << " participants, item " << i << " of " << n1;
        }
        EXPECT_EQ(t.early.load(), 0) << participants << " participants";
      }
    }
  }
}

// An owner table: every item still runs exactly once, whatever the table
// holds (values out of range fall back to the default share), and after the
// run the table names the participant that ran each item (0 the caller,
// p the worker pool.workers[p - 1]); with one participant it is left alone.
namespace {

struct Runners {
  std::atomic<int> runs[vell::WorkerPool::kMaxItems] = {};
  std::thread::id who[vell::WorkerPool::kMaxItems];
};

void record_runner(void* r, std::int32_t item) {
  Runners* runners = static_cast<Runners*>(r);
  runners->who[item] = std::this_thread::get_id();
  runners->runs[item].fetch_add(1);
}

}  // namespace

TEST(DecoderThreads, PoolOwnerTableFollowsTheRunner) {
  constexpr int kItems = vell::WorkerPool::kMaxItems;
  struct Case {
    const char* name;
    std::int8_t (*owner_of)(int item);
  };
  const Case cases[] = {
      {"empty table", [](int) -> std::int8_t { return -1; }},
      {"all on the caller", [](int) -> std::int8_t { return 0; }},
      {"all on one worker", [](int) -> std::int8_t { return 1; }},
      {"beyond the participants", [](int item) -> std::int8_t { return item % 2 ? 14 : -1; }},
      {"reversed shares",
       [](int item) -> std::int8_t { return static_cast<std::int8_t>(15 - item); }},
  };
  // Items listed out of order, so that grouping by owner must keep values.
  std::int32_t items[kItems];
  for (int i = 0; i < kItems; ++i) items[i] = (i * 7 + 3) % kItems;
  for (unsigned participants : {1u, 2u, 4u, 15u}) {
    vell::WorkerPool pool;
    ASSERT_TRUE(pool.start(participants));
    for (const Case& c : cases) {
      for (int count : {0, 5, kItems}) {
        std::int8_t owners[kItems];
        for (int i = 0; i < kItems; ++i) owners[i] = c.owner_of(i);
        Runners r;
        const vell::WorkerPool::Stage stage{record_runner, &r, items, count, owners};
        pool.run(&stage, 1, true);
        for (int k = 0; k < kItems; ++k) {
          const int item = items[k];
          const bool listed = k < count;
          EXPECT_EQ(r.runs[item].load(), listed ? 1 : 0)
              << c.name << ", " << participants << " participants, item " << item;
          if (!listed || participants == 1) {
            EXPECT_EQ(owners[item], c.owner_of(item)) << c.name << ", item " << item;
            continue;
          }
          const int p = owners[item];
          ASSERT_TRUE(p >= 0 && p < static_cast<int>(participants)) << c.name << ", item " << item;
          const std::thread::id want = p == 0 ? std::this_thread::get_id()
                                              : pool.workers[static_cast<size_t>(p - 1)].get_id();
          EXPECT_EQ(r.who[item], want) << c.name << ", " << participants << " participants, item "
                                       << item << " owner " << p;
        }
      }
    }
  }
}

// A participant held up in an item: the others take the rest of the list,
// whichever participant owns it and whatever order the lists are left in.
// The held item waits (bounded) until every other item has run, which only
// a participant that steals can bring about.
namespace {

struct Hold {
  int count = 0;
  std::atomic<int> done{0};
  std::atomic<int> runs[vell::WorkerPool::kMaxItems] = {};
  std::atomic<bool> timed_out{false};
};

void held_first(void* h, std::int32_t item) {
  Hold* hold = static_cast<Hold*>(h);
  if (item == 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hold->done.load() < hold->count - 1) {
      if (std::chrono::steady_clock::now() > give_up) {
        hold->timed_out = true;
        break;
      }
      std::this_thread::yield();
    }
  }
  hold->runs[item].fetch_add(1);
  hold->done.fetch_add(1);
}

}  // namespace

TEST(DecoderThreads, PoolTakesOverTheListOfAHeldParticipant) {
  constexpr int kItems = vell::WorkerPool::kMaxItems;
  std::int32_t items[kItems];
  for (int i = 0; i < kItems; ++i) items[i] = i;
  for (unsigned participants : {2u, 3u, 4u, 15u}) {
    vell::WorkerPool pool;
    ASSERT_TRUE(pool.start(participants));
    // Every item on one participant (the caller, the first worker, the
    // last), or spread with the held item's owner given the most.
    for (int held_owner : {0, 1, static_cast<int>(participants) - 1, -1}) {
      for (int round = 0; round < 3; ++round) {
        std::int8_t owners[kItems];
        for (int i = 0; i < kItems; ++i) {
          owners[i] = static_cast<std::int8_t>(
              held_owner >= 0 ? held_owner : (i % 3 == 0 ? 0 : i % static_cast<int>(participants)));
        }
        Hold hold;
        hold.count = kItems;
        const vell::WorkerPool::Stage stage{held_first, &hold, items, kItems, owners};
        pool.run(&stage, 1, true);
        ASSERT_FALSE(hold.timed_out.load())
            << participants << " participants, owner " << held_owner << ": nobody stole";
        for (int i = 0; i < kItems; ++i) {
          EXPECT_EQ(hold.runs[i].load(), 1) << participants << " participants, item " << i;
        }
      }
    }
  }
}
