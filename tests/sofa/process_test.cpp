// The render loop: delivery through the latency counter, path rendering with
// delays and crossfades, send ramps, reverberation timing, gain, resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "alloc_counter.h"
#include "kernel_levels.h"
#include "reference.h"

namespace {

using namespace sofa_test;
using vell::sofa_binaural::Complex;
using vell::sofa_binaural::kDistanceM;

// Leaves the direct path alone: with reflections and late reverberation both off, a test can
// predict the output from one path per source.
RoomSpec dry_room() {
  RoomSpec r;
  r.reflections = 0;
  r.late = 0;
  return r;
}

// The latency counter starts at 961 frames and is used up before anything is delivered. With calls
// of 512, the first leaves 449 and delivers 0, the second delivers 512 - 449 = 63, and later calls
// deliver in full.
TEST(SofaRender, DeliveryCounts) {
  Handle a(random_kernels(1), random_field(1), RoomSpec{});
  std::vector<double> out(1024);
  const int expect512[] = {0, 63, 512, 512};
  for (int n : expect512) EXPECT_EQ(vell_sofa_binaural_process(a, nullptr, 512, out.data(), 1.0), n);
  Handle b(random_kernels(1), random_field(1), RoomSpec{});
  // Fifteen calls of 64 use up 960 of the 961 frames, so one is still owed. The next call
  // therefore delivers 63 and the one after it 64. The latency may be spent by finish and process
  // in any mix, since both advance the same counters.
  for (int c = 0; c < 15; ++c) EXPECT_EQ(vell_sofa_binaural_finish(b, 64, out.data(), 512), 0) << c;
  EXPECT_EQ(b->latency_counter, 961u - 960u);
  EXPECT_EQ(vell_sofa_binaural_process(b, nullptr, 64, out.data(), 1.0), 63);
  EXPECT_EQ(vell_sofa_binaural_finish(b, 64, out.data(), 64), 64);
  EXPECT_EQ(b->sample_counter, 17u * 64u);
  EXPECT_EQ(b->slot_counter, 17);
}

// Full chain against direct sums: one source, one path, no room.
TEST(SofaRender, MatchesDirectSumChain) {
  KernelSet k = random_kernels(21);
  FieldSpec f = omni_field(1.0, 0.5);
  Handle h(k, f, dry_room());
  const double g = 0.9;
  ASSERT_EQ(set_source(h, 0, 0, 2, 0, 0, g), 0);
  std::vector<double> in = random_input(22, 3072);
  std::vector<double> out = run(h, in, 192);
  // The 961 latency frames are dropped from the front and nothing is drained at the end, so 3072
  // rendered frames leave 2111 stereo frames.
  ASSERT_EQ(out.size(), 2u * (3072 - 961));

  ReferenceAnalysis an(k);
  ReferenceSynthesis syn[2] = {ReferenceSynthesis(k), ReferenceSynthesis(k)};
  // The zeroth-order spherical harmonic constant, 1 / sqrt(4 pi), about 0.282. With an
  // omnidirectional field it is the one factor besides the source gain and the ear's own gain. The
  // source sits at y = 2, yet no distance term enters the expected value.
  const double c0 = 1.0 / std::sqrt(4.0 * 3.14159265358979323846);
  const double ear_gain[2] = {g * c0 * 1.0, g * c0 * 0.5};
  std::vector<double> want;
  // The analysis and both syntheses carry state from slot to slot, so the 48 slots must be taken
  // in order. One slot is 64 frames of 16 interleaved channels, hence the step of 1024 samples.
  for (int s = 0; s < 48; ++s) {
    std::vector<cplx> frame = an.slot(in.data() + s * 1024, 16);
    std::vector<double> y[2];
    for (int e = 0; e < 2; ++e) {
      std::vector<cplx> ear(77);
      for (int b = 0; b < 77; ++b) ear[b] = ear_gain[e] * frame[b];
      y[e] = syn[e].slot(ear);
    }
    for (int n = 0; n < 64; ++n) {
      want.push_back(y[0][n]);
      want.push_back(y[1][n]);
    }
  }
  double worst = 0.0;
  // Output frame 0 pairs with rendered frame 961, which is sample 1 of slot 15 (15 * 64 + 1). The
  // factor 2 counts the interleaved ears.
  for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - want[2 * 961 + i]));
  EXPECT_LT(worst, 1e-11);
}

// Ear frames of sixteen sources with reflections against the band frames of
// a direct-sum analysis: every path of every source reads, per ear, the
// frame of its source from `delay` slots ago.
TEST(SofaRender, EarFramesSumEveryPathOfEverySource) {
  KernelSet k = random_kernels(63);
  FieldSpec f = random_field(64, 300.0);  // ear delays up to 5 slots
  Handle h(k, f, RoomSpec{});
  place_all(h);
  // One analysis per source, because each keeps its own filter history.
  std::vector<ReferenceAnalysis> an(16, ReferenceAnalysis(k));
  std::vector<std::vector<std::vector<cplx>>> frames(16);  // [source][slot]
  const std::size_t total = 40 * 64;
  const std::vector<double> in = random_input(65, total);
  std::vector<double> buf(1024);
  const std::uint32_t call = 320;
  int longest = 0;
  double worst = 0.0;
  // The renderer's ear frames are indexed from the start of the current call, so they must be
  // compared before the next call overwrites them. Here i counts slots within the call and slot
  // counts them from the start of the run, which is what the delays refer to.
  for (std::size_t at = 0; at < total; at += call) {
    ASSERT_GE(vell_sofa_binaural_process(h, in.data() + 16 * at, call, buf.data(), 1.0), 0);
    for (std::uint32_t i = 0; i < call / 64; ++i) {
      const std::size_t slot = at / 64 + i;
      for (int j = 0; j < 16; ++j) frames[j].push_back(an[j].slot(in.data() + 16 * (at + 64 * i) + j, 16));
      for (int e = 0; e < 2; ++e) {
        for (int b = 0; b < 77; ++b) {
          cplx want = 0.0;
          for (int j = 15; j >= 0; --j) {
            for (const auto& p : h->sources[j].paths) {
              const int delay = e == 0 ? p.left_delay : p.right_delay;
              longest = std::max(longest, delay);
              if (static_cast<std::size_t>(delay) > slot) continue;  // still silence
              const Complex g = e == 0 ? p.left_gains[b] : p.right_gains[b];
              want += cplx(g.re, g.im) * frames[j][slot - delay][b];
            }
          }
          const Complex got = h->ear_frames[i][e][b];
          // The error is relative for large values and absolute near zero; adding 1 to the
          // magnitude avoids dividing by nearly nothing.
          worst = std::max(worst, std::abs(cplx(got.re, got.im) - want) / (1.0 + std::abs(want)));
        }
      }
    }
  }
  // The field alone gives at most 5 slots of delay, so a value above 10 shows that the longer
  // reflected paths were really exercised.
  EXPECT_GT(longest, 10);  // reflections reach well back into the rings
  EXPECT_LT(worst, 1e-11);
}

// The ear frames at every kernel level against the plain sum in its order:
// sources from the last, each list in order, every term's complex product
// (scaled by the crossfade of its slot), each slot's sum starting at zero.
// Sources start crossfades at different slots, so they end inside calls at
// different points; the reference keeps the band frames of every source.
TEST(SofaRender, EarFramesAreThePlainOrderedSumAtEveryLevel) {
  using vell::sofa_binaural::Path;
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    Handle h(random_kernels(71), random_field(72, 300.0), RoomSpec{});
    h->level = level;
    place_all(h);
    // The sizes are chosen so that eight-slot crossfades end in mid-call. Sources moved before
    // call 1 fade for 3 slots there and 1 slot in call 2, then finish on the fourth of the five
    // slots of call 3.
    const std::uint32_t calls[] = {512, 192, 64, 320, 512, 128, 448, 512};
    std::vector<std::vector<double>> history(16);  // [source][slot * 154 + part * 77 + band]
    const std::vector<double> in = random_input(73, 64 * 64);
    std::vector<double> out(1024);
    std::size_t at = 0, slot0 = 0;
    int crossfading_calls = 0;
    for (int c = 0; c < 8; ++c) {
      // Every call moves a different third of the sources smoothly.
      for (std::uint32_t j = c % 3; j < 16; j += 3) {
        const double a = 0.3 * j + 0.2 * c;
        ASSERT_EQ(set_source(h, j, 2 * std::sin(a), 2 * std::cos(a), 0.1 * c - 0.3, j % 3,
                             0.6, 1, j == 15 ? 1 : 0, 1),
                  0);
      }
      struct Before {
        std::vector<Path> paths, pending;
        int position, length;
      };
      // The copy must be taken after the updates and before rendering: process advances the
      // crossfades and may replace the path lists, so afterwards the state that produced the first
      // slot is gone.
      std::vector<Before> before;
      for (const auto& s : h->sources)
        before.push_back({{s.paths.begin(), s.paths.end()},
                          {s.pending_paths.begin(), s.pending_paths.end()},
                          s.crossfade_position,
                          s.crossfade_length});
      const std::uint32_t n = calls[c];
      ASSERT_GE(vell_sofa_binaural_process(h, in.data() + 16 * at, n, out.data(), 1.0), 0);
      const int slots = static_cast<int>(n / 64);
      for (int i = 0; i < slots; ++i) {
        for (int j = 0; j < 16; ++j) {
          // The renderer stores band, then real or imaginary part, then source; the history stores
          // 77 real parts and then 77 imaginary parts. For v = 78 that is band 1, imaginary part,
          // read from index 3 * 16 + j.
          for (int v = 0; v < 154; ++v)
            history[j].push_back(h->analysis.bank_frames[i][(2 * (v % 77) + v / 77) * 16 + j]);
        }
      }
      bool faded = false;
      for (int i = 0; i < slots; ++i) {
        const std::size_t now = slot0 + i;
        for (int e = 0; e < 2; ++e) {
          for (int b = 0; b < 77; ++b) {
            double re = 0.0, im = 0.0;
            // The order matters because floating-point addition is not associative. Summing the
            // same terms from source 0 upwards could change the last bits and fail the bytewise
            // comparison below.
            for (int j = 15; j >= 0; --j) {
              Before& s = before[j];
              // Adds one path list to the running sums. A null scale means the source is not
              // crossfading and the product enters unscaled. Reads from before the first slot use
              // zero as the input value.
              auto add = [&](const std::vector<Path>& list, const double* scale) {
                for (const Path& p : list) {
                  if (p.silent) continue;
                  const std::size_t d = e == 0 ? p.left_delay : p.right_delay;
                  const Complex g = e == 0 ? p.left_gains[b] : p.right_gains[b];
                  const double xr = d > now ? 0.0 : history[j][(now - d) * 154 + b];
                  const double xi = d > now ? 0.0 : history[j][(now - d) * 154 + 77 + b];
                  const double pr = g.re * xr - g.im * xi;
                  const double pi = g.re * xi + g.im * xr;
                  re += scale != nullptr ? *scale * pr : pr;
                  im += scale != nullptr ? *scale * pi : pi;
                }
              };
              // The length, not the pending list, tells whether a crossfade runs: a source fading
              // to silence has a length but no pending paths.
              if (s.length == 0) {
                add(s.paths, nullptr);
                continue;
              }
              // The weight belongs to the end of the slot: with length 8, position 0 gives 1/8 and
              // position 7 gives 1. The first slot thus already holds some of the new paths and
              // the last holds them at full weight.
              double f = static_cast<double>(s.position + 1) / s.length;
              f = std::min(1.0, std::max(0.0, f));
              const double keep = 1.0 - f;
              add(s.paths, &keep);
              add(s.pending, &f);
              faded = true;
            }
            const Complex got = h->ear_frames[i][e][b];
            // Comparing bytes is stricter than comparing values, since it also tells 0.0 from
            // -0.0. A kernel level that reorders or fuses operations in a way that changes
            // rounding fails here.
            ASSERT_EQ(std::memcmp(&got.re, &re, sizeof re), 0) << "call " << c << " slot " << i;
            ASSERT_EQ(std::memcmp(&got.im, &im, sizeof im), 0) << "call " << c << " slot " << i;
          }
        }
        // Advance the copied crossfades as the renderer does after a slot.
        for (Before& s : before) {
          // This runs once per slot, after both ears and all 77 bands, because they share one
          // position. When the last slot is done the pending list becomes the current one, and a
          // zero length marks the source as steady from the next slot on.
          if (s.length == 0) continue;
          if (++s.position >= s.length) {
            s.paths.swap(s.pending);
            s.pending.clear();
            s.position = s.length = 0;
          }
        }
      }
      crossfading_calls += faded ? 1 : 0;
      at += n;
      slot0 += static_cast<std::size_t>(slots);
    }
    EXPECT_EQ(crossfading_calls, 7);  // before the first call updates take over at once
  }
}

// Two renderers differ only in the left ear's delay of 192 frames, which is 192 / 64 = 3 whole
// slots. The right ears must then agree exactly, and the delayed left ear must be an exact copy
// shifted by 192 frames.
TEST(SofaRender, PathDelayInWholeSlots) {
  KernelSet k = random_kernels(23);
  FieldSpec near_field = omni_field();
  FieldSpec late_left = omni_field();
  late_left.delay_limits[0] = late_left.delay_limits[1] = 192.0;  // left: 3 slots
  Handle a(k, near_field, dry_room());
  Handle b(k, late_left, dry_room());
  ASSERT_EQ(set_source(a, 0, 0, 1, 0, 0), 0);
  ASSERT_EQ(set_source(b, 0, 0, 1, 0, 0), 0);
  ASSERT_EQ(b->sources[0].paths[0].left_delay, 3);
  ASSERT_EQ(b->sources[0].paths[0].right_delay, 0);
  std::vector<double> in = random_input(24, 2560);
  std::vector<double> oa = run(a, in, 512);
  std::vector<double> ob = run(b, in, 512);
  ASSERT_EQ(oa.size(), ob.size());
  // Guards against an empty success: if both renders were silent or the delay had no effect, the
  // left ears would agree at this frame.
  EXPECT_NE(ob[2 * 500], oa[2 * 500]);
  const std::size_t frames = oa.size() / 2;
  for (std::size_t n = 0; n < frames; ++n) {
    ASSERT_EQ(ob[2 * n + 1], oa[2 * n + 1]) << n;
    // Delivered frame n is rendered frame 961 + n, so the first 192 delivered
    // frames of the delayed ear come from rendered frames not delivered by a.
    if (n >= 192) {
      ASSERT_EQ(ob[2 * n], oa[2 * (n - 192)]) << n;
    }
  }
}

TEST(SofaRender, CallSizeDoesNotChangeTheOutput) {
  KernelSet k = random_kernels(25);
  FieldSpec f = random_field(26);
  std::vector<double> in = random_input(27, 4096);
  auto render = [&](const std::vector<std::uint32_t>& calls) {
    Handle h(k, f, RoomSpec{});
    place_all(h);
    std::vector<double> out, buf(1024);
    std::size_t at = 0;
    for (std::uint32_t n : calls) {
      // Updates can be made only between calls, so each list of call sizes must have a boundary at
      // frames 1024 and 2048. The mixed pattern 192 + 320 + 448 + 64 adds up to 1024 for this
      // reason.
      if (at == 1024 || at == 2048) place_all(h, 1, 0.3 * at / 1024);  // smooth moves
      const int got = vell_sofa_binaural_process(h, in.data() + 16 * at, n, buf.data(), 1.0);
      out.insert(out.end(), buf.begin(), buf.begin() + 2 * got);
      at += n;
    }
    // One flush of 512 frames brings out part of what the latency still holds back, giving 4096 +
    // 512 - 961 = 3647 frames for each list of sizes.
    const int got = vell_sofa_binaural_finish(h, 512, buf.data(), 512);
    out.insert(out.end(), buf.begin(), buf.begin() + 2 * got);
    return out;
  };
  std::vector<std::uint32_t> big(8, 512), small(64, 64), mixed;
  for (int r = 0; r < 4; ++r) mixed.insert(mixed.end(), {192, 320, 448, 64});
  const std::vector<double> a = render(big);
  ASSERT_EQ(a.size(), 2u * (4096 + 512 - 961));
  // Exact equality, not a tolerance: splitting the input differently must not change the order of
  // any arithmetic that affects the result.
  EXPECT_TRUE(a == render(small));
  EXPECT_TRUE(a == render(mixed));
}

// Ear frames of every slot, collected call by call.
std::vector<std::vector<Complex>> ear_frames_of(
    const KernelSet& k, const FieldSpec& f, const std::vector<double>& in, std::uint32_t call,
    const std::function<void(vell_sofa_binaural*, std::size_t)>& before_call) {
  // Each run builds its own renderer with the same first placement, so two runs differ only in
  // what before_call does. The input length must be a multiple of the call size, or the last call
  // would read past its end.
  Handle h(k, f, RoomSpec{});
  EXPECT_EQ(set_source(h, 0, 1, 1, 0, 1), 0);
  std::vector<double> buf(1024);
  std::vector<std::vector<Complex>> frames;
  for (std::size_t at = 0; at < in.size() / 16; at += call) {
    // The hook receives the frame index at which the call starts. An update tied to a frame that
    // is not a multiple of the call size would silently not happen.
    before_call(h, at);
    EXPECT_GE(vell_sofa_binaural_process(h, in.data() + 16 * at, call, buf.data(), 1.0), 0);
    for (std::uint32_t i = 0; i < call / 64; ++i) {
      // Copies 2 * 77 adjacent values, the left ear's bands followed by the right ear's. A copy is
      // needed because the next call reuses the buffer.
      frames.emplace_back(&h->ear_frames[i][0][0], &h->ear_frames[i][0][0] + 2 * 77);
    }
  }
  return frames;
}

// Checks got = (1 - f) * from + f * to, so f is the weight of the new state. A tolerance is needed
// because the renderer scales single paths while this blends finished sums, which rounds
// differently. A failed ASSERT leaves only this helper, not the calling test.
void expect_blend(const std::vector<Complex>& got, const std::vector<Complex>& from,
                  const std::vector<Complex>& to, double f, const char* what) {
  for (std::size_t b = 0; b < got.size(); ++b) {
    const double re = (1.0 - f) * from[b].re + f * to[b].re;
    const double im = (1.0 - f) * from[b].im + f * to[b].im;
    ASSERT_NEAR(got[b].re, re, 1e-12 * (1.0 + std::fabs(re))) << what << " band " << b;
    ASSERT_NEAR(got[b].im, im, 1e-12 * (1.0 + std::fabs(im))) << what << " band " << b;
  }
}

// Bitwise equality, so 0.0 and -0.0 count as different. Both vectors must have the same length, as
// only the size of the first is used.
bool same(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

TEST(SofaRender, SmoothUpdateFadesOverEightSlots) {
  KernelSet k = random_kernels(28);
  FieldSpec f = random_field(29);
  std::vector<double> in = random_input(30, 3 * 1536);
  // 1536 is the least common multiple of 64, 192 and 512. It puts the update at slot 24 for each
  // call size.
  const std::size_t update = 1536;  // a boundary for every call size below
  const std::size_t first = update / 64;
  for (std::uint32_t call : {64u, 192u, 512u}) {
    SCOPED_TRACE(call);
    auto old_run = ear_frames_of(k, f, in, call, [](vell_sofa_binaural*, std::size_t) {});
    // The reference for the new state makes the same move without the smooth flag, so its paths
    // switch at once. Old and new runs then give the two end points of the blend in each slot.
    auto new_run = ear_frames_of(k, f, in, call, [&](vell_sofa_binaural* h, std::size_t at) {
      if (at == update) set_source(h, 0, -2, 0.5, 1, 1);
    });
    auto fade = ear_frames_of(k, f, in, call, [&](vell_sofa_binaural* h, std::size_t at) {
      if (at == update) set_source(h, 0, -2, 0.5, 1, 1, 1.0, 1, 0, 1);
    });
    for (std::size_t s = 0; s < first; ++s) ASSERT_TRUE(same(fade[s], old_run[s])) << s;
    for (int i = 1; i <= 8; ++i) {
      expect_blend(fade[first + i - 1], old_run[first + i - 1], new_run[first + i - 1], i / 8.0,
                   "crossfade");
    }
    // Slot 30 still has weight 7/8 and must differ from the new state; slot 31 has weight 1 and
    // must already match it bit for bit.
    EXPECT_FALSE(same(fade[first + 6], new_run[first + 6]));
    for (std::size_t s = first + 7; s < fade.size(); ++s) ASSERT_TRUE(same(fade[s], new_run[s])) << s;
  }
}

TEST(SofaRender, SecondSmoothUpdateInsideACrossfade) {
  KernelSet k = random_kernels(31);
  FieldSpec f = random_field(32);
  std::vector<double> in = random_input(33, 2048);
  // The second update comes at slot 11, after three of the first crossfade's eight slots. Calls of
  // 64 frames are needed here, since frame 704 is no boundary for calls of 512.
  const std::size_t u1 = 512, u2 = 512 + 3 * 64;
  auto to_b = ear_frames_of(k, f, in, 64, [&](vell_sofa_binaural* h, std::size_t at) {
    if (at == u1) set_source(h, 0, -2, 0.5, 1, 1);
  });
  auto to_c = ear_frames_of(k, f, in, 64, [&](vell_sofa_binaural* h, std::size_t at) {
    if (at == u1) set_source(h, 0, -2, 0.5, 1, 1);
    if (at == u2) set_source(h, 0, 0.3, -3, -1, 2);
  });
  auto fade = ear_frames_of(k, f, in, 64, [&](vell_sofa_binaural* h, std::size_t at) {
    if (at == u1) set_source(h, 0, -2, 0.5, 1, 1, 1.0, 1, 0, 1);
    if (at == u2) set_source(h, 0, 0.3, -3, -1, 2, 1.0, 1, 0, 1);
  });
  const std::size_t s2 = u2 / 64;
  // At slot 11 the expected frame is 7/8 of the first target plus 1/8 of the second. Nothing of
  // the original position is left, although the first crossfade had only reached 3/8.
  for (int i = 1; i <= 8; ++i) {
    // The first target took over at once; the second fades in from it.
    expect_blend(fade[s2 + i - 1], to_b[s2 + i - 1], to_c[s2 + i - 1], i / 8.0, "second");
  }
  for (std::size_t s = s2 + 8; s < fade.size(); ++s) ASSERT_TRUE(same(fade[s], to_c[s])) << s;
}

// A smooth update whose every path is left out (an infinite position) fades
// the old paths out over 8 slots and ends where an immediate update would:
// silent, with no crossfade left running.
TEST(SofaRender, SmoothUpdateWithoutPathsFadesToSilence) {
  KernelSet k = random_kernels(60);
  FieldSpec f = random_field(61);
  std::vector<double> in = random_input(62, 2048);
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t update = 512;
  const std::size_t first = update / 64;
  // Positive zeros, because the comparison is bitwise and a sum ending in -0.0 would not pass as
  // silence.
  const std::vector<Complex> silence(2 * 77, Complex{0.0, 0.0});
  for (std::uint32_t call : {64u, 512u}) {
    SCOPED_TRACE(call);
    auto old_run = ear_frames_of(k, f, in, call, [](vell_sofa_binaural*, std::size_t) {});
    auto fade = ear_frames_of(k, f, in, call, [&](vell_sofa_binaural* h, std::size_t at) {
      const auto& s = state(h)->sources[0];
      if (at == update) {
        ASSERT_EQ(set_source(h, 0, inf, 0, 0, 1, 1.0, 1, 0, 1), 0);
        // An empty pending list with a length of 8 is a valid state. Code that took the empty list
        // to mean "no crossfade" would cut the old paths off at once.
        EXPECT_TRUE(s.pending_paths.empty());
        EXPECT_EQ(s.crossfade_length, 8);
      }
      // The hook runs before the call, so this sees the state left by exactly 512 frames, or eight
      // slots, after the update.
      if (at == update + 512) {
        EXPECT_TRUE(s.paths.empty());
        EXPECT_EQ(s.crossfade_length, 0);
        EXPECT_EQ(s.crossfade_position, 0);
      }
    });
    for (std::size_t s = 0; s < first; ++s) ASSERT_TRUE(same(fade[s], old_run[s])) << s;
    // Makes sure the old paths would still be sounding at the end of the fade; otherwise the blend
    // towards silence would prove nothing.
    ASSERT_FALSE(same(old_run[first + 7], silence));
    for (int i = 1; i <= 8; ++i) {
      expect_blend(fade[first + i - 1], old_run[first + i - 1], silence, i / 8.0, "fade out");
    }
    for (std::size_t s = first + 8; s < fade.size(); ++s) ASSERT_TRUE(same(fade[s], silence)) << s;
  }
}

TEST(SofaRender, SendRampEndsWithTheEighthSmallCall) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "finish" : "process");
    Handle h(silent_kernels(), random_field(3), RoomSpec{});
    ASSERT_EQ(set_source(h, 0, 0, 1, 0, 1, 1.0), 0);
    // With channel 0 held at 1.0 and no other source placed, each send sample equals the level
    // itself, so the ramp can be read directly from the send buffer.
    std::vector<double> ones(64 * 16, 0.0);
    for (int n = 0; n < 64; ++n) ones[16 * n] = 1.0;
    std::vector<double> out(128);
    // One call has to be rendered first, because before that a smooth update takes over at once
    // instead of ramping.
    ASSERT_EQ(vell_sofa_binaural_process(h, ones.data(), 64, out.data(), 1.0), 0);
    const double A = h->sources[0].late_level;
    ASSERT_EQ(set_source(h, 0, 0, 2.25, 0, 1, 2.0, 1, 0, 1), 0);
    const double T = h->sources[0].late_target;
    ASSERT_NE(A, T);
    for (int c = 1; c <= 8; ++c) {
      if (flush) {
        ASSERT_GE(vell_sofa_binaural_finish(h, 64, out.data(), 64), 0);
      } else {
        ASSERT_GE(vell_sofa_binaural_process(h, ones.data(), 64, out.data(), 1.0), 0);
        for (int n = 0; n < 64; ++n) {
          // The ramp counts frames across calls: the first frame of call 1 has q = 1/512, and the
          // last frame of call 8 has (448 + 63 + 1) / 512 = 1, so the target is reached exactly on
          // the last frame.
          const double q = (64.0 * (c - 1) + n + 1) / 512.0;
          ASSERT_EQ(h->send[n], T * q + (1.0 - q) * A) << c << " " << n;
        }
      }
      const auto& s = h->sources[0];
      // Between calls the stored level is that of the last frame rendered, for example at q =
      // 64/512 after the first call. Finish must advance the ramp in the same way although it
      // takes no input.
      if (c < 8) {
        EXPECT_EQ(s.late_ramp_length, 512);
        EXPECT_EQ(s.late_ramp_position, 64 * c);
        const double q = 64.0 * c / 512.0;
        EXPECT_EQ(s.late_level, T * q + (1.0 - q) * A);
      } else {
        EXPECT_EQ(s.late_ramp_length, 0);
        EXPECT_EQ(s.late_ramp_position, 0);
        EXPECT_EQ(s.late_level, T);
        // The start value also moves to the target, so no trace of the finished ramp remains in
        // the state.
        EXPECT_EQ(s.late_start, T);
      }
    }
  }
}

TEST(SofaRender, NullInputEqualsFinishApartFromGain) {
  KernelSet k = random_kernels(34);
  FieldSpec f = random_field(35);
  std::vector<double> in = random_input(36, 1536);
  Handle a(k, f, RoomSpec{}), b(k, f, RoomSpec{}), c(k, f, RoomSpec{});
  for (Handle* h : {&a, &b, &c}) {
    place_all(*h);
    run(*h, in, 512);
  }
  std::vector<double> oa(1024), ob(1024), oc(1024);
  for (int call = 0; call < 6; ++call) {
    ASSERT_EQ(vell_sofa_binaural_process(a, nullptr, 512, oa.data(), 1.0), 512);
    ASSERT_EQ(vell_sofa_binaural_finish(b, 512, ob.data(), 600), 512);
    ASSERT_EQ(vell_sofa_binaural_process(c, nullptr, 512, oc.data(), 2.0), 512);
    ASSERT_TRUE(oa == ob) << call;
    // Doubling is exact in binary floating point, so the gain can be checked without a tolerance.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(oc[i], 2.0 * ob[i]);
  }
  double energy = 0.0;
  for (double v : ob) energy += v * v;
  EXPECT_GT(energy, 0.0);  // the tail is still sounding
}

TEST(SofaRender, GainZeroStillAdvances) {
  KernelSet k = random_kernels(37);
  FieldSpec f = random_field(38);
  std::vector<double> in = random_input(39, 3072);
  Handle a(k, f, RoomSpec{}), b(k, f, RoomSpec{});
  place_all(a);
  place_all(b);
  std::vector<double> oa(1024), ob(1024);
  for (int call = 0; call < 6; ++call) {
    const double* x = in.data() + call * 512 * 16;
    const int na = vell_sofa_binaural_process(a, x, 512, oa.data(), 1.0);
    const int nb = vell_sofa_binaural_process(b, x, 512, ob.data(), call < 3 ? 0.0 : 1.0);
    ASSERT_EQ(na, nb);
    // The move comes between calls 1 and 2, so the 512-frame crossfade runs entirely inside call
    // 2, which b renders at gain zero. Output from call 3 on matches only if b advanced its
    // crossfades, ramps and filter history while muted.
    if (call == 1) place_all(a, 1, 0.4), place_all(b, 1, 0.4);  // crossfade over the gap
    for (int i = 0; i < 2 * nb; ++i) {
      if (call < 3) {
        ASSERT_EQ(ob[i], 0.0);
      } else {
        ASSERT_EQ(ob[i], oa[i]);
      }
    }
  }
}

TEST(SofaRender, ReverberationOnlyWhenEnabled) {
  std::vector<double> in = random_input(40, 4096);
  for (int late : {0, 1}) {
    RoomSpec room;
    room.late = late;
    // Silent kernels remove the direct and reflected sound, so any energy in the output must come
    // from the late network.
    Handle h(silent_kernels(), random_field(41), room);
    place_all(h);
    std::vector<double> out = run(h, in, 512);
    double energy = 0.0;
    for (double v : out) energy += v * v;
    if (late) {
      EXPECT_GT(energy, 0.0);
    } else {
      EXPECT_EQ(energy, 0.0);
      for (const auto& line : h->room.late_lines)
        for (double v : line) ASSERT_EQ(v, 0.0);
    }
  }
}

// A channel without a send level and without paths is never read into the
// output, so even non-finite samples there leave the output finite.
TEST(SofaRender, UnusedChannelIsNotHeard) {
  Handle h(random_kernels(50), random_field(51), RoomSpec{});
  ASSERT_EQ(set_source(h, 0, 1, 1, 0, 1), 0);
  std::vector<double> in = random_input(52, 2048);
  // Odd frames hold NaN and even frames overflow to infinity. Multiplying by a level of zero would
  // not hide them, since both give NaN, so the channel has to be skipped altogether.
  for (std::size_t f = 0; f < 2048; ++f) in[16 * f + 5] = f % 2 ? std::nan("") : 1e308 * 10.0;
  std::vector<double> out = run(h, in, 512);
  double energy = 0.0;
  for (double v : out) {
    ASSERT_TRUE(std::isfinite(v));
    energy += v * v;
  }
  EXPECT_GT(energy, 0.0);
}

TEST(SofaRender, ReverberationArrivesAfterLatencyPlusShortestLine) {
  RoomSpec room;
  room.late_lengths[0] = 1500;
  room.late_lengths[1] = 1100;  // the shortest; its sign enters left and right with +, -
  room.damping = 0.25;
  Handle h(silent_kernels(), random_field(42), room);
  place_all(h);
  // Fills the network with sound before the reset, so the exact zeros expected below also show
  // that the reset emptied the delay lines and allpasses.
  run(h, random_input(43, 2048), 512);
  ASSERT_EQ(vell_sofa_binaural_reset(h), 0);
  ASSERT_EQ(set_source(h, 6, 0, 1, 0, 1, 1.0), 0);
  const double L = h->sources[6].late_level;
  ASSERT_GT(L, 0.0);
  std::vector<double> in(4096 * 16, 0.0);
  // A single unit sample in frame 0 of channel 6. The network's output is aligned with the
  // 961-frame latency, so the echo of the 1100-frame line appears at delivered frame 1100, which
  // is rendered frame 2061.
  in[6] = 1.0;
  std::vector<double> out = run(h, in, 512);
  const std::size_t first = 1100;
  for (std::size_t n = 0; n < first; ++n) ASSERT_EQ(out[2 * n], 0.0) << n;
  // Two allpasses (-g0, then -g1), half into the lines, line 1 takes -u,
  // the low-pass passes 1 - a, the outputs take half the late gain:
  // left = (d0 + d1 - d2 - d3) / 2 * G, right = (d0 - d1 + d2 - d3) / 2 * G.
  const double u = 0.5 * room.allpass_coefficients[0] * room.allpass_coefficients[1] * L;
  const double d1 = -(1.0 - room.damping) * u;
  EXPECT_NEAR(out[2 * first], 0.5 * d1 * room.late_output_gain, 1e-17);
  EXPECT_NEAR(out[2 * first + 1], -0.5 * d1 * room.late_output_gain, 1e-17);
  EXPECT_NE(out[2 * first], 0.0);
}

TEST(SofaRender, NoAllocationWhileRendering) {
  Handle h(random_kernels(44), random_field(45), RoomSpec{});
  place_all(h);
  std::vector<double> in = random_input(46, 512);
  std::vector<double> out(1024);
  vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0);
  place_all(h, 1, 1.0);  // crossfades and ramps running
  // Counting starts after the buffers exist and one call has been rendered, so setup is not
  // counted. The calls inside cover input, null input and finish while crossfades and ramps are
  // running.
  vell_test::AllocationScope scope;
  for (std::uint32_t n : {64u, 512u, 192u}) {
    vell_sofa_binaural_process(h, in.data(), n, out.data(), 0.5);
    vell_sofa_binaural_process(h, nullptr, n, out.data(), 1.0);
    vell_sofa_binaural_finish(h, n, out.data(), 512);
  }
  EXPECT_EQ(scope.count(), 0u);
}

// Moving sources between process calls needs no memory either, so a player
// can do it on its audio thread: every kind of update, with and without
// reflections, during crossfades and after a reset.
TEST(SofaRender, SetSourceNeverAllocates) {
  RoomSpec no_reflections;
  no_reflections.reflections = 0;
  for (const RoomSpec& room : {RoomSpec{}, no_reflections}) {
    SCOPED_TRACE(room.reflections);
    Handle h(random_kernels(144), random_field(145), room);
    std::vector<double> in = random_input(146, 512);
    std::vector<double> out(1024);
    // Opened before the first placement, unlike in the rendering test, so storage for the paths
    // must already be there once the renderer is configured.
    vell_test::AllocationScope scope;
    place_all(h);  // the first placement of every source
    vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0);
    place_all(h, 1, 0.5);  // crossfades start
    // 128 frames are two of the eight crossfade slots, so the next placement meets crossfades
    // still in progress.
    vell_sofa_binaural_process(h, in.data(), 128, out.data(), 1.0);
    place_all(h, 1, 1.0);  // and are cut short
    EXPECT_EQ(set_source(h, 2, 1.0, 0.0, 0.0, 1, 0.5, 0, 0, 1), 0);  // inactive
    EXPECT_EQ(set_source(h, 3, 0.0, 2.0, 0.0, 2, 1.0, 1, 1, 1), 0);  // turned to LFE
    EXPECT_EQ(set_source(h, 15, 0.0, 1.0, 0.0, 0, 1.0, 1, 0, 0), 0);  // LFE to ordinary
    EXPECT_EQ(set_source(h, 4, 0.0, 0.0, 0.0), 0);                     // at the origin
    EXPECT_EQ(set_source(h, 5, 500.0, 0.0, 0.0, 2), 0);  // paths beyond the ring left out
    vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0);
    EXPECT_EQ(vell_sofa_binaural_reset(h), 0);
    place_all(h, 1, 2.0);
    vell_sofa_binaural_process(h, in.data(), 512, out.data(), 1.0);
    EXPECT_EQ(scope.count(), 0u);
  }
}

TEST(SofaRender, ResetAndConfigurationRestartFromSilence) {
  KernelSet k = random_kernels(47);
  FieldSpec f = random_field(48);
  RoomSpec room;
  std::vector<double> in = random_input(49, 2048);
  // Longer than the rings, so that every ring slot holds sound at the restart.
  std::vector<double> before = random_input(50, 272 * 64);
  // The output of an untouched renderer is the standard that each kind of restart must reproduce
  // exactly.
  Handle fresh(k, f, room);
  place_all(fresh);
  const std::vector<double> want = run(fresh, in, 512);

  struct Case {
    const char* name;
    std::function<int(vell_sofa_binaural*)> restart;
  };
  const Case cases[] = {
      {"reset", [](vell_sofa_binaural* h) { return vell_sofa_binaural_reset(h); }},
      {"kernels", [&](vell_sofa_binaural* h) { return configure_kernels(h, k); }},
      {"field", [&](vell_sofa_binaural* h) { return configure_field(h, f); }},
      {"room", [&](vell_sofa_binaural* h) { return configure_room(h, room); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h(k, f, room);
    place_all(h);
    run(h, before, 512);
    place_all(h, 1, 0.7);  // leave a crossfade and ramps running
    std::vector<double> out(1024);
    // Renders one slot, so the crossfades and ramps are caught part way and the counters are away
    // from their starting values.
    vell_sofa_binaural_process(h, in.data(), 64, out.data(), 1.0);
    ASSERT_EQ(c.restart(h), 0);
    EXPECT_EQ(h->latency_counter, 961u);
    EXPECT_EQ(h->sample_counter, 0u);
    EXPECT_EQ(h->slot_counter, 0);
    for (const auto& s : h->sources) {
      EXPECT_TRUE(s.paths.empty());
      EXPECT_TRUE(s.pending_paths.empty());
      EXPECT_EQ(s.crossfade_length, 0);
      EXPECT_EQ(s.late_level, 0.0);
      EXPECT_EQ(s.late_ramp_length, 0);
      // A restarted source goes back to its default position, with a second coordinate of 1, not
      // to where it was last placed.
      EXPECT_EQ(s.position[1], 1.0);
    }
    // Sources are forgotten: the input alone gives silence ...
    std::vector<double> silent = run(h, in, 512);
    for (double v : silent) ASSERT_EQ(v, 0.0);
    // ... and once placed again the renderer sounds like a new one.
    ASSERT_EQ(c.restart(h), 0);
    place_all(h);
    EXPECT_TRUE(run(h, in, 512) == want);
  }
}

}  // namespace
