// The whole process call against the plain reference, and the properties
// that follow from its structure.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "binaural/renderer.h"
#include "fixture.h"
#include "kernel_levels.h"

using namespace binaural_test;

namespace {

void expect_close(const std::vector<double>& got, const std::vector<double>& ref,
                  const char* what) {
  const double scale = std::max(1.0, max_abs(ref));
  EXPECT_LT(max_diff(got, ref), 1e-11 * scale) << what;
}

}  // namespace

// Random kernel sets and rooms, several blocks so every history wraps.
TEST(BinauralProcess, MatchesReference) {
  for (std::uint64_t seed : {31u, 32u}) {
    const Kernels k = random_kernels(seed, seed == 31 ? 300 : 1);
    const Room room = random_room(seed + 100);
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    Reference ref(k, room);
    for (int call = 0; call < 4; ++call) {
      const Block b = random_block(seed * 10 + call);
      const std::vector<double> expect = ref.process(b);
      ASSERT_GT(max_abs(expect), 0.0);
      expect_close(run(h, b), expect, "block");
    }
  }
}

// An impulse on object 3 with weights and send only on object 3 renders
// exactly as the same on object 7.
TEST(BinauralProcess, ObjectsAreInterchangeable) {
  const Kernels k = random_kernels(33);
  const Room room = random_room(34);
  std::vector<double> outs[2];
  const int objects[2] = {3, 7};
  const Block weights = random_block(35);
  for (int i = 0; i < 2; ++i) {
    const int o = objects[i];
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    Block b;
    b.objects[16 * 100 + o] = 1.0;
    for (int n = 0; n < 2 * 77 * 2; ++n) b.ear_weights[2 * 77 * 2 * o + n] = weights.ear_weights[n];
    b.sends[o] = 0.8;
    outs[i] = run(h, b);
    b.objects[16 * 100 + o] = 0.0;
    const std::vector<double> tail = run(h, b);
    outs[i].insert(outs[i].end(), tail.begin(), tail.end());
  }
  EXPECT_GT(max_abs(outs[0]), 0.0);
  EXPECT_EQ(outs[0], outs[1]);
}

// The direct path and the room add up: zero weights render the room alone,
// zero sends the direct path alone, and their sum is the full output.
TEST(BinauralProcess, DirectAndRoomParts) {
  const Kernels k = random_kernels(36);
  const Room room = random_room(37);
  const Block full = random_block(38);
  Block direct = full, reverb = full;
  std::fill(direct.sends.begin(), direct.sends.end(), 0.0);
  std::fill(reverb.ear_weights.begin(), reverb.ear_weights.end(), 0.0);
  std::vector<double> parts[3];
  const Block* blocks[3] = {&full, &direct, &reverb};
  for (int i = 0; i < 3; ++i) {
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    parts[i] = run(h, *blocks[i]);
    const std::vector<double> second = run(h, *blocks[i]);
    parts[i].insert(parts[i].end(), second.begin(), second.end());
  }
  EXPECT_GT(max_abs(parts[1]), 0.0);
  EXPECT_GT(max_abs(parts[2]), 0.0);
  std::vector<double> sum(parts[0].size());
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = parts[1][i] + parts[2][i];
  EXPECT_LT(max_diff(parts[0], sum), 1e-11 * max_abs(parts[0]));

  // The room alone matches the reference with zero weights; a room whose
  // gains are all zero leaves exactly the direct path.
  Reference ref(k, room);
  expect_close(std::vector<double>(parts[2].begin(), parts[2].begin() + kOutputValues),
               ref.process(reverb), "room alone");
  Room quiet = room;
  std::fill(quiet.ear_gains.begin(), quiet.ear_gains.end(), 0.0);
  Handle h;
  ASSERT_EQ(configure(h, k), 0);
  ASSERT_EQ(configure(h, quiet), 0);
  EXPECT_EQ(run(h, full), std::vector<double>(parts[1].begin(), parts[1].begin() + kOutputValues));
}

// Hybrid bands 64..76 get no room: a synthesis list that only reads those
// bands renders silence when only the room is fed.
TEST(BinauralProcess, TopBandsGetNoRoom) {
  Kernels k = random_kernels(39, 40);
  for (std::size_t i = 0; i < k.entries.size(); i += 4) k.entries[i] = 64 + (i / 4) % 13;
  Room room = random_room(40);
  Handle h;
  ASSERT_EQ(configure(h, k), 0);
  ASSERT_EQ(configure(h, room), 0);
  Block b = random_block(41);
  std::fill(b.ear_weights.begin(), b.ear_weights.end(), 0.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(max_abs(run(h, b)), 0.0);
  // The same bands do carry the direct path.
  b.ear_weights = random_block(42).ear_weights;
  EXPECT_GT(max_abs(run(h, b)), 0.0);
}

// The band-vector mix against the plain sums, one band and one object at a
// time in complex arithmetic, bit for bit at every level; some objects are
// silent or have no weight so that signed zeros meet.
TEST(BinauralProcess, EarMixEqualsPlainSums) {
  std::mt19937_64 rng(48);
  std::vector<double> frame = uniform(rng, 2 * vell::binaural::kMixBands * 16);
  for (int b = 77; b < vell::binaural::kMixBands; ++b) {
    for (int i = 0; i < 32; ++i) frame[32 * b + i] = 0.0;
  }
  for (int b = 0; b < 77; ++b) frame[32 * b + 5] = frame[32 * b + 16 + 5] = 0.0;
  auto weights = std::make_unique<vell::binaural::MixWeights>();
  const std::vector<double> w = uniform(rng, sizeof(weights->w) / sizeof(double));
  std::memcpy(weights->w, w.data(), sizeof weights->w);
  for (int e = 0; e < 2; ++e)
    for (int p = 0; p < 2; ++p)
      for (int b = 0; b < 77; ++b) weights->w[9][e][p][b] = -0.0;
  std::vector<double> sends = uniform(rng, 16);
  sends[2] = 0.0;

  double expect[2][2][77];
  vell::Complex mono_expect[77];
  for (int b = 0; b < 77; ++b) {
    vell::Complex e[2] = {};
    vell::Complex m = {};
    for (int k = 0; k < 16; ++k) {
      const double re = frame[32 * b + k];
      const double im = frame[32 * b + 16 + k];
      for (int ear = 0; ear < 2; ++ear) {
        const double wr = weights->w[k][ear][0][b];
        const double wi = weights->w[k][ear][1][b];
        e[ear].re += wr * re + wi * -im;
        e[ear].im += wr * im + wi * re;
      }
      m.re += sends[k] * re;
      m.im += sends[k] * im;
    }
    for (int ear = 0; ear < 2; ++ear) {
      expect[ear][0][b] = e[ear].re;
      expect[ear][1][b] = e[ear].im;
    }
    mono_expect[b] = m;
  }
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    double ears[2][2][vell::binaural::kMixBands];
    double mono_parts[2][vell::binaural::kMixBands];
    vell::binaural::ear_mix(frame.data(), *weights, sends.data(), ears, mono_parts, level);
    vell::Complex mono[77];
    for (int b = 0; b < 77; ++b) mono[b] = {mono_parts[0][b], mono_parts[1][b]};
    for (int ear = 0; ear < 2; ++ear)
      for (int p = 0; p < 2; ++p)
        EXPECT_EQ(std::memcmp(ears[ear][p], expect[ear][p], sizeof expect[ear][p]), 0)
            << "ear " << ear << " part " << p;
    EXPECT_EQ(std::memcmp(mono, mono_expect, sizeof mono_expect), 0);
  }
}

TEST(BinauralProcess, DoesNotAllocate) {
  const Kernels k = random_kernels(43);
  const Room room = random_room(44);
  Handle h;
  ASSERT_EQ(configure(h, k), 0);
  ASSERT_EQ(configure(h, room), 0);
  const Block b = random_block(45);
  std::vector<double> out(kOutputValues);
  std::int32_t status = 0;
  {
    vell_test::AllocationScope scope;
    for (int i = 0; i < 3; ++i) {
      status |= vell_binaural_renderer_process(h, b.objects.data(), b.ear_weights.data(),
                                               b.sends.data(), b.gain, out.data());
    }
    status |= vell_binaural_renderer_process(h, nullptr, b.ear_weights.data(), b.sends.data(),
                                             b.gain, out.data()) + 1;
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_EQ(status, 0);
}

// The baseline forms of every sum (the only ones on processors without
// 256-bit vectors) against the reference, and every other level this
// processor has giving the very same output.
TEST(BinauralProcess, EveryKernelLevelAgrees) {
  const Kernels k = random_kernels(46, 120);
  const Room room = random_room(47);
  const std::vector<vell::KernelLevel> levels = vell_test::kernel_levels();
  std::vector<vell::binaural::Renderer*> r;
  for (vell::KernelLevel level : levels) {
    r.push_back(vell::binaural::Renderer::create());
    ASSERT_NE(r.back(), nullptr);
    auto* h = reinterpret_cast<vell_binaural_renderer*>(r.back());
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, room), 0);
    r.back()->level = level;
  }
  ASSERT_EQ(levels.front(), vell::KernelLevel::kBaseline);
  Reference ref(k, room);
  for (int call = 0; call < 3; ++call) {
    const Block b = random_block(470 + call);
    const std::vector<double> baseline = run(reinterpret_cast<vell_binaural_renderer*>(r[0]), b);
    expect_close(baseline, ref.process(b), "baseline forms");
    for (std::size_t i = 1; i < r.size(); ++i) {
      EXPECT_EQ(run(reinterpret_cast<vell_binaural_renderer*>(r[i]), b), baseline)
          << vell::kernel_level_name(levels[i]) << " call " << call;
    }
  }
  for (auto* x : r) vell::binaural::Renderer::destroy(x);
}
