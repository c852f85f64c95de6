// The SOFA analysis and synthesis filter banks against direct sums, and
// their independence of how a stream is cut into calls.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "reference.h"

namespace {

using namespace sofa_test;
using vell::KernelLevel;
using vell::sofa_binaural::Complex;

// At each kernel level this processor has.
TEST(SofaFilterBank, AnalysisMatchesDirectSums) {
  for (KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    KernelSet k = random_kernels(11);
    Handle h(k, omni_field(), RoomSpec{});
    // One reference per channel, kept across all three calls, because a slot's bands depend on the
    // samples of earlier slots as well as its own.
    std::vector<ReferenceAnalysis> ref(16, ReferenceAnalysis(k));
    std::vector<double> in = random_input(12, 14 * 64);
    // The sizes add up to the 14 slots of input. History has to carry over both from a long call
    // to a single slot and back again.
    const int calls[] = {8, 1, 5};
    std::size_t slot = 0;
    double worst = 0.0;
    for (int blocks : calls) {
      const double* x = in.data() + slot * 1024;
      h->analysis.process(x, blocks, &h->analysis.filter_bank_output[0][0][0], level);
      h->analysis.hybrid_split(h->kernels.hybrid_matrix, blocks, level);
      for (int t = 0; t < blocks; ++t) {
        for (int j = 0; j < 16; ++j) {
          // Input is interleaved by 16, and a slot holds 64 frames, or 1024 values. Channel 5 of
          // slot 1 therefore starts at x[1029] and advances 16 values per sample.
          std::vector<cplx> want = ref[j].slot(x + t * 1024 + j, 16);
          for (int b = 0; b < 77; ++b) {
            const Complex got = h->analysis.band_frames[t][j][b];
            worst = std::max(worst, std::abs(cplx(got.re, got.im) - want[b]));
          }
        }
      }
      slot += blocks;
    }
    EXPECT_LT(worst, 1e-11);
  }
}

// Renderer a takes eight slots in one call and b takes the same slots one by one. Both start from
// equal tables, so a difference can only come from how state crosses a call boundary.
TEST(SofaFilterBank, AnalysisDoesNotDependOnCallSize) {
  KernelSet k = random_kernels(13);
  Handle a(k, omni_field(), RoomSpec{});
  Handle b(k, omni_field(), RoomSpec{});
  std::vector<double> in = random_input(14, 512);
  a->analysis.process(in.data(), 8, &a->analysis.filter_bank_output[0][0][0], a->level);
  a->analysis.hybrid_split(a->kernels.hybrid_matrix, 8, a->level);
  for (int t = 0; t < 8; ++t) {
    b->analysis.process(in.data() + t * 1024, 1, &b->analysis.filter_bank_output[0][0][0],
                        b->level);
    b->analysis.hybrid_split(b->kernels.hybrid_matrix, 1, b->level);
    // Each call writes its slots from index 0, so slot t of the long call is held against slot 0
    // of b's latest call. The comparison is of bytes, with no tolerance.
    ASSERT_EQ(std::memcmp(a->analysis.band_frames[t], b->analysis.band_frames[0],
                          sizeof a->analysis.band_frames[0]),
              0)
        << t;
  }
  // The state left behind must match too, or the two renderers could agree here and part on the
  // next call.
  EXPECT_EQ(std::memcmp(a->analysis.channels, b->analysis.channels, sizeof a->analysis.channels),
            0);
}

// An impulse in slot 0 makes the delay visible: bands 16 to 76 must repeat filter bank bands 3 to
// 63 unchanged, six slots later. The sixteen bands below them come from the hybrid split and are
// not checked here.
TEST(SofaFilterBank, HighBandsLagTheFilterBankBySixSlots) {
  KernelSet k = random_kernels(15);
  Handle h(k, omni_field(), RoomSpec{});
  std::vector<double> in(512 * 16, 0.0);
  in[5] = 1.0;  // sample 0 of channel 5
  auto& an = h->analysis;
  an.process(in.data(), 8, &an.filter_bank_output[0][0][0], h->level);
  an.hybrid_split(h->kernels.hybrid_matrix, 8, h->level);
  for (int t = 0; t < 8; ++t) {
    for (int j = 0; j < 16; ++j) {
      for (int b = 16; b < 77; ++b) {
        const Complex v = an.band_frames[t][j][b];
        // Slot 7 of channel 5 meets neither condition and goes unchecked, since by then the
        // response to the impulse in later filter bank slots may come through.
        if (t == 6 && j == 5) {
          const Complex fb = an.filter_bank_output[0][5][b - 13];
          EXPECT_EQ(v.re, fb.re);
          EXPECT_EQ(v.im, fb.im);
        } else if (t < 6 || j != 5) {
          ASSERT_EQ(v.re, 0.0) << t << " " << j << " " << b;
          ASSERT_EQ(v.im, 0.0);
        }
      }
    }
  }
  // Without a non-zero value in the source slot, the equalities above would also hold for a bank
  // that puts out nothing. Band 10 is the one that band 23 copies.
  EXPECT_NE(an.filter_bank_output[0][5][10].re, 0.0);
}

TEST(SofaFilterBank, SynthesisMatchesDirectSumsAndFallsSilent) {
  for (KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    KernelSet k = random_kernels(16);
    Handle h(k, omni_field(), RoomSpec{});
    ReferenceSynthesis ref[2] = {ReferenceSynthesis(k), ReferenceSynthesis(k)};
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Complex frames[8][2][77];
    double out[8][2][64];
    double worst = 0.0;
    // Nine slots of noise, then silence: ten slots after the last non-zero
    // frame the output is exactly zero.
    int slot = 0;
    // The calls cover slots 0-3, 4-8, 9-16 and 17-19. The noise ends with the second call, and the
    // last call holds both the final sounding slot and the first silent ones.
    const int calls[] = {4, 5, 8, 3};
    for (int blocks : calls) {
      for (int i = 0; i < blocks; ++i, ++slot) {
        for (int e = 0; e < 2; ++e)
          for (int b = 0; b < 77; ++b)
            frames[i][e][b] = slot < 9 ? Complex{u(rng), u(rng)} : Complex{0.0, 0.0};
      }
      h->synthesis_bank.process(h->kernels, &frames[0][0][0], blocks, &out[0][0][0], level);
      for (int i = 0; i < blocks; ++i) {
        // The fill loop has already moved slot past this call, so the call's first slot is slot -
        // blocks. In the last call slot is 20, which gives 17 for i = 0.
        const int at = slot - blocks + i;
        for (int e = 0; e < 2; ++e) {
          std::vector<cplx> f(77);
          for (int b = 0; b < 77; ++b) f[b] = cplx(frames[i][e][b].re, frames[i][e][b].im);
          std::vector<double> y = ref[e].slot(f);
          for (int n = 0; n < 64; ++n) {
            worst = std::max(worst, std::fabs(out[i][e][n] - y[n]));
            // The last noise frame is slot 8, so slots 18 and 19 must be exactly zero. A tolerance
            // would hide a tail that decays without ending.
            if (at >= 9 + 9) {
              ASSERT_EQ(out[i][e][n], 0.0) << "slot " << at;
            }
          }
        }
        if (at == 17) {
          EXPECT_NE(out[i][0][7], 0.0);  // nine slots later: still sounding
        }
      }
    }
    EXPECT_LT(worst, 1e-11);
  }
}

// Whole renders at every level give the baseline's bits.
TEST(SofaFilterBank, RendersAgreeBitForBit) {
  const std::vector<double> in = random_input(18, 24 * 64);
  std::vector<double> baseline;
  for (KernelLevel level : vell_test::kernel_levels()) {
    // Tables, field and input use the same seeds for every level, which leaves the kernel level as
    // the only difference between renders.
    Handle h(random_kernels(19), random_field(20), RoomSpec{});
    h->level = level;
    place_all(h);
    const std::vector<double> out = run(h, in, 256);
    // The baseline has to come first in kernel_levels(), because later levels are compared with
    // the render stored here. The check for emptiness keeps two renders without output from
    // passing as equal.
    if (level == KernelLevel::kBaseline) {
      baseline = out;
      ASSERT_FALSE(baseline.empty());
    } else {
      EXPECT_EQ(out, baseline) << vell::kernel_level_name(level);
    }
  }
}

}  // namespace
