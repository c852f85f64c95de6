// The decoder's filter banks against their direct-sum forms, and the
// reconstruction and latency of the whole chain.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "core/renderer.h"
#include "core/tables.h"
#include "decoder_fixture.h"
#include "fft64_reference.h"
#include "kernel_levels.h"

using vell_test::Frame;
using vell_test::kN;
using vell_test::Output;
using cd = std::complex<double>;

namespace {

// Owns one renderer for the length of a test, so it is destroyed even when an ASSERT leaves the
// test body early.
struct Handle {
  vell::Renderer* r = vell::Renderer::create();
  ~Handle() { vell::Renderer::destroy(r); }
};

// Direct analysis of one slot from its 640-sample window (oldest first).
void reference_analysis(const double* x, cd* X) {
  // The modulation repeats every 128 samples apart from a sign that the window already carries, so
  // the 640 windowed samples fold into 128 sums first. The window is read from its end because x
  // runs oldest first.
  double u[128];
  for (int n = 0; n < 128; ++n) {
    u[n] = 0.0;
    for (int j = 0; j < 5; ++j) u[n] += vell::tables::kQmf5Window[639 - (n + 128 * j)] * x[n + 128 * j];
  }
  for (int k = 0; k < 64; ++k) {
    cd acc = 0.0;
    for (int n = 0; n < 128; ++n) acc += u[n] * std::polar(1.0, -M_PI * (k + 0.5) * (n + 1) / 64.0);
    X[k] = acc / 128.0;
  }
}

// Direct synthesis values of one slot.
void reference_synthesis_values(const cd* X, double* v) {
  // 128 values are enough for the ten-slot overlap: moving n on by 128 turns the phase by an odd
  // multiple of pi, which only flips the sign, and the window table holds that flip.
  for (int n = 0; n < 128; ++n) {
    cd acc = 0.0;
    for (int k = 0; k < 64; ++k) acc += X[k] * std::polar(1.0, M_PI * (k + 0.5) * n / 64.0);
    v[n] = acc.real();
  }
}


// The fixed operation order of the decoder's transform, step by step, with
// its own tables: results must match the library bit for bit, so a
// reordered or contracted kernel shows up even where direct sums cannot
// tell the difference.
struct OrderedTransform {
  vell_test::PlainFft64 plain;
  double sn[64], cs[64];
  // The tables hold half sines and half cosines. Entry 0 is written as a constant; for the rest, i
  // * M_PI is the one product that rounds, since 1/128 is a power of two. Changing this expression
  // could change the last bit of a table entry.
  OrderedTransform() {
    sn[0] = 0.0;
    cs[0] = 0.5;
    for (int i = 1; i < 64; ++i) {
      double si, ci;
      ::sincos((i * M_PI) * (1.0 / 128.0), &si, &ci);
      sn[i] = 0.5 * si;
      cs[i] = 0.5 * ci;
    }
  }
  // Written out rather than using the operator of std::complex, so that the two products and the
  // one sum per part are rounded in a fixed order, with no extra handling of infinities or NaN.
  static cd mul(cd a, cd b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
  }
  void fft(cd* y) const {
    vell::Complex c[64];
    for (int i = 0; i < 64; ++i) c[i] = {y[i].real(), y[i].imag()};
    plain(c);
    for (int i = 0; i < 64; ++i) y[i] = {c[i].re, c[i].im};
  }
  // One analysis slot from its 640-sample window, oldest first.
  void analysis(const double* x, cd* X) const {
    double u[128];
    for (int n = 0; n < 128; ++n) {
      double acc = 0.0;
      for (int j = 0; j < 5; ++j) acc += vell::tables::kAnalysisWindow[static_cast<size_t>(n + 128 * j)] * x[n + 128 * j];
      u[n] = acc;
    }
    cd y[64];
    // Packs the 128 real sums into 64 complex values and turns entry k by a quarter-band phase, so
    // one 64-point transform gives the 64 odd-spaced bands. The factor is half size, which is why
    // the scale below is 1/64 where the direct form has 1/128.
    for (int k = 0; k < 64; ++k) y[k] = mul({sn[k], cs[k]}, {u[63 - k], u[127 - k]});
    fft(y);
    // Even bands are conjugates of the low bins and odd bands come from the top bins downwards:
    // band 0 is bin 0 conjugated, band 1 is bin 63, band 2 is bin 1 conjugated, band 3 is bin 62.
    for (int p = 0; p < 32; ++p) {
      X[2 * p] = {y[p].real() / 64.0, -y[p].imag() / 64.0};
      X[2 * p + 1] = {y[63 - p].real() / 64.0, y[63 - p].imag() / 64.0};
    }
  }
  // The 128 synthesis values of one slot.
  void synthesis_values(const cd* X, double* v) const {
    cd z[64];
    // Same band-to-bin order as in analysis(), so even bands are conjugated again on the way in.
    for (int p = 0; p < 32; ++p) {
      z[p] = std::conj(X[2 * p]);
      z[63 - p] = X[2 * p + 1];
    }
    fft(z);
    for (int k = 0; k < 64; ++k) {
      // Doubling undoes the halves in the tables, leaving a plain rotation by -pi k / 128. The
      // real part is value k and the imaginary part is value 64 + k, so one transform yields all
      // 128 values.
      const cd V = mul({2.0 * cs[k], -2.0 * sn[k]}, z[k]);
      v[k] = V.real();
      v[64 + k] = V.imag();
    }
  }
};

}  // namespace

TEST(DecoderFilterBank, WindowTableProperties) {
  const double* W = vell::tables::kQmf5Window;
  EXPECT_EQ(W[320], 0.8608481287956238);
  EXPECT_EQ(W[319], 0.8606822490692139);
  EXPECT_EQ(W[321], 0.8606822490692139);
  EXPECT_EQ(W[128], 0.014120301231741905);
  EXPECT_EQ(W[512], -0.014120301231741905);
  EXPECT_EQ(W[639], 0.00019903187057934701);
  EXPECT_EQ(W[0], 0.0);
  for (int n = 0; n < 640; ++n) {
    // Every entry must survive a trip through float unchanged, that is, the double table holds
    // single-precision values.
    EXPECT_EQ(static_cast<double>(static_cast<float>(W[n])), W[n]) << n;
    EXPECT_EQ(vell::tables::kAnalysisWindow[static_cast<size_t>(n)], W[639 - n]);
    // Symmetric prototype with a sign flip every 128 entries.
    if (n > 0) {
      // Undoing the sign of the odd 128-entry segments leaves a symmetric curve. For n = 128 the
      // segment is 1, so W[128] is negated; its mirror 512 is in segment 4 and is kept, and both
      // sides give -0.01412. Entry 0 has no mirror and is left out.
      const double pn = W[n] * ((n / 128) % 2 ? -1.0 : 1.0);
      const int m = 640 - n;
      const double pm = W[m] * ((m / 128) % 2 ? -1.0 : 1.0);
      EXPECT_EQ(pn, pm) << n;
    }
  }
}

// The transform tables of a fresh handle: bit reversal, forward twiddles
// exp(-2 pi i j / 64) and the modulation halves.
TEST(DecoderFilterBank, TransformTables) {
  Handle h;
  const vell::Fft64Tables& t = h.r->fft;
  // Indices are reversed over six bits: 1 is 000001 and becomes 100000 = 32; 3 becomes 110000 =
  // 48. Reversing twice must give the index back.
  EXPECT_EQ(t.bitrev[1], 32);
  EXPECT_EQ(t.bitrev[2], 16);
  EXPECT_EQ(t.bitrev[3], 48);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(t.bitrev[t.bitrev[i]], i) << i;
  EXPECT_EQ(t.twiddle[0].re, 1.0);
  EXPECT_EQ(t.twiddle[0].im, 0.0);
  // An equality check takes -0.0 and 0.0 as the same, so the sign is tested on its own. It decides
  // the sign of zero results, which the bit-for-bit tests can see.
  EXPECT_TRUE(std::signbit(t.twiddle[0].im));
  for (int j = 0; j < 32; ++j) {
    EXPECT_NEAR(t.twiddle[j].re, std::cos(2.0 * M_PI * j / 64.0), 2e-16) << j;
    EXPECT_NEAR(t.twiddle[j].im, -std::sin(2.0 * M_PI * j / 64.0), 2e-16) << j;
  }
  // Entries 0 to 63 are the half sines and 64 to 127 the half cosines.
  EXPECT_EQ(h.r->modulation[0], 0.0);
  EXPECT_EQ(h.r->modulation[64], 0.5);
  for (int i = 0; i < 64; ++i) {
    EXPECT_NEAR(h.r->modulation[i], 0.5 * std::sin(i * M_PI / 128.0), 1e-16) << i;
    EXPECT_NEAR(h.r->modulation[64 + i], 0.5 * std::cos(i * M_PI / 128.0), 1e-16) << i;
  }
}

TEST(DecoderFilterBank, AnalysisMatchesDirectSums) {
  Handle h;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> pcm(5 * kN);
  for (float& v : pcm) v = u(rng);
  // Channel 3 has no front delay: its blocks enter the bank directly.
  std::vector<double> timeline(576, 0.0);
  // The second frame needs the last 576 samples of the first, so it checks the history carried
  // between calls. The 576 zeros ahead of the timeline stand for the silent history of a fresh
  // renderer.
  for (int frame = 0; frame < 2; ++frame) {
    h.r->frame.pcm = pcm.data();
    h.r->frame.gain_pair[0] = h.r->frame.gain_pair[1] = 1.0f;
    h.r->analysis_channel(3);
    for (int i = 0; i < kN; ++i) timeline.push_back(static_cast<double>(pcm[3 * kN + i]));
    double max_err = 0.0;
    for (int s = 0; s < 24; ++s) {
      cd X[64];
      // The window for a slot ends with the slot's own 64 samples, which start 576 entries further
      // on. For the last slot of frame 1 it covers 3008 to 3647, exactly the end of the timeline.
      reference_analysis(&timeline[static_cast<size_t>(frame * kN + 64 * s)], X);
      for (int k = 0; k < 64; ++k) {
        const vell::Complex got = h.r->state.channel_spectra[3][k][s];
        max_err = std::max(max_err, std::abs(cd(got.re, got.im) - X[k]));
      }
    }
    EXPECT_LT(max_err, 1e-14) << "frame " << frame;
    for (float& v : pcm) v = u(rng);
  }
}

TEST(DecoderFilterBank, SynthesisMatchesDirectSums) {
  Handle h;
  std::mt19937 rng(5);
  // The spread is kept this small so that the output stays below full scale; the sum checked here
  // has no clipping in it, and the ASSERT on the expected value below enforces that.
  std::normal_distribution<double> g(0.0, 0.0002);
  std::vector<float> out(16 * kN);
  std::vector<std::vector<double>> values;  // v of every slot so far
  for (int frame = 0; frame < 2; ++frame) {
    // Spectra are written straight into the object, so neither the analysis nor the upmix takes
    // part in this test.
    for (int k = 0; k < 64; ++k)
      for (int s = 0; s < 24; ++s) h.r->state.objects[4].spectra[k][s] = {g(rng), g(rng)};
    for (int s = 0; s < 24; ++s) {
      cd X[64];
      for (int k = 0; k < 64; ++k) X[k] = {h.r->state.objects[4].spectra[k][s].re, h.r->state.objects[4].spectra[k][s].im};
      std::vector<double> v(128);
      reference_synthesis_values(X, v.data());
      values.push_back(v);
    }
    h.r->synthesis_object(4, 1.0, 1.0f, out.data());
    double max_err = 0.0;
    for (int s = 0; s < 24; ++s) {
      const int slot = frame * 24 + s;
      for (int n = 0; n < 64; ++n) {
        double r = 0.0;
        // Ten slots overlap in an output sample. Slot - j uses window entries 64j onwards and
        // alternates between the lower and upper half of its 128 values: j = 1 reads v[64 + n] of
        // the slot before. Slots before the first count as silence.
        for (int j = 0; j <= 9 && slot - j >= 0; ++j)
          r += vell::tables::kQmf5Window[64 * j + n] * values[static_cast<size_t>(slot - j)][static_cast<size_t>(n + 64 * (j % 2))];
        // The factor 16 cancels an input gain of 1/16, the default phase_new of the fixture.
        // Object 4 is read back from plane 5.
        const double expect = 16.0 * 2.0 * r;
        ASSERT_LT(std::fabs(expect), 1.0);
        max_err = std::max(max_err, std::fabs(out[static_cast<size_t>(5 * kN + 64 * s + n)] - expect));
      }
    }
    // Output is single precision.
    EXPECT_LT(max_err, 2e-7) << "frame " << frame;
  }
}

// Run at each kernel level this processor has.
void check_operation_order(vell::KernelLevel level) {
  const OrderedTransform ref;
  Handle h;
  // Set before the first frame, so that the analysis and the synthesis both run in the chosen
  // form.
  h.r->level = level;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<double> g(0.0, 0.01);
  std::vector<float> pcm(5 * kN);
  std::vector<double> timeline(576, 0.0);
  std::vector<float> out(16 * kN);
  double acc[9][64] = {};  // pending partial sums of the synthesis
  // Input history and partial sums cross two frame boundaries in three frames, so a wrong carry
  // shows up in the later ones.
  for (int frame = 0; frame < 3; ++frame) {
    for (float& v : pcm) v = u(rng);
    h.r->frame.pcm = pcm.data();
    h.r->frame.gain_pair[0] = h.r->frame.gain_pair[1] = 1.0f;
    h.r->analysis_channel(4);
    for (int i = 0; i < kN; ++i) timeline.push_back(static_cast<double>(pcm[4 * kN + i]));
    for (int s = 0; s < 24; ++s) {
      cd X[64];
      ref.analysis(&timeline[static_cast<size_t>(frame * kN + 64 * s)], X);
      for (int k = 0; k < 64; ++k) {
        // Exact comparison with no tolerance. A direct-sum reference could not be used this way,
        // as it rounds differently.
        ASSERT_EQ(h.r->state.channel_spectra[4][k][s].re, X[k].real()) << "slot " << s << " band " << k;
        ASSERT_EQ(h.r->state.channel_spectra[4][k][s].im, X[k].imag()) << "slot " << s << " band " << k;
      }
    }

    for (int k = 0; k < 64; ++k)
      for (int s = 0; s < 24; ++s) h.r->state.objects[7].spectra[k][s] = {g(rng), g(rng)};
    h.r->synthesis_object(7, 0.8, 0.9f, out.data());
    const double* W = vell::tables::kQmf5Window;
    for (int s = 0; s < 24; ++s) {
      cd X[64];
      for (int k = 0; k < 64; ++k) X[k] = {h.r->state.objects[7].spectra[k][s].re, h.r->state.objects[7].spectra[k][s].im};
      double v[128];
      ref.synthesis_values(X, v);
      for (int n = 0; n < 64; ++n) {
        // The product and the pending sum are added before doubling, as the order of rounding
        // counts. Rows then move down one slot: row j takes row j + 1 before that row is
        // overwritten, so j has to ascend, and the last row restarts from the tenth window segment
        // alone.
        const double r = 2.0 * (W[n] * v[n] + acc[0][n]);
        for (int j = 0; j < 8; ++j) acc[j][n] = W[64 * (j + 1) + n] * v[n + 64 * ((j + 1) % 2)] + acc[j + 1][n];
        acc[8][n] = W[576 + n] * v[n + 64];
        const double y = 16.0 * r;
        // Clamping comes before the clip gain, which is applied in double; the result is rounded
        // to float and scaled in float. For y = 2 this gives 0.8, then about 0.72 after the output
        // scale. Merging the two gains would round differently.
        const double clipped = y < -1.0 ? -0.8 : (y > 1.0 ? 0.8 : y * 0.8);
        const float f = static_cast<float>(clipped);
        const float expect = f * 0.9f;
        ASSERT_EQ(out[static_cast<size_t>(8 * kN + 64 * s + n)], expect) << "slot " << s << " n " << n;
      }
    }
    // The partial sums are compared as doubles too, since differences in their last bits can
    // vanish in the float output.
    for (int j = 0; j < 9; ++j)
      for (int n = 0; n < 64; ++n) ASSERT_EQ(h.r->state.objects[7].synthesis_acc[j][n], acc[j][n]) << j << " " << n;
  }
}

TEST(DecoderFilterBank, TransformsKeepTheirOperationOrder) {
  for (vell::KernelLevel level : vell_test::kernel_levels()) {
    SCOPED_TRACE(vell::kernel_level_name(level));
    check_operation_order(level);
  }
}

// An impulse at any position of a slot comes back 577 samples after it
// enters the bank: 640 + 577 = 1217 from the core input.
TEST(DecoderFilterBank, NearPerfectReconstruction) {
  double worst_main = 0.0, worst_other = 0.0;
  // The bank works in steps of 64 samples, so its response depends on where in a slot the impulse
  // falls. All 64 positions are tried, each on a fresh renderer.
  for (int pos = 0; pos < 64; ++pos) {
    vell_renderer* h = vell_renderer_create();
    Frame f;
    f.route(0, 0);
    Output out;
    std::vector<float> y;
    for (int frame = 0; frame < 4; ++frame) {
      std::fill(f.pcm.begin(), f.pcm.end(), 0.0f);
      // Frames 0 and 1 are silent, giving the object gains time to finish ramping up from their
      // initial value before the impulse arrives.
      if (frame == 2) f.pcm[static_cast<size_t>(640 + pos)] = 1.0f;
      ASSERT_EQ(f.run(h, out.data()), 0);
      y.insert(y.end(), out.v.begin() + kN, out.v.begin() + 2 * kN);
    }
    // For pos = 0 this is 3072 + 640 + 1217 = 4929, sample 321 of frame 3, which is why four
    // frames are run.
    const int at = 2 * kN + 640 + pos + 1217;
    for (int i = 0; i < static_cast<int>(y.size()); ++i) {
      if (i == at) {
        worst_main = std::max(worst_main, std::fabs(static_cast<double>(y[static_cast<size_t>(i)]) - 1.0));
      } else {
        worst_other = std::max(worst_other, std::fabs(static_cast<double>(y[static_cast<size_t>(i)])));
      }
    }
    vell_renderer_destroy(h);
  }
  EXPECT_LT(worst_main, 3e-7);
  EXPECT_LT(worst_other, 2.5e-4);
}

// Unity routing from the third frame on, for noise, on every object plane:
// object o takes front channel o % 3.
TEST(DecoderFilterBank, UnityRoutingFromThirdFrame) {
  vell_renderer* h = vell_renderer_create();
  Frame f;
  for (int o = 0; o < 15; ++o) f.route(o, o % 3);
  Output out;
  std::vector<float> in[3], y[15];
  for (int frame = 0; frame < 6; ++frame) {
    f.noise(40 + static_cast<unsigned>(frame), 0.25f);
    ASSERT_EQ(f.run(h, out.data()), 0);
    for (int c = 0; c < 3; ++c)
      in[c].insert(in[c].end(), f.pcm.begin() + c * kN, f.pcm.begin() + (c + 1) * kN);
    for (int o = 0; o < 15; ++o)
      y[o].insert(y[o].end(), out.v.begin() + (o + 1) * kN, out.v.begin() + (o + 2) * kN);
  }
  for (int o = 0; o < 15; ++o) {
    const std::vector<float>& x = in[o % 3];
    double err = 0.0;
    // Object gains ramp up during frame 0, and the overlap of the synthesis carries those slots
    // into frame 1, so the comparison starts at frame 2.
    for (int i = 2 * kN; i < 6 * kN; ++i)
      err = std::max(err, static_cast<double>(std::fabs(y[o][static_cast<size_t>(i)] - x[static_cast<size_t>(i - 1217)])));
    EXPECT_LT(err, 2e-3) << "object " << o;
  }
  vell_renderer_destroy(h);
}

// The surround channels reach the objects with the same 1217-sample latency,
// shifted by -90 degrees: cos in, sin out. DC filter off so band 0 is only
// rotated too.
TEST(DecoderFilterBank, SurroundChannelsAlignedAndRotated) {
  // Frequencies in units of one band: 0.7 lies inside band 0, 10.5 in the middle of band 10, the
  // others off centre. An even and an odd band each have a different path through the transform.
  for (double band : {0.7, 10.5, 33.3, 60.2}) {
    SCOPED_TRACE(band);
    vell_renderer* h = vell_renderer_create();
    vell_renderer_set_dc_filter(h, 0);
    Frame f;
    f.route(0, 3);
    f.route(1, 4);
    const double w = M_PI * band / 64.0;
    Output out;
    double err[2] = {0.0, 0.0};
    for (int frame = 0; frame < 5; ++frame) {
      for (int i = 0; i < kN; ++i) {
        // The phase runs on over frame boundaries; restarting it per frame would add jumps that
        // the single sine expected below does not have.
        const float v = 0.5f * static_cast<float>(std::cos(w * (frame * kN + i)));
        f.pcm[static_cast<size_t>(3 * kN + i)] = v;
        f.pcm[static_cast<size_t>(4 * kN + i)] = v;
      }
      ASSERT_EQ(f.run(h, out.data()), 0);
      if (frame < 2) continue;
      for (int i = 0; i < kN; ++i) {
        const double expect = 0.5 * std::sin(w * (frame * kN + i - 1217));
        for (int q = 0; q < 2; ++q)
          err[q] = std::max(err[q], std::fabs(static_cast<double>(out.at(1 + q, i)) - expect));
      }
    }
    EXPECT_LT(err[0], 1e-3);
    EXPECT_LT(err[1], 1e-3);
    vell_renderer_destroy(h);
  }
}

TEST(DecoderFilterBank, InputGainRamp) {
  // The slot spectrum of a single sample scales with its gained value.
  auto check = [](int n, float g_prev, float g_new, float sample, double gained) {
    SCOPED_TRACE(n);
    Handle h;
    std::vector<float> pcm(5 * kN, 0.0f);
    pcm[static_cast<size_t>(3 * kN + n)] = sample;
    h.r->frame.pcm = pcm.data();
    h.r->frame.gain_pair[0] = g_prev;
    h.r->frame.gain_pair[1] = g_new;
    h.r->analysis_channel(3);
    std::vector<double> x(640, 0.0);
    x[static_cast<size_t>(576 + n % 64)] = gained;
    cd X[64];
    reference_analysis(x.data(), X);
    const int s = n / 64;
    for (int k = 0; k < 64; ++k) {
      const vell::Complex got = h.r->state.channel_spectra[3][k][s];
      ASSERT_NEAR(got.re, X[k].real(), 1e-15) << "band " << k;
      ASSERT_NEAR(got.im, X[k].imag(), 1e-15) << "band " << k;
    }
  };
  struct Case {
    int n;
    float g_prev, g_new;
    double gain;
  };
  // The gain moves from the old to the new value over 256 samples: n = 128 gives 0.0625 + 0.5 *
  // 0.0625 = 0.09375, n = 255 is the last sample on the ramp, and from 256 on the new gain holds.
  // Equal gains give no ramp.
  const Case cases[] = {
      {0, 0.0625f, 0.125f, 0.0625},
      {128, 0.0625f, 0.125f, 0.09375},
      {255, 0.0625f, 0.125f, 0.0625 + 255.0 / 256.0 * 0.0625},
      {256, 0.0625f, 0.125f, 0.125},
      {1000, 0.0625f, 0.125f, 0.125},
      {3, 0.5f, 0.5f, 0.5},
  };
  for (const Case& c : cases) check(c.n, c.g_prev, c.g_new, 1.0f, c.gain);

  // Ramp step, gain and gained sample are all rounded to float.
  const float g_prev = 0.1f, g_new = 0.3f, sample = 1.0f / 3.0f;
  const float step = (g_new - g_prev) * 0.00390625f;
  const float g = 77.0f * step + g_prev;
  const float gained = g * sample;
  const double in_double = (static_cast<double>(g_prev) +
                            77.0 * (static_cast<double>(g_new) - g_prev) / 256.0) *
                           static_cast<double>(sample);
  // Makes sure the float and double results differ by far more than the 1e-15 tolerance in
  // check(); otherwise the last call could not tell which of the two roundings is in use.
  ASSERT_GT(std::fabs(static_cast<double>(gained) - in_double), 1e-9);
  check(77, g_prev, g_new, sample, static_cast<double>(gained));
}

// Both channels get an impulse at sample 0. Channel 0 must stay exactly zero for ten slots, 640
// samples, while channel 3 responds in slot 0.
TEST(DecoderFilterBank, FrontDelayOfTenSlots) {
  Handle h;
  std::vector<float> pcm(5 * kN, 0.0f);
  pcm[0] = 1.0f;          // channel 0
  pcm[3 * kN] = 1.0f;     // channel 3
  h.r->frame.pcm = pcm.data();
  h.r->analysis_channel(0);
  h.r->analysis_channel(3);
  auto slot_energy = [&](int c, int s) {
    double e = 0.0;
    for (int k = 0; k < 64; ++k) e += std::hypot(h.r->state.channel_spectra[c][k][s].re, h.r->state.channel_spectra[c][k][s].im);
    return e;
  };
  for (int s = 0; s < 10; ++s) EXPECT_EQ(slot_energy(0, s), 0.0) << s;
  EXPECT_GT(slot_energy(0, 10), 0.0);
  EXPECT_GT(slot_energy(3, 0), 0.0);
}
