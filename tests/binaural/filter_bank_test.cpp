// The shared filter-bank blocks against their defining sums: the 128-point
// transform path against direct modulation sums, the window and hybrid
// split against full-history forms, the synthesis list, matrix and window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/band_analysis.h"
#include "common/band_synthesis.h"
#include "common/kernel_set.h"
#include "fixture.h"
#include "kernel_levels.h"

using binaural_test::cd;
using binaural_test::uniform;

namespace {

vell::AnalysisTables make_tables() {
  vell::AnalysisTables t;
  vell::analysis_tables_init(&t);
  return t;
}

using vell::KernelLevel;
using vell_test::kernel_levels;

double cabs(vell::Complex a, cd b) { return std::abs(cd(a.re, a.im) - b); }

}  // namespace

TEST(BandAnalysis, FixedTables) {
  const vell::AnalysisTables t = make_tables();
  EXPECT_EQ(t.bit_reverse[1], 64);
  EXPECT_EQ(t.bit_reverse[2], 32);
  EXPECT_EQ(t.bit_reverse[3], 96);
  EXPECT_EQ(t.bit_reverse[127], 127);
  for (int n = 0; n < 128; ++n) EXPECT_EQ(t.bit_reverse[t.bit_reverse[n]], n);
  EXPECT_EQ(t.pre_twiddle[0].re, 1.0);
  EXPECT_EQ(t.pre_twiddle[0].im, 0.0);
  EXPECT_TRUE(std::signbit(t.pre_twiddle[0].im));
  EXPECT_EQ(t.pre_twiddle[32].re, std::cos(-M_PI / 4));
  EXPECT_EQ(t.pre_twiddle[32].im, std::sin(-M_PI / 4));
  EXPECT_EQ(t.post_twiddle[0].re, 0.9993223845883495);
  EXPECT_EQ(t.post_twiddle[0].im, -0.03680722294135883);
  for (int k = 0; k < 64; ++k) {
    EXPECT_LT(cabs(t.post_twiddle[k], std::polar(1.0, -3.0 * M_PI * (2 * k + 1) / 256.0)), 1e-15);
    EXPECT_EQ(t.quadrature[k].re, 0.0);
    EXPECT_EQ(t.quadrature[k].im, k % 2 == 0 ? 1.0 : -1.0);
  }
}

// The transform path gives the direct modulation sums, including for a
// single non-zero input at either half and at the edges.
TEST(BandAnalysis, TransformMatchesDirectSums) {
  const vell::AnalysisTables t = make_tables();
  std::mt19937_64 rng(11);
  std::vector<std::vector<double>> inputs;
  for (int i = 0; i < 4; ++i) inputs.push_back(uniform(rng, 128));
  for (int pos : {0, 1, 63, 64, 100, 127}) {
    std::vector<double> u(128, 0.0);
    u[pos] = 1.0;
    inputs.push_back(u);
  }
  // The baseline form against the sums; every other level gives its very
  // bits.
  for (const auto& u : inputs) {
    vell::Complex x[64];
    cd ref[64];
    vell::analysis_modulate(t, u.data(), x, KernelLevel::kBaseline);
    binaural_test::modulate_direct(u.data(), ref);
    for (int k = 0; k < 64; ++k) EXPECT_LT(cabs(x[k], ref[k]), 1e-12) << "band " << k;
    for (KernelLevel level : kernel_levels()) {
      vell::Complex x_level[64];
      vell::analysis_modulate(t, u.data(), x_level, level);
      EXPECT_EQ(std::memcmp(x, x_level, sizeof x), 0) << vell::kernel_level_name(level);
    }
  }
}

// Windowing over the ring of ten blocks, read with a stride, across more
// slots than the ring holds.
TEST(BandAnalysis, SlotMatchesFullHistoryWindow) {
  const vell::AnalysisTables t = make_tables();
  std::mt19937_64 rng(12);
  const std::vector<double> window = uniform(rng, 640);
  const int slots = 23;
  const int stride = 3;
  const std::vector<double> signal = uniform(rng, 64 * slots * stride);
  const std::vector<KernelLevel> levels = kernel_levels();
  vell::AnalysisHistory h = {};
  std::vector<vell::AnalysisHistory> h_level(levels.size());
  for (int n = 0; n < slots; ++n) {
    vell::Complex x[64];
    vell::analysis_slot(t, window.data(), &h, signal.data() + 64 * stride * n, stride, x,
                        KernelLevel::kBaseline);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      vell::Complex x_level[64];
      vell::analysis_slot(t, window.data(), &h_level[i], signal.data() + 64 * stride * n, stride,
                          x_level, levels[i]);
      ASSERT_EQ(std::memcmp(x, x_level, sizeof x), 0) << vell::kernel_level_name(levels[i]) << n;
    }
    double u[128] = {};
    for (int i = 0; i < 64; ++i) {
      for (int j = 0; j < 10 && j <= n; ++j) {
        const double v = signal[(64 * (n - j) + i) * stride];
        u[(j % 2) * 64 + i] += v * window[10 * i + j];
      }
    }
    cd ref[64];
    binaural_test::modulate_direct(u, ref);
    for (int k = 0; k < 64; ++k) ASSERT_LT(cabs(x[k], ref[k]), 1e-11) << n << " " << k;
  }
}

TEST(BandAnalysis, HybridSplitAndHighBandDelay) {
  std::mt19937_64 rng(13);
  const std::vector<double> g = uniform(rng, 2496);
  const int slots = 30;
  std::vector<std::vector<vell::Complex>> in(slots, std::vector<vell::Complex>(64));
  for (auto& s : in)
    for (auto& c : s) c = {uniform(rng, 1)[0], uniform(rng, 1)[0]};
  // The baseline form against the sums; every other level the processor
  // has must give the very same values.
  const std::vector<KernelLevel> levels = kernel_levels();
  vell::HybridHistory h = {};
  std::vector<vell::HybridHistory> h_level(levels.size());
  for (int n = 0; n < slots; ++n) {
    vell::Complex frame[77];
    vell::hybrid_slot(g.data(), &h, in[n].data(), frame, KernelLevel::kBaseline);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      vell::Complex frame_level[77];
      vell::hybrid_slot(g.data(), &h_level[i], in[n].data(), frame_level, levels[i]);
      ASSERT_EQ(std::memcmp(frame, frame_level, sizeof frame), 0)
          << vell::kernel_level_name(levels[i]) << n;
    }
    for (int s = 0; s < 16; ++s) {
      cd ref = 0.0;
      for (int tap = 0; tap <= 12 && tap <= n; ++tap) {
        for (int b = 0; b < 3; ++b) {
          const vell::Complex v = in[n - tap][b];
          const std::size_t re = 2 * ((13 * (2 * b) + tap) * 16 + s);
          const std::size_t im = 2 * ((13 * (2 * b + 1) + tap) * 16 + s);
          ref += v.re * cd(g[re], g[re + 1]) + v.im * cd(g[im], g[im + 1]);
        }
      }
      ASSERT_LT(cabs(frame[s], ref), 1e-12) << n << " " << s;
    }
    for (int c = 0; c < 61; ++c) {
      const vell::Complex expect = n >= 6 ? in[n - 6][3 + c] : vell::Complex{0.0, 0.0};
      ASSERT_EQ(frame[16 + c].re, expect.re);
      ASSERT_EQ(frame[16 + c].im, expect.im);
    }
  }
}

// Sixteen signals side by side give, lane for lane, the bits of the
// one-signal chain, at every level and across more slots than any ring
// holds; silent, tiny and large slots on some signals keep the lanes apart.
// Hybrid matrices: dense, and shaped like real hybrid filters (each band
// fed by one filter-bank band, some taps zero, some weights -0), where the
// bank leaves out the terms without weight.
TEST(BandAnalysis, BankEqualsOneSignalAtATime) {
  const binaural_test::Kernels k = binaural_test::random_kernels(15, 4);
  // Band s of the split takes filter-bank band 0 (s < 8), 1 (s < 12) or 2.
  auto source_of = [](int s) { return s < 8 ? 0 : s < 12 ? 1 : 2; };
  std::vector<double> shaped = k.hybrid_matrix;
  for (int b = 0; b < 3; ++b)
    for (int c = 0; c < 2; ++c)
      for (int tap = 0; tap < 13; ++tap)
        for (int s = 0; s < 16; ++s)
          for (int part = 0; part < 2; ++part) {
            double& g = shaped[2 * ((13 * (2 * b + c) + tap) * 16 + s) + part];
            if (source_of(s) != b) g = (s + tap) % 3 == 0 ? -0.0 : 0.0;
            if (s >= 8 && (tap == 2 || tap == 10)) g = 0.0;
          }
  // One weight left in an otherwise empty term keeps the whole term.
  std::vector<double> lone = shaped;
  lone[2 * ((13 * (2 * 0 + 1) + 4) * 16 + 13) + 1] = 1e-3;
  struct Case {
    const char* name;
    const std::vector<double>* hybrid;
    int terms[4];  // terms kept per quarter of the split bands
  };
  const Case cases[] = {
      {"dense", &k.hybrid_matrix, {78, 78, 78, 78}},
      {"one source per band", &shaped, {26, 26, 22, 22}},
      {"one stray weight", &lone, {26, 26, 22, 23}},
  };
  const vell::AnalysisTables t = make_tables();
  constexpr int S = vell::kBankSignals;
  const int slots = 31;
  std::mt19937_64 rng(16);
  std::vector<double> signal = uniform(rng, 64 * S * slots);
  for (int n = 0; n < slots; ++n) {
    for (int i = 0; i < 64; ++i) {
      double* v = &signal[(64 * n + i) * S];
      if (n % 5 == 2) v[3] = 0.0;
      if (n % 7 == 1) v[8] *= 1e-300;
      if (n % 4 == 3) v[13] *= 1e12;
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = std::make_unique<vell::KernelSet>();
    ASSERT_EQ(vell::install_kernel_set(set.get(), k.analysis_window.data(), c.hybrid->data(),
                                       k.entries.data(), k.weights.data(), k.count(),
                                       k.synthesis_matrix.data(), k.synthesis_window.data()),
              vell::KernelStatus::kOk);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(int{set->split_terms.count[q]}, c.terms[q]) << q;
    std::vector<vell::BandAnalysisState> one(S);
    std::vector<double> expect(static_cast<std::size_t>(slots) * 2 * 77 * S);
    for (int n = 0; n < slots; ++n) {
      for (int j = 0; j < S; ++j) {
        vell::Complex bands[64];
        vell::Complex frame[77];
        vell::band_analysis_slot(t, *set, &one[j], &signal[64 * S * n + j], S, bands, frame,
                                 KernelLevel::kBaseline);
        for (int b = 0; b < 77; ++b) {
          expect[(static_cast<std::size_t>(n) * 2 * 77 + 2 * b) * S + j] = frame[b].re;
          expect[(static_cast<std::size_t>(n) * 2 * 77 + 2 * b + 1) * S + j] = frame[b].im;
        }
      }
    }
    EXPECT_GT(binaural_test::max_abs(expect), 0.0);
    for (KernelLevel level : kernel_levels()) {
      SCOPED_TRACE(vell::kernel_level_name(level));
      auto bank = std::make_unique<vell::BandAnalysisBank>();
      std::vector<double> got(expect.size());
      for (int n = 0; n < slots; ++n) {
        vell::band_analysis_bank_slot(t, *set, bank.get(), &signal[64 * S * n],
                                      &got[static_cast<std::size_t>(n) * 2 * 77 * S], level);
      }
      ASSERT_EQ(std::memcmp(got.data(), expect.data(), sizeof(double) * got.size()), 0);
    }
  }
}

// Each row: entries as (source band, source part, target band, target part,
// weight) and the expected 64-band result for a fixed frame.
TEST(BandSynthesis, FoldSelectsPartsAndAddsSharedTargets) {
  vell::Complex frame[77];
  for (int b = 0; b < 77; ++b) frame[b] = {1.0 + b, -100.0 - b};
  struct Case {
    const char* name;
    std::vector<vell::SynthesisEntry> entries;
    int band;
    vell::Complex expect;
  };
  const std::vector<Case> cases = {
      {"real to real", {{5, 0, 7, 0, 2.0}}, 7, {12.0, 0.0}},
      {"imag to imag", {{5, 1, 7, 1, 2.0}}, 7, {0.0, -210.0}},
      {"imag to real", {{5, -3, 7, 0, 0.5}}, 7, {-52.5, 0.0}},
      {"real to imag", {{76, 0, 63, 9, 1.0}}, 63, {0.0, 77.0}},
      {"shared target adds", {{1, 0, 0, 0, 1.0}, {2, 0, 0, 0, -1.0}, {3, 1, 0, 1, 1.0}},
       0, {-1.0, -103.0}},
  };
  for (const Case& c : cases) {
    vell::Complex q[64];
    vell::synthesis_fold(c.entries.data(), c.entries.size(), frame, q);
    for (int l = 0; l < 64; ++l) {
      const vell::Complex e = l == c.band ? c.expect : vell::Complex{0.0, 0.0};
      EXPECT_EQ(q[l].re, e.re) << c.name << " band " << l;
      EXPECT_EQ(q[l].im, e.im) << c.name << " band " << l;
    }
  }
}

TEST(BandSynthesis, MatrixAndWindowMatchFullHistoryAndEndTenSlotsLater) {
  std::mt19937_64 rng(14);
  const std::vector<double> m = uniform(rng, 32768);
  const std::vector<double> f = uniform(rng, 2560);
  std::vector<vell::Complex> matrix(16384);
  std::memcpy(matrix.data(), m.data(), sizeof(double) * m.size());
  auto plan = std::make_unique<vell::SynthesisPlan>();
  vell::synthesis_plan_build(matrix.data(), f.data(), plan.get());
  const int active = 14;
  const int slots = active + 12;
  std::vector<std::vector<double>> v_hist;
  const std::vector<KernelLevel> levels = kernel_levels();
  vell::SynthesisHistory h = {};
  std::vector<vell::SynthesisHistory> h_level(levels.size());
  for (int n = 0; n < slots; ++n) {
    vell::Complex q[64] = {};
    if (n < active) {
      const std::vector<double> r = uniform(rng, 128);
      std::memcpy(q, r.data(), sizeof q);
    }
    std::vector<double> v(256, 0.0);
    for (int r = 0; r < 256; ++r)
      for (int l = 0; l < 64; ++l)
        v[r] += m[2 * (64 * r + l)] * q[l].re + m[2 * (64 * r + l) + 1] * q[l].im;
    v_hist.push_back(v);
    double out[64];
    vell::synthesis_slot(*plan, &h, q, out, KernelLevel::kBaseline);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      double out_level[64];
      vell::synthesis_slot(*plan, &h_level[i], q, out_level, levels[i]);
      ASSERT_EQ(std::memcmp(out, out_level, sizeof out), 0)
          << vell::kernel_level_name(levels[i]) << n;
    }
    for (int k = 0; k < 64; ++k) {
      double y = 0.0;
      for (int l = 0; l <= 9 && l <= n; ++l)
        for (int mm = 0; mm < 4; ++mm) y += f[40 * k + 4 * l + mm] * v_hist[n - l][4 * k + mm];
      if (n >= active + 9) {
        ASSERT_EQ(out[k], 0.0) << "slot " << n;
      } else {
        ASSERT_NEAR(out[k], y, 1e-10 * (1.0 + std::fabs(y))) << n << " " << k;
      }
    }
  }
}

// A window that weighs each age with one tap in four, as real ones do, with
// zero weights of both signs: the sums skip its zero taps only while every
// vector in view is finite. A huge band value overflows the rows m0 of one
// vector (4k + m0) and only those, so for the nine slots after it the zero
// taps of the ages whose live tap is not m0 turn the output into NaN, as the
// full sums do. Each slot must give the bits of the full sums at every level.
TEST(BandSynthesis, ZeroTapsSkippedOnlyWhileVectorsAreFinite) {
  struct Case {
    int m0;        // rows the overflow reaches
    double value;  // the band value that overflows them
  };
  const Case cases[] = {{1, 1e308}, {2, -1e308}, {3, 1e308}, {0, -1e308}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m0);
    std::mt19937_64 rng(31 + c.m0);
    std::vector<double> m = uniform(rng, 32768);
    // Band 5 weighs rows 4k + m0 only.
    for (int r = 0; r < 256; ++r) {
      m[2 * (64 * r + 5)] = r % 4 == c.m0 ? 4.0 : 0.0;
      m[2 * (64 * r + 5) + 1] = 0.0;
    }
    std::vector<double> f = uniform(rng, 2560);
    for (int k = 0; k < 64; ++k)
      for (int l = 0; l < 10; ++l)
        for (int mm = 0; mm < 4; ++mm)
          if (mm != l % 4) f[40 * k + 4 * l + mm] = (k + mm) % 2 == 0 ? 0.0 : -0.0;
    // Age 3 also weighs tap 0, for a few samples only.
    for (int k = 0; k < 64; k += 9) f[40 * k + 4 * 3 + 0] = 0.5;
    std::vector<vell::Complex> matrix(16384);
    std::memcpy(matrix.data(), m.data(), sizeof(double) * m.size());
    auto plan = std::make_unique<vell::SynthesisPlan>();
    vell::synthesis_plan_build(matrix.data(), f.data(), plan.get());

    const int hit = 14;     // slot of the overflow
    const int slots = 30;   // silence first, then noise
    const std::vector<KernelLevel> levels = kernel_levels();
    std::vector<vell::SynthesisHistory> h(levels.size());
    std::vector<std::vector<double>> v_hist;
    int nan_slots = 0;
    for (int n = 0; n < slots; ++n) {
      vell::Complex q[64] = {};
      if (n >= 3) {
        const std::vector<double> r = uniform(rng, 128);
        std::memcpy(q, r.data(), sizeof q);
        q[5].im = 0.0;
        q[5].re = n == hit ? c.value : 0.25;
      }
      std::vector<double> v(256, 0.0);
      for (int r = 0; r < 256; ++r)
        for (int l = 0; l < 64; ++l)
          v[r] += m[2 * (64 * r + l)] * q[l].re + m[2 * (64 * r + l) + 1] * q[l].im;
      v_hist.push_back(v);
      double expect[64];
      bool any_nan = false;
      for (int k = 0; k < 64; ++k) {
        double y = 0.0;
        for (int l = 0; l <= 9; ++l)
          for (int mm = 0; mm < 4; ++mm)
            y += f[40 * k + 4 * l + mm] * (l <= n ? v_hist[n - l][4 * k + mm] : 0.0);
        expect[k] = y;
        any_nan = any_nan || std::isnan(y);
      }
      const int age = n - hit;
      if (age >= 0 && age <= 9 && age % 4 != c.m0) {
        EXPECT_TRUE(any_nan) << n;  // only zero taps see the overflow
      }
      if (age > 9) {
        EXPECT_FALSE(any_nan) << n;
      }
      nan_slots += any_nan;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        double out[64];
        vell::synthesis_slot(*plan, &h[i], q, out, levels[i]);
        ASSERT_EQ(std::memcmp(out, expect, sizeof out), 0)
            << vell::kernel_level_name(levels[i]) << " slot " << n;
      }
    }
    // NaN in the slots whose age of the overflow has no live tap on it.
    const int live_ages = c.m0 < 2 ? 3 : 2;  // ages 0..9 with age % 4 == m0
    EXPECT_EQ(nan_slots, 10 - live_ages);
  }
}

// Several slots of both ears at once give exactly the slot-by-slot result,
// for runs shorter and longer than one pass over the matrix.
TEST(BandSynthesis, BlockOfSlotsEqualsSlotBySlot) {
  const binaural_test::Kernels k = binaural_test::random_kernels(23, 90);
  auto set = std::make_unique<vell::KernelSet>();
  ASSERT_EQ(vell::install_kernel_set(set.get(), k.analysis_window.data(), k.hybrid_matrix.data(),
                                     k.entries.data(), k.weights.data(), k.count(),
                                     k.synthesis_matrix.data(), k.synthesis_window.data()),
            vell::KernelStatus::kOk);
  std::mt19937_64 rng(24);
  const int runs[] = {3, 11, 1, 8};
  const int slots = 23;
  const std::vector<double> values = uniform(rng, slots * 2 * 77 * 2);
  std::vector<vell::Complex> frames(slots * 2 * 77);
  std::memcpy(frames.data(), values.data(), sizeof(double) * values.size());

  // Slot by slot at the baseline level; blocks at every level.
  vell::SynthesisHistory one[2] = {};
  std::vector<double> expect(slots * 2 * 64);
  for (int n = 0; n < slots; ++n) {
    for (int e = 0; e < 2; ++e) {
      vell::Complex q[64];
      vell::band_synthesis_slot(*set, &one[e], &frames[(2 * n + e) * 77], q,
                                &expect[(2 * n + e) * 64], KernelLevel::kBaseline);
    }
  }
  EXPECT_GT(binaural_test::max_abs(expect), 0.0);
  for (KernelLevel level : kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    vell::SynthesisHistory many[2] = {};
    std::vector<double> got(slots * 2 * 64);
    int at = 0;
    for (int run : runs) {
      vell::band_synthesis_slots(*set, many, &frames[2 * 77 * at], run, &got[2 * 64 * at], level);
      at += run;
    }
    ASSERT_EQ(at, slots);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(std::memcmp(one, many, sizeof one), 0);
  }
}

// Every way the tables can be refused, and that a refused set leaves the
// installed one untouched.
TEST(KernelSet, ChecksAndAllOrNothingCopy) {
  binaural_test::Kernels a = binaural_test::random_kernels(21, 5);
  auto* installed = new vell::KernelSet();
  ASSERT_EQ(vell::install_kernel_set(installed, a.analysis_window.data(), a.hybrid_matrix.data(),
                                     a.entries.data(), a.weights.data(), a.count(),
                                     a.synthesis_matrix.data(), a.synthesis_window.data()),
            vell::KernelStatus::kOk);
  ASSERT_EQ(installed->synthesis_list.size(), 5u);
  EXPECT_EQ(installed->synthesis_list[2].source_band, a.entries[8]);
  EXPECT_EQ(installed->synthesis_list[2].source_part, a.entries[9]);
  EXPECT_EQ(installed->synthesis_list[2].target_band, a.entries[10]);
  EXPECT_EQ(installed->synthesis_list[2].target_part, a.entries[11]);
  EXPECT_EQ(installed->synthesis_list[2].weight, a.weights[2]);
  EXPECT_EQ(installed->synthesis_matrix[16383].im, a.synthesis_matrix[32767]);
  EXPECT_EQ(installed->synthesis_window[2559], a.synthesis_window[2559]);
  EXPECT_EQ(installed->hybrid_matrix[2495], a.hybrid_matrix[2495]);
  EXPECT_EQ(installed->analysis_window[639], a.analysis_window[639]);

  binaural_test::Kernels b = binaural_test::random_kernels(22, 3);
  struct Case {
    const char* name;
    int null_table;  // -1: none
    std::uint32_t count;
    int entry_field;  // field to overwrite in entry 1, -1: none
    std::int16_t value;
  };
  const Case cases[] = {
      {"null analysis window", 0, 3, -1, 0}, {"null hybrid matrix", 1, 3, -1, 0},
      {"null entries", 2, 3, -1, 0},         {"null weights", 3, 3, -1, 0},
      {"null synthesis matrix", 4, 3, -1, 0}, {"null synthesis window", 5, 3, -1, 0},
      {"zero entries", -1, 0, -1, 0},        {"source band 77", -1, 3, 0, 77},
      {"source band -1", -1, 3, 0, -1},      {"target band 64", -1, 3, 2, 64},
      {"target band -32768", -1, 3, 2, -32768},
  };
  for (const Case& c : cases) {
    binaural_test::Kernels k = b;
    if (c.entry_field >= 0) k.entries[4 + c.entry_field] = c.value;
    const void* p[6] = {k.analysis_window.data(), k.hybrid_matrix.data(), k.entries.data(),
                        k.weights.data(), k.synthesis_matrix.data(), k.synthesis_window.data()};
    if (c.null_table >= 0) p[c.null_table] = nullptr;
    EXPECT_EQ(vell::install_kernel_set(
                  installed, static_cast<const double*>(p[0]), static_cast<const double*>(p[1]),
                  static_cast<const std::int16_t*>(p[2]), static_cast<const double*>(p[3]),
                  c.count, static_cast<const double*>(p[4]), static_cast<const double*>(p[5])),
              vell::KernelStatus::kInvalid)
        << c.name;
    EXPECT_EQ(installed->synthesis_list.size(), 5u) << c.name;
    EXPECT_EQ(installed->analysis_window[0], a.analysis_window[0]) << c.name;
    EXPECT_EQ(installed->synthesis_window[0], a.synthesis_window[0]) << c.name;
  }
  // Edges of the band ranges are accepted; a new set replaces the whole list.
  b.entries[0] = 76;
  b.entries[2] = 63;
  b.entries[4] = 0;
  b.entries[6] = 0;
  EXPECT_EQ(vell::install_kernel_set(installed, b.analysis_window.data(), b.hybrid_matrix.data(),
                                     b.entries.data(), b.weights.data(), b.count(),
                                     b.synthesis_matrix.data(), b.synthesis_window.data()),
            vell::KernelStatus::kOk);
  ASSERT_EQ(installed->synthesis_list.size(), 3u);
  EXPECT_EQ(installed->synthesis_list[0].source_band, 76);
  EXPECT_EQ(installed->synthesis_list[2].weight, b.weights[2]);
  delete installed;
}
