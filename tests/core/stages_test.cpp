// Upmix gain rules, surround post-processing, LFE path, output stage and
// mask changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/renderer.h"
#include "core/tables.h"
#include "decoder_fixture.h"

using vell_test::Frame;
using vell_test::kN;
using vell_test::Output;

namespace {

struct Handle {
  vell::Renderer* r = vell::Renderer::create();
  ~Handle() { vell::Renderer::destroy(r); }
};

// Runs the upmix of object 0 on channel spectra that are 1 in every band
// and slot of channel `c`, so the object spectrum shows the gain per slot.
struct UpmixProbe {
  Handle h;
  Frame f;
  int c = 0;
  UpmixProbe() {
    f.mask = 1;
    for (int b = 0; b < 64; ++b)
      for (int s = 0; s < 24; ++s) h.r->state.channel_spectra[c][b][s] = {1.0, 0.0};
  }
  void run() {
    h.r->frame.parameter_bands = f.bands;
    h.r->frame.n_dpoints = f.dpoints;
    h.r->frame.slope_idx = f.slope;
    h.r->frame.dpoint_offsets = f.offsets;
    h.r->frame.matrix = f.matrix.data();
    h.r->upmix_object(0);
  }
  double gain(int band, int slot) const { return h.r->state.objects[0].spectra[band][slot].re; }
};

}  // namespace

TEST(DecoderUpmix, GainRules) {
  struct Case {
    const char* name;
    int dpoints, slope, o0, o1;
    double p, m0, m1;
    double (*expect)(int k);
  };
  const Case cases[] = {
      {"smooth one point from 0", 1, 0, 0, 0, 0.0, 1.0, 0.0,
       [](int k) { return (k + 1) / 24.0; }},
      {"smooth two points", 2, 0, 0, 0, 0.25, 0.5, -1.0,
       [](int k) {
         if (k < 12) {
           const double t = (k + 1) / 12.0;
           return t * 0.5 + (1 - t) * 0.25;
         }
         const double t = (k - 11) / 12.0;
         return t * -1.0 + (1 - t) * 0.5;
       }},
      {"steep o0 5", 1, 1, 5, 0, 0.3, 0.9, 0.0, [](int k) { return k >= 5 ? 0.9 : 0.3; }},
      {"steep o0 24 never", 1, 1, 24, 0, 0.3, 0.9, 0.0, [](int) { return 0.3; }},
      {"steep o0 255 never", 1, 1, 255, 0, 0.3, 0.9, 0.0, [](int) { return 0.3; }},
      {"steep two points, o1 before o0", 2, 1, 10, 4, 0.3, 0.9, -0.7,
       [](int k) { return k >= 4 ? -0.7 : 0.3; }},
      {"steep two points in order", 2, 1, 4, 10, 0.3, 0.9, -0.7,
       [](int k) { return k >= 10 ? -0.7 : (k >= 4 ? 0.9 : 0.3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpmixProbe u;
    u.f.dpoints[0] = static_cast<uint8_t>(c.dpoints);
    u.f.slope[0] = static_cast<uint8_t>(c.slope);
    u.f.offsets[0] = static_cast<uint8_t>(c.o0);
    u.f.offsets[1] = static_cast<uint8_t>(c.o1);
    u.f.m(0, 0, 0, 0) = c.m0;
    u.f.m(0, 1, 0, 0) = c.m1;
    for (int b = 0; b < 64; ++b) u.h.r->state.objects[0].previous_gains[0][b] = c.p;
    u.run();
    for (int b : {0, 17, 63})
      for (int k = 0; k < 24; ++k) ASSERT_DOUBLE_EQ(u.gain(b, k), c.expect(k)) << "slot " << k;
    EXPECT_DOUBLE_EQ(u.h.r->state.objects[0].previous_gains[0][5], c.expect(23));
  }
}

TEST(DecoderUpmix, SmoothEndpointsAreExact) {
  UpmixProbe u;
  u.f.dpoints[0] = 2;
  u.f.m(0, 0, 0, 0) = 0.37;
  u.f.m(0, 1, 0, 0) = -0.81;
  u.run();
  EXPECT_EQ(u.gain(3, 11), 0.37);
  EXPECT_EQ(u.gain(3, 23), -0.81);
  EXPECT_EQ(u.h.r->state.objects[0].previous_gains[0][3], -0.81);
  // A frame whose target equals the previous gain holds it (to rounding).
  u.f.dpoints[0] = 1;
  u.f.m(0, 0, 0, 0) = -0.81;
  u.run();
  for (int k = 0; k < 24; ++k) EXPECT_DOUBLE_EQ(u.gain(3, k), -0.81);
  // Unity from unity is exact in every slot.
  u.f.m(0, 0, 0, 0) = 1.0;
  for (int b = 0; b < 64; ++b) u.h.r->state.objects[0].previous_gains[0][b] = 1.0;
  u.run();
  for (int k = 0; k < 24; ++k) EXPECT_EQ(u.gain(3, k), 1.0);
}

TEST(DecoderUpmix, ParameterBandMaps) {
  // Every band takes the value of its parameter band.
  for (int count : {1, 3, 5, 7, 9, 12, 15, 23}) {
    UpmixProbe u;
    u.f.bands[0] = static_cast<uint8_t>(count);
    u.f.slope[0] = 1;  // steep at slot 0: gain = m0 at once
    for (int pb = 0; pb < 23; ++pb) u.f.m(0, 0, 0, pb) = pb + 1;
    u.run();
    const uint8_t* map = vell::parameter_band_map(count);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0], 0);
    EXPECT_EQ(map[63], count - 1);
    for (int b = 0; b < 64; ++b) {
      if (b > 0) {
        EXPECT_LE(map[b - 1], map[b]);
      }
      EXPECT_EQ(u.gain(b, 0), map[b] + 1.0) << "count " << count << " band " << b;
    }
  }
  EXPECT_EQ(vell::parameter_band_map(23)[48], 22);
  EXPECT_EQ(vell::parameter_band_map(23)[47], 21);
  EXPECT_EQ(vell::parameter_band_map(5)[35], 4);
  EXPECT_EQ(vell::parameter_band_map(5)[34], 3);
  for (int bad : {0, 2, 4, 24, -1, 255}) EXPECT_EQ(vell::parameter_band_map(bad), nullptr);
}

TEST(DecoderSurround, DelayRotationAndDcFilter) {
  // Frame 0 carries one value per band at slots 5 and 18 of the surround
  // channels; the one at 18 crosses into slot 4 of frame 1. A marker on
  // channel 2 must not change.
  struct Marker {
    int slot;
    vell::Complex (*value)(int q, int b);
  };
  const Marker markers[] = {
      {5, [](int q, int b) { return vell::Complex{1.0 + b, 0.5 * q}; }},
      {18, [](int q, int b) { return vell::Complex{-0.25 * b, 2.0 - q}; }},
  };
  for (bool dc : {false, true}) {
    SCOPED_TRACE(dc ? "dc on" : "dc off");
    Handle h;
    h.r->dc_filter = dc;
    for (int frame = 0; frame < 2; ++frame) {
      for (int c = 0; c < 5; ++c)
        for (int b = 0; b < 64; ++b)
          for (int s = 0; s < 24; ++s) h.r->state.channel_spectra[c][b][s] = {0.0, 0.0};
      if (frame == 0) {
        for (const Marker& m : markers)
          for (int q = 3; q < 5; ++q)
            for (int b = 0; b < 64; ++b) h.r->state.channel_spectra[q][b][m.slot] = m.value(q, b);
        h.r->state.channel_spectra[2][0][5] = {9.0, 9.0};
      }
      h.r->surround_post();
      EXPECT_EQ(h.r->state.channel_spectra[2][0][5].re, frame == 0 ? 9.0 : 0.0);
      for (int q = 3; q < 5; ++q) {
        for (int b = 0; b < 64; ++b) {
          for (int s = 0; s < 24; ++s) {
            const int t = frame * 24 + s;  // continuous slot index
            const vell::Complex y = h.r->state.channel_spectra[q][b][s];
            vell::Complex expect{0.0, 0.0};
            for (const Marker& m : markers) {
              const vell::Complex x = m.value(q, b);
              if (b == 0 && dc) {
                const int k = 20 - (t - m.slot);  // tap that falls on the marker
                if (k >= 0 && k <= 20) {
                  const vell::Complex hk = vell::tables::kDcFilterTaps[k];
                  expect.re += 2 * (hk.re * x.re - hk.im * x.im);
                  expect.im += 2 * (hk.re * x.im + hk.im * x.re);
                }
              } else if (t == m.slot + 10) {
                expect = {x.im, -x.re};  // -i * x
              }
            }
            ASSERT_NEAR(y.re, expect.re, 1e-15) << "q " << q << " b " << b << " t " << t;
            ASSERT_NEAR(y.im, expect.im, 1e-15) << "q " << q << " b " << b << " t " << t;
          }
        }
      }
    }
  }
}

TEST(DecoderSurround, FilterSwitchedOnUsesTrueHistory) {
  // The band-0 history advances while the filter is off, so switching it on
  // filters the real past values at once.
  Handle a, b;
  a.r->dc_filter = false;
  for (Handle* h : {&a, &b}) {
    for (int s = 0; s < 24; ++s) h->r->state.channel_spectra[3][0][s] = {std::sin(s * 0.7), std::cos(s * 0.3)};
    h->r->surround_post();
    for (int s = 0; s < 24; ++s) h->r->state.channel_spectra[3][0][s] = {0.1 * s, -0.2};
  }
  a.r->dc_filter = true;
  a.r->surround_post();
  b.r->surround_post();
  for (int s = 0; s < 24; ++s) {
    EXPECT_EQ(a.r->state.channel_spectra[3][0][s].re, b.r->state.channel_spectra[3][0][s].re);
    EXPECT_EQ(a.r->state.channel_spectra[3][0][s].im, b.r->state.channel_spectra[3][0][s].im);
  }
}

TEST(DecoderLfe, DelayLineAndClamp) {
  vell_renderer* h = vell_renderer_create();
  Frame f;
  Output out;
  f.lfe[0] = 0.5f;
  f.lfe[400] = -0.25f;
  f.lfe[1500] = 3.0f;   // clamps to +scale
  f.lfe[100] = -2.0f;   // clamps to -scale
  f.output_scale = 2.0f;
  ASSERT_EQ(f.run(h, out.data()), 0);
  EXPECT_EQ(out.at(0, 1217), 1.0f);
  EXPECT_EQ(out.at(0, 1217 + 100), -2.0f);
  for (int i = 0; i < 1217; ++i) ASSERT_EQ(out.at(0, i), 0.0f);
  // A null LFE leaves plane 0 silent and keeps the line.
  f.with_lfe = false;
  for (float& v : out.v) v = 5.0f;
  ASSERT_EQ(f.run(h, out.data()), 0);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(out.at(0, i), 0.0f);
  f.with_lfe = true;
  std::fill(f.lfe.begin(), f.lfe.end(), 0.0f);
  ASSERT_EQ(f.run(h, out.data()), 0);
  EXPECT_EQ(out.at(0, 81), -0.5f);
  EXPECT_EQ(out.at(0, 1500 - 319), 2.0f);
  int nonzero = 0;
  for (int i = 0; i < kN; ++i) nonzero += out.at(0, i) != 0.0f;
  EXPECT_EQ(nonzero, 2);
  vell_renderer_destroy(h);
}

TEST(DecoderLfe, ClampEdgesOnTheFreshAndDelayedPaths) {
  // Values at and just past the limits, signed zero, infinities and a NaN,
  // at the start, in the middle and in the last samples of both paths
  // (the samples sent straight out, and those that come out of the delay
  // line a frame later), for a positive and a negative scale. Each output
  // must follow the rule on its own: below -1 gives -scale, above 1 gives
  // scale, anything else input * scale in float.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {1.0f,  std::nextafter(1.0f, 2.0f), -1.0f, std::nextafter(-1.0f, -2.0f),
                          0.99999994f, -0.0f, inf, -inf, 1e30f, -1e-40f, nan, 0.3f};
  constexpr int kValues = sizeof values / sizeof values[0];
  constexpr int kDelay = 1217;
  constexpr int kFresh = kN - kDelay;  // 319 samples go straight out
  // Output positions; fresh ones are also input positions, delayed output
  // j comes from input kFresh + j of the frame before.
  const int fresh[] = {0, 1, 2, 3, 4, 150, kFresh - 4, kFresh - 3, kFresh - 2, kFresh - 1};
  const int delayed[] = {0, 1, 2, 3, 4, 600, kDelay - 4, kDelay - 3, kDelay - 2, kDelay - 1};
  const auto expect = [](float v, float scale) {
    if (v < -1.0f) return -scale;
    if (v > 1.0f) return scale;
    return v * scale;
  };
  const auto same = [](float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  for (float scale : {2.0f, -0.5f}) {
    for (int shift = 0; shift < kValues; ++shift) {
      vell_renderer* h = vell_renderer_create();
      Frame f;
      f.output_scale = scale;
      std::fill(f.lfe.begin(), f.lfe.end(), 0.0f);
      int n = shift;
      for (int i : fresh) f.lfe[static_cast<size_t>(i)] = values[n++ % kValues];
      for (int j : delayed) f.lfe[static_cast<size_t>(kFresh + j)] = values[n++ % kValues];
      Output first;
      ASSERT_EQ(f.run(h, first.data()), 0);
      const Frame sent = f;
      std::fill(f.lfe.begin(), f.lfe.end(), 0.0f);
      Output second;
      ASSERT_EQ(f.run(h, second.data()), 0);
      for (int i : fresh) {
        const float v = sent.lfe[static_cast<size_t>(i)];
        EXPECT_TRUE(same(first.at(0, kDelay + i), expect(v, scale)))
            << "fresh " << i << " input " << v << " scale " << scale << " got "
            << first.at(0, kDelay + i);
      }
      for (int j : delayed) {
        const float v = sent.lfe[static_cast<size_t>(kFresh + j)];
        EXPECT_TRUE(same(second.at(0, j), expect(v, scale)))
            << "delayed " << j << " input " << v << " scale " << scale << " got "
            << second.at(0, j);
      }
      vell_renderer_destroy(h);
    }
  }
}

TEST(DecoderOutput, ClippingAndScales) {
  struct Case {
    double clipgain;
    float scale;
    float input;  // constant on channel 0, unity routing
    float expect;
  };
  const Case cases[] = {
      {1.0, 1.0f, 0.5f, 0.5f},      // inside the range
      {0.5, 1.0f, 0.5f, 0.25f},     // clipgain scales...
      {0.5, 1.0f, 4.0f, 0.5f},      // ...and is the clip level
      {1.0, 0.75f, -4.0f, -0.75f},  // negative clip times the scale
      {1.0, 0.0f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    vell_renderer* h = vell_renderer_create();
    Frame f;
    f.route(0, 0);
    f.clipgain = c.clipgain;
    f.output_scale = c.scale;
    std::fill(f.pcm.begin(), f.pcm.begin() + kN, c.input);
    std::fill(f.lfe.begin(), f.lfe.end(), c.input);
    Output out;
    for (int frame = 0; frame < 4; ++frame) ASSERT_EQ(f.run(h, out.data()), 0);
    // The LFE takes the scale and the +-1 clamp, never clipgain.
    const float lfe_expect = std::clamp(c.input, -1.0f, 1.0f) * c.scale;
    for (int i = 0; i < kN; ++i) ASSERT_EQ(out.at(0, i), lfe_expect) << i;
    for (int i = 0; i < kN; i += 97)
      EXPECT_NEAR(out.at(1, i), c.expect, 2e-4) << c.clipgain << " " << c.scale << " " << c.input;
    if (std::fabs(c.input) > 1.0f) {
      for (int i = 0; i < kN; ++i) ASSERT_EQ(out.at(1, i), c.expect);
    }
    for (int p = 2; p < 16; ++p) ASSERT_EQ(out.at(p, 100), 0.0f);
    vell_renderer_destroy(h);
  }
}

TEST(DecoderOutput, SilentFramesReleaseTailThenZero) {
  Handle h;
  std::vector<float> out(16 * kN, 0.0f);
  for (int b = 0; b < 64; ++b)
    for (int s = 0; s < 24; ++s) h.r->state.objects[0].spectra[b][s] = {1e-3 * ((b + s) % 7), 1e-3};
  h.r->synthesis_object(0, 1.0, 1.0f, out.data());
  std::memset(h.r->state.objects[0].spectra, 0, sizeof h.r->state.objects[0].spectra);
  h.r->synthesis_object(0, 1.0, 1.0f, out.data());
  double tail = 0.0, rest = 0.0;
  for (int i = 0; i < kN; ++i) (i < 9 * 64 ? tail : rest) += std::fabs(out[static_cast<size_t>(kN + i)]);
  EXPECT_GT(tail, 0.0);
  EXPECT_EQ(rest, 0.0);
  h.r->synthesis_object(0, 1.0, 1.0f, out.data());
  for (int i = 0; i < kN; ++i) ASSERT_EQ(out[static_cast<size_t>(kN + i)], 0.0f);
}

TEST(DecoderObjects, MaskZeroStillAdvancesHistory) {
  // Frames decoded without objects still feed the filter-bank histories.
  vell_renderer* a = vell_renderer_create();
  vell_renderer* b = vell_renderer_create();
  Frame f;
  Output oa, ob;
  f.noise(1, 0.5f);
  f.mask = 0;
  ASSERT_EQ(f.run(a, oa.data()), 0);
  for (int p = 1; p < 16; ++p)
    for (int i = 0; i < kN; ++i) ASSERT_EQ(oa.at(p, i), 0.0f);
  Frame g = f;
  std::fill(g.pcm.begin(), g.pcm.end(), 0.0f);
  g.route(0, 0);
  ASSERT_EQ(g.run(a, oa.data()), 0);
  ASSERT_EQ(g.run(b, ob.data()), 0);
  double ea = 0.0, eb = 0.0;
  for (int i = 0; i < kN; ++i) {
    ea += std::fabs(oa.at(1, i));
    eb += std::fabs(ob.at(1, i));
  }
  EXPECT_GT(ea, 0.0);
  EXPECT_EQ(eb, 0.0);
  vell_renderer_destroy(a);
  vell_renderer_destroy(b);
}

TEST(DecoderObjects, LeavingAndReenteringTheMask) {
  Handle h;
  Frame f;
  f.route(0, 0, 0.8);
  f.route(1, 1, 0.6);
  std::vector<float> out(16 * kN);
  auto run = [&](uint32_t mask) {
    f.mask = mask;
    return h.r->process(f.pcm.data(), nullptr, f.mask, f.bands, f.dpoints, f.slope, f.offsets,
                        f.matrix.data(), f.clipgain, f.phase_new, f.output_scale, out.data());
  };
  f.noise(9, 0.5f);
  ASSERT_EQ(run(3), 0);
  double gains[5][64], acc[9][64];
  std::memcpy(gains, h.r->state.objects[1].previous_gains, sizeof gains);
  std::memcpy(acc, h.r->state.objects[1].synthesis_acc, sizeof acc);
  f.m(1, 0, 1, 0) = 0.1;  // would move the gains if object 1 were decoded
  ASSERT_EQ(run(1), 0);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(out[static_cast<size_t>(2 * kN + i)], 0.0f);
  EXPECT_EQ(std::memcmp(gains, h.r->state.objects[1].previous_gains, sizeof gains), 0);
  EXPECT_EQ(std::memcmp(acc, h.r->state.objects[1].synthesis_acc, sizeof acc), 0);
  // Back in the mask: the smooth ramp starts from the stored 0.6.
  ASSERT_EQ(run(3), 0);
  for (int s : {0, 11, 23}) {
    const double t = (s + 1) / 24.0;
    const double g = t * 0.1 + (1.0 - t) * 0.6;
    for (int b : {0, 40}) {
      const vell::Complex x = h.r->state.channel_spectra[1][b][s];
      const vell::Complex y = h.r->state.objects[1].spectra[b][s];
      EXPECT_DOUBLE_EQ(y.re, g * x.re) << "slot " << s << " band " << b;
      EXPECT_DOUBLE_EQ(y.im, g * x.im) << "slot " << s << " band " << b;
    }
  }
  EXPECT_DOUBLE_EQ(h.r->state.objects[1].previous_gains[1][0], 0.1);
  EXPECT_EQ(h.r->state.objects[0].previous_gains[0][0], 0.8);
}

TEST(DecoderReset, ResetEqualsFresh) {
  vell_renderer* a = vell_renderer_create();
  vell_renderer* b = vell_renderer_create();
  Frame f;
  f.route(0, 0);
  f.route(4, 4);
  Output oa, ob;
  f.noise(2, 0.5f);
  f.phase_new = 0.2f;
  f.run(a, oa.data());
  vell_renderer_reset(a);
  for (int frame = 0; frame < 3; ++frame) {
    f.noise(20 + static_cast<unsigned>(frame), 0.5f);
    f.phase_new = 0.0625f;
    f.run(a, oa.data());
    f.run(b, ob.data());
    ASSERT_EQ(oa.v, ob.v) << frame;
  }
  vell_renderer_destroy(a);
  vell_renderer_destroy(b);
}
