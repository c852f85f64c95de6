// Whole-frame outputs held bit for bit against a plain, one-slot-at-a-time
// decoder kept here: the library's vectorised and batched stages must give
// exactly the same floats, in every plane, for every thread count and both
// kernel forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/renderer.h"
#include "core/tables.h"
#include "decoder_fixture.h"
#include "fft64_reference.h"

using vell_test::Frame;
using vell_test::kN;
using vell_test::Output;

namespace {

using vell::Complex;

// The decoder in its plain form: scalar transform, one slot at a time, the
// object spectra accumulated channel by channel.
struct PlainDecoder {
  // H is the 640-sample window less the 64 samples of the current slot.
  static constexpr int S = 24, B = 64, H = 576;
  double history[5][H] = {};
  // A ring of ten 64-sample blocks per front channel. The three channels share front_pos, so it
  // may move only after all of them have been analysed.
  float front[3][640] = {};
  int front_pos = 0;
  float gain_memory = 0.0625f;
  // The last ten slots of each surround channel, oldest first, not yet rotated.
  Complex sdelay[2][10][B] = {};
  // The 20 earlier band 0 slots that a 21-tap filter needs besides the current one.
  Complex b0hist[2][20] = {};
  double lfe_delay[1217] = {};
  // Gain reached in the last slot of the previous active frame; the next ramp starts here.
  double prev[15][5][B] = {};
  double acc[15][9][B] = {};
  // Band first, then slot. The golden test compares these arrays with the renderer's by memcmp, so
  // type, order and size have to match its layout.
  Complex chan[5][B][S] = {};
  Complex objs[15][B][S] = {};
  vell_test::PlainFft64 fft;
  double sn[64], cs[64];
  bool dc_filter = true;

  PlainDecoder() {
    sn[0] = 0.0;
    cs[0] = 0.5;
    for (int i = 1; i < 64; ++i) {
      double s, c;
      ::sincos((static_cast<double>(i) * M_PI) * (1.0 / 128.0), &s, &c);
      sn[i] = 0.5 * s;
      cs[i] = 0.5 * c;
    }
  }

  void analysis(const float* pcm_all, int ch, float g_prev, float g_new) {
    const bool ramp = g_prev != g_new;
    const float step = (g_new - g_prev) * 0.00390625f;
    const float* pcm = pcm_all + ch * kN;
    std::vector<double> x(H + kN);
    std::memcpy(x.data(), history[ch], sizeof(double) * H);
    // A local copy, so that each front channel starts the frame at the same ring position;
    // process() moves the member afterwards.
    int pos = front_pos;
    for (int s = 0; s < S; ++s) {
      float b[64];
      for (int i = 0; i < 64; ++i) {
        const int n = 64 * s + i;
        // The ramp covers samples 0 to 255 and is computed in float throughout. Doing it in double
        // would give other samples than the library's.
        const float g = (ramp && n <= 255) ? static_cast<float>(n) * step + g_prev : g_new;
        b[i] = g * pcm[n];
      }
      double* in = x.data() + H + 64 * s;
      if (ch < 3) {
        // The block is read before it is overwritten: what comes out was stored ten slots ago, and
        // the current slot takes its place. This delays the front channels by the ten slots that
        // surround() later adds to channels 3 and 4.
        float* blk = front[ch] + 64 * pos;
        for (int i = 0; i < 64; ++i) in[i] = static_cast<double>(blk[i]);
        std::memcpy(blk, b, sizeof b);
        pos = (pos + 1) % 10;
      } else {
        for (int i = 0; i < 64; ++i) in[i] = static_cast<double>(b[i]);
      }
      // 640 samples starting here, the last 64 being the slot just written.
      const double* w = x.data() + 64 * s;
      double u[128];
      for (int n = 0; n < 128; ++n) {
        double a = 0.0;
        for (int j = 0; j < 5; ++j) {
          a += vell::tables::kAnalysisWindow[static_cast<size_t>(n + 128 * j)] * w[n + 128 * j];
        }
        u[n] = a;
      }
      Complex y[64];
      for (int k = 0; k < 64; ++k) {
        y[k] = {sn[k] * u[63 - k] - cs[k] * u[127 - k], sn[k] * u[127 - k] + cs[k] * u[63 - k]};
      }
      fft(y);
      for (int p = 0; p < 32; ++p) {
        chan[ch][2 * p][s] = {y[p].re * (1.0 / 64.0), -y[p].im * (1.0 / 64.0)};
        chan[ch][2 * p + 1][s] = {y[63 - p].re * (1.0 / 64.0), y[63 - p].im * (1.0 / 64.0)};
      }
    }
    // The buffer holds 576 + 1536 samples, so its last 576 start at kN and become the history for
    // the next frame.
    std::memcpy(history[ch], x.data() + kN, sizeof(double) * H);
  }

  void surround() {
    const Complex* h = vell::tables::kDcFilterTaps;
    for (int q = 0; q < 2; ++q) {
      // Slots are taken four at a time. The first of a group is stored in row 6, shifts to row 2
      // in the next group and leaves at place 2 of the one after: 2 * 4 + 2 = 10 slots later.
      for (int grp = 0; grp < 6; ++grp) {
        const int s0 = 4 * grp;
        Complex in[4][B];
        for (int r = 0; r < 4; ++r) {
          for (int b = 0; b < B; ++b) {
            // The incoming slot is saved before its place is overwritten. The delayed value goes
            // out multiplied by -i, (re, im) becoming (im, -re), which is the -90 degree shift.
            in[r][b] = chan[3 + q][b][s0 + r];
            chan[3 + q][b][s0 + r] = {sdelay[q][r][b].im, -sdelay[q][r][b].re};
          }
        }
        // 20 old band 0 slots followed by the four new ones, so m[20 + r] is the current slot. The
        // middle tap, k = 10, falls on the slot ten back, in line with the delay of the other
        // bands.
        Complex m[24];
        for (int k = 0; k < 20; ++k) m[k] = b0hist[q][k];
        for (int r = 0; r < 4; ++r) m[20 + r] = in[r][0];
        // When on, the filter result replaces the delayed and rotated band 0 value written above;
        // when off, that value stays.
        if (dc_filter) {
          for (int r = 0; r < 4; ++r) {
            double re = 0.0, im = 0.0;
            for (int k = 0; k < 21; ++k) {
              re += h[k].re * m[r + k].re - h[k].im * m[r + k].im;
              im += h[k].re * m[r + k].im + h[k].im * m[r + k].re;
            }
            chan[3 + q][0][s0 + r] = {2.0 * re, 2.0 * im};
          }
        }
        // The history moves on even with the filter off, so switching it does not leave stale
        // slots behind.
        for (int k = 0; k < 20; ++k) b0hist[q][k] = m[4 + k];
        for (int r = 0; r < 6; ++r) {
          for (int b = 0; b < B; ++b) sdelay[q][r][b] = sdelay[q][r + 4][b];
        }
        for (int r = 0; r < 4; ++r) {
          for (int b = 0; b < B; ++b) sdelay[q][6 + r][b] = in[r][b];
        }
      }
    }
  }

  void upmix(const Frame& f, int o) {
    const std::uint8_t* map = vell::parameter_band_map(f.bands[o]);
    const int dp = f.dpoints[o];
    const unsigned o0 = f.offsets[2 * o], o1 = f.offsets[2 * o + 1];
    Complex (*obj)[S] = objs[o];
    // Cleared because the five channels are added up below, in the fixed order 0 to 4; another
    // order would round differently.
    std::memset(obj, 0, sizeof(Complex) * B * S);
    for (int c = 0; c < 5; ++c) {
      for (int b = 0; b < B; ++b) {
        const double m0 = f.matrix[static_cast<size_t>(((o * 2 + 0) * 5 + c) * 23 + map[b])];
        const double m1 =
            dp == 2 ? f.matrix[static_cast<size_t>(((o * 2 + 1) * 5 + c) * 23 + map[b])] : m0;
        const double p = prev[o][c][b];
        double g[S];
        for (int k = 0; k < S; ++k) {
          // Steps instead of a ramp: with offsets 6 and 18, slots 0 to 5 keep the old gain, 6 to
          // 17 use the first point and 18 to 23 the second. The second offset is tested first, so
          // it wins when it is the smaller. An offset of 24 or more is not reached in this frame.
          if (f.slope[o] == 1) {
            const unsigned uk = static_cast<unsigned>(k);
            g[k] = (dp == 2 && uk >= o1) ? m1 : (uk >= o0 ? m0 : p);
          } else if (dp == 1) {
            // One data point: the weight runs from 1/24 in slot 0 to 1 in slot 23, so the frame
            // ends on the new gain.
            const double t = static_cast<double>(k + 1) / 24.0;
            g[k] = t * m0 + (1.0 - t) * p;
          } else if (k < 12) {
            // Two data points: slot 11 has weight 1 and lands on the first point, then slots 12 to
            // 23 go from there to the second.
            const double t = static_cast<double>(k + 1) / 12.0;
            g[k] = t * m0 + (1.0 - t) * p;
          } else {
            const double t = static_cast<double>(k - 11) / 12.0;
            g[k] = t * m1 + (1.0 - t) * m0;
          }
        }
        for (int k = 0; k < S; ++k) {
          obj[b][k].re += g[k] * chan[c][b][k].re;
          obj[b][k].im += g[k] * chan[c][b][k].im;
        }
        // The gain really reached is stored, not the target. A step whose offset lies past the
        // frame leaves the old gain in place for the next one.
        prev[o][c][b] = g[S - 1];
      }
    }
  }

  void synthesis(int o, double clipgain, float scale, float* out) {
    const double* W = vell::tables::kQmf5Window;
    float* plane = out + static_cast<size_t>(o + 1) * kN;
    const Complex (*obj)[S] = objs[o];
    for (int s = 0; s < S; ++s) {
      Complex z[64];
      for (int p = 0; p < 32; ++p) {
        z[p] = {obj[2 * p][s].re, -obj[2 * p][s].im};
        z[63 - p] = obj[2 * p + 1][s];
      }
      fft(z);
      double v[128];
      for (int k = 0; k < 64; ++k) {
        const double a = 2.0 * cs[k], b = -2.0 * sn[k];
        v[k] = a * z[k].re - b * z[k].im;
        v[64 + k] = a * z[k].im + b * z[k].re;
      }
      for (int n = 0; n < 64; ++n) {
        // Same overlap as a running sum: row 0 holds what earlier slots owe this one. Rows shift
        // down in ascending j, so each is read before it is replaced.
        const double r = 2.0 * (W[n] * v[n] + acc[o][0][n]);
        for (int j = 0; j < 8; ++j) {
          acc[o][j][n] = W[64 * (j + 1) + n] * v[64 * ((j + 1) % 2) + n] + acc[o][j + 1][n];
        }
        acc[o][8][n] = W[576 + n] * v[n + 64];
        const double y = 16.0 * r;
        // A NaN fails both comparisons and passes through the product, so it reaches the output
        // instead of being clamped.
        const double res = y < -1.0 ? -clipgain : (y > 1.0 ? clipgain : y * clipgain);
        const float fl = static_cast<float>(res);
        plane[64 * s + n] = fl * scale;
      }
    }
  }

  // The overload is picked by the type of the sample: double for those from the delay line, float
  // for those taken directly from the frame. The delay line holds widened floats, so a given
  // sample comes out the same through either.
  static float clamp_lfe(double v, float s) {
    if (v < -1.0) return -s;
    if (v > 1.0) return s;
    const float f = static_cast<float>(v);
    return f * s;
  }
  static float clamp_lfe(float v, float s) {
    if (v < -1.0f) return -s;
    if (v > 1.0f) return s;
    return v * s;
  }

  void process(const Frame& f, float* out) {
    // Planes of objects that are off, and the LFE plane when there is no LFE input, stay silent
    // because of this.
    std::memset(out, 0, sizeof(float) * 16 * kN);
    for (int c = 0; c < 5; ++c) analysis(f.pcm.data(), c, gain_memory, f.phase_new);
    // 24 slots move a ring of ten by 4, so successive frames start at 0, 4, 8, 2, 6. This and the
    // gain memory change only after the five channels have used the old values.
    front_pos = (front_pos + S) % 10;
    gain_memory = f.phase_new;
    // Rewrites the spectra of channels 3 and 4 in place, so it has to run after the analysis and
    // before the first upmix.
    surround();
    if (f.with_lfe) {
      const float s = f.output_scale;
      // The stored 1217 samples go out first, then the first 1536 - 1217 = 319 of this frame; the
      // remaining 1217 are stored after that. A frame without LFE leaves the store as it is, so
      // those samples come out with the next LFE frame.
      for (int i = 0; i < 1217; ++i) out[i] = clamp_lfe(lfe_delay[i], s);
      for (int i = 0; i < kN - 1217; ++i) out[1217 + i] = clamp_lfe(f.lfe[static_cast<size_t>(i)], s);
      for (int i = 0; i < 1217; ++i) lfe_delay[i] = static_cast<double>(f.lfe[static_cast<size_t>(kN - 1217 + i)]);
    }
    for (int o = 0; o < 15; ++o) {
      // An object that is off keeps its previous gains and partial sums, and picks them up when it
      // is switched on again.
      if (!(f.mask & (1u << o))) continue;
      upmix(f, o);
      synthesis(o, f.clipgain, f.output_scale, out);
    }
  }
};

// A scene that visits every gain rule, band map, ramp and clipping path:
// frame i of a fixed sequence.
Frame scene_frame(int i) {
  static const std::uint8_t kBandCounts[] = {1, 3, 5, 7, 9, 12, 15, 23};
  Frame f;
  std::mt19937 rng(1000u + static_cast<unsigned>(i));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Loud frames reach the clipping thresholds; quiet ones stay linear.
  const float amp = (i % 3 == 2) ? 6.0f : 0.6f;
  f.noise(77u + static_cast<unsigned>(i), amp);
  // A sine on the front channels keeps some bands strong and tonal.
  for (int n = 0; n < kN; ++n) {
    // Added to channel 0, with n + kN * i keeping the phase running from one frame to the next.
    f.pcm[static_cast<size_t>(n)] += 0.5f * static_cast<float>(std::sin(0.05 * (n + kN * i)));
  }
  // In frame 3 objects 1, 3, 6, 8, 10 and 13 are off, so their state must come through a skipped
  // frame unchanged.
  f.mask = (i == 3) ? 0x5AB5u : 0x7FFFu;
  for (int o = 0; o < 15; ++o) {
    // The divisors differ so that the settings mix: in frame 0, objects 0 to 3 cover both data
    // point counts with both slopes. Offsets run up to 26 and 29, past the 24 slots, so some steps
    // do not take place within the frame.
    f.bands[o] = kBandCounts[(o + i) % 8];
    f.dpoints[o] = static_cast<std::uint8_t>(1 + ((o + i) % 2));
    f.slope[o] = static_cast<std::uint8_t>((o / 2 + i) % 2);
    f.offsets[2 * o] = static_cast<std::uint8_t>((o * 5 + i * 7) % 27);
    f.offsets[2 * o + 1] = static_cast<std::uint8_t>((o * 3 + i * 11) % 30);
  }
  for (double& m : f.matrix) m = 1.5 * u(rng);
  // Even frames use 0.0625 and odd ones another value, such as 0.04125 in frame 1. Frame 0 thus
  // matches the initial gain and has no ramp, while the later frames do.
  f.phase_new = (i % 2 == 0) ? 0.0625f : 0.03125f + 0.01f * static_cast<float>(i);
  f.clipgain = (i % 3 == 2) ? 0.7 : 1.0;
  f.output_scale = (i % 4 == 1) ? 0.5f : (i % 4 == 3 ? 0.8f : 1.0f);
  f.with_lfe = i != 4;
  return f;
}

// Frame 3 drops objects, 4 drops the LFE and 5 turns the DC filter off. State carries over, so the
// frames have to run in order from 0.
constexpr int kSceneFrames = 7;

struct Case {
  unsigned threads;
  vell::KernelLevel level;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.threads << " threads, " << vell::kernel_level_name(c.level);
}

class DecoderGolden : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderGolden, MatchesPlainDecoderBitForBit) {
  const Case c = GetParam();
  // Levels compare in ascending order; a higher one than the processor offers must not be run.
  if (c.level > vell::kernel_level()) {
    GTEST_SKIP() << "this processor lacks " << vell::kernel_level_name(c.level);
  }
  // On the heap because the spectra alone take almost half a megabyte.
  auto ref = std::make_unique<PlainDecoder>();
  vell::Renderer* r = vell::Renderer::create();
  ASSERT_NE(r, nullptr);
  r->level = c.level;
  ASSERT_EQ(r->set_threads(c.threads), 0);
  for (int i = 0; i < kSceneFrames; ++i) {
    const Frame f = scene_frame(i);
    // Switched on both sides before the frame, so frames 5 and 6 run unfiltered with the history
    // built up by the earlier ones.
    if (i == 5) {
      ref->dc_filter = false;
      r->dc_filter = false;
    }
    Output want, got;
    ref->process(f, want.data());
    ASSERT_EQ(f.run(reinterpret_cast<vell_renderer*>(r), got.data()), 0);
    for (int plane = 0; plane < 16; ++plane) {
      int bad = -1;
      for (int n = 0; n < kN && bad < 0; ++n) {
        const float a = want.at(plane, n), b = got.at(plane, n);
        // Comparing bytes also tells -0.0 from 0.0, which an equality check would let pass.
        if (std::memcmp(&a, &b, sizeof a) != 0) bad = n;
      }
      EXPECT_EQ(bad, -1) << "frame " << i << " plane " << plane << " sample " << bad
                         << ": want " << want.at(plane, bad < 0 ? 0 : bad) << " got "
                         << got.at(plane, bad < 0 ? 0 : bad);
    }
    // Rounding to float hides most changes in the last bits of the double
    // stages, so the stage values themselves must match too.
    const vell::DecoderState& st = r->state;
    // Taken after the frame, when channels 3 and 4 already hold their delayed and rotated spectra
    // on both sides.
    EXPECT_EQ(std::memcmp(ref->chan, st.channel_spectra, sizeof ref->chan), 0) << "frame " << i;
    EXPECT_EQ(std::memcmp(ref->history, st.analysis_history, sizeof ref->history), 0)
        << "frame " << i;
    for (int o = 0; o < 15; ++o) {
      EXPECT_EQ(std::memcmp(ref->prev[o], st.objects[o].previous_gains, sizeof ref->prev[o]), 0)
          << "frame " << i << " object " << o;
      EXPECT_EQ(std::memcmp(ref->acc[o], st.objects[o].synthesis_acc, sizeof ref->acc[o]), 0)
          << "frame " << i << " object " << o;
      // Gains and partial sums are compared for objects that are off as well, as they must not
      // have moved. Spectra count only where they were computed in this frame.
      if (!(f.mask & (1u << o))) continue;
      EXPECT_EQ(std::memcmp(ref->objs[o], r->state.objects[o].spectra, sizeof ref->objs[o]), 0)
          << "frame " << i << " object " << o;
    }
  }
  vell::Renderer::destroy(r);
}

// The scene really reaches the paths it is meant to hold fixed.
TEST(DecoderGoldenScene, ReachesClippingAndSilence) {
  auto ref = std::make_unique<PlainDecoder>();
  bool clipped = false, linear = false;
  for (int i = 0; i < kSceneFrames; ++i) {
    const Frame f = scene_frame(i);
    Output out;
    ref->process(f, out.data());
    for (int plane = 1; plane < 16; ++plane) {
      for (int n = 0; n < kN; ++n) {
        const float v = std::fabs(out.at(plane, n));
        // Built with the same float rounding as the output stage, so a clamped sample matches
        // exactly. Zero samples count as neither clipped nor linear.
        if (v == static_cast<float>(f.clipgain) * f.output_scale) {
          clipped = true;
        } else if (v > 0.0f) {
          linear = true;
        }
      }
    }
  }
  EXPECT_TRUE(clipped);
  EXPECT_TRUE(linear);
}

// Object spectra the scene's noise never gives: zeros of either sign (so
// every sum in the transforms is a zero whose sign depends on the order),
// values far past the clipping threshold, and infinities and NaN. Each
// kernel form runs two frames of them through the synthesis against the
// plain one; any NaN matches any NaN, as which operand's NaN an add passes
// on is the compiler's choice.
struct SpectraCase {
  const char* name;
  bool negative_zero_sum;  // some partial sum left for the next frame is -0.0
  // A plain function pointer, so the entries below must be lambdas without captures; random values
  // come from the generator handed in.
  Complex (*value)(int band, int slot, std::mt19937& rng);
};

const SpectraCase kSpectraCases[] = {
    {"zeros of either sign", true,
     [](int b, int s, std::mt19937&) -> Complex {
       return {(b + s) % 3 ? -0.0 : 0.0, (b * 5 + s) % 4 < 2 ? -0.0 : 0.0};
     }},
    {"sparse values among signed zeros", false,
     [](int b, int s, std::mt19937& rng) -> Complex {
       std::uniform_real_distribution<double> u(-1e-3, 1e-3);
       if ((b * 7 + s) % 29 == 0) return {u(rng), u(rng)};
       return {(b + 2 * s) % 5 ? 0.0 : -0.0, (b + s) % 2 ? -0.0 : 0.0};
     }},
    {"far past the clip", false,
     [](int, int, std::mt19937& rng) -> Complex {
       std::uniform_real_distribution<double> u(-1e3, 1e3);
       return {u(rng), u(rng)};
     }},
    {"infinities and NaN", false,
     [](int b, int s, std::mt19937& rng) -> Complex {
       const double inf = std::numeric_limits<double>::infinity();
       std::uniform_real_distribution<double> u(-0.05, 0.05);
       // Slots 17 and 20 lie close to the end of the frame. With a ten-slot overlap their effect
       // lasts up to slots 26 and 29, so it also crosses into the second frame through the partial
       // sums.
       if (b == 9 && s == 3) return {inf, 0.0};
       if (b == 40 && s == 17) return {0.25, -inf};
       if (b == 2 && s == 20) return {std::numeric_limits<double>::quiet_NaN(), 0.0};
       return {u(rng), u(rng)};
     }},
};

template <typename T>
bool same_or_both_nan(T a, T b) {
  // A NaN against a number is a mismatch. Everything else is compared by its bits, so zeros of
  // opposite sign differ.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Output gains that pick each form of the output stage: unit output
// scale, any other, and a clipgain too large to carry the factor 32.
struct GainCase {
  double clipgain;
  float output_scale;
};

// With a quarter of the range left out, the last entry shows the limit: 32 * max / 8 is 4 * max,
// which overflows, while a sample within -1 to 1 times max / 8 does not. The negative gain turns
// the sign of clamped samples.
const GainCase kGainCases[] = {
    {0.75, 0.5f}, {1.0, 1.0f}, {-2.0, 1.0f}, {std::numeric_limits<double>::max() / 8.0, 0.25f}};

// Two frames of the case's spectra through one kernel form and the plain
// synthesis: output plane and partial sums.
void expect_plain_synthesis(vell::KernelLevel level, const SpectraCase& c, const GainCase& g) {
  constexpr int kObject = 6;
  auto ref = std::make_unique<PlainDecoder>();
  vell::Renderer* r = vell::Renderer::create();
  ASSERT_NE(r, nullptr);
  r->level = level;
  std::mt19937 rng(5);
  bool negative_zero = false;
  // The partial sums left by the first frame feed the second, so a difference there would also
  // reach the output.
  for (int frame = 0; frame < 2; ++frame) {
    for (int b = 0; b < 64; ++b) {
      for (int s = 0; s < 24; ++s) {
        // Drawn once and stored on both sides; a second draw would give the two forms different
        // input.
        const Complex x = c.value(b, s, rng);
        ref->objs[kObject][b][s] = x;
        r->state.objects[kObject].spectra[b][s] = x;
      }
    }
    Output want, got;
    ref->synthesis(kObject, g.clipgain, g.output_scale, want.data());
    r->synthesis_object(kObject, g.clipgain, g.output_scale, got.data());
    int bad = -1;
    for (int n = 0; n < kN && bad < 0; ++n) {
      const float a = want.at(kObject + 1, n), o = got.at(kObject + 1, n);
      if (!same_or_both_nan(a, o)) bad = n;
    }
    EXPECT_EQ(bad, -1) << "frame " << frame << " sample " << bad << ": want "
                       << want.at(kObject + 1, bad < 0 ? 0 : bad) << " got "
                       << got.at(kObject + 1, bad < 0 ? 0 : bad);
    const double* wa = &ref->acc[kObject][0][0];
    const double* ga = &r->state.objects[kObject].synthesis_acc[0][0];
    int bad_acc = -1;
    for (int i = 0; i < 9 * 64; ++i) {
      // The loop runs on after a first mismatch so that the search for a negative zero sees all
      // 576 partial sums.
      if (bad_acc < 0 && !same_or_both_nan(wa[i], ga[i])) bad_acc = i;
      negative_zero = negative_zero || (wa[i] == 0.0 && std::signbit(wa[i]));
    }
    EXPECT_EQ(bad_acc, -1) << "frame " << frame << " partial sum " << bad_acc;
  }
  // The zero cases must reach sums whose sign a reordered sum flips.
  if (c.negative_zero_sum) {
    EXPECT_TRUE(negative_zero);
  }
  vell::Renderer::destroy(r);
}

TEST(DecoderGoldenSynthesis, EdgeSpectraMatchPlainSynthesisBitForBit) {
  for (const vell::KernelLevel level : {vell::KernelLevel::kBaseline, vell::KernelLevel::kAvx2}) {
    // Skips the single level instead of the whole test, so the baseline form is still checked.
    if (level > vell::kernel_level()) continue;
    for (const SpectraCase& c : kSpectraCases) {
      for (const GainCase& g : kGainCases) {
        char gains[64];
        std::snprintf(gains, sizeof gains, "clipgain %g, output scale %g", g.clipgain,
                      static_cast<double>(g.output_scale));
        SCOPED_TRACE(std::string(vell::kernel_level_name(level)) + ", " + c.name + ", " + gains);
        expect_plain_synthesis(level, c, g);
      }
    }
  }
}

// Thread counts include one, one per object (15), and 3 and 4, of which 3 divides the 15 objects
// evenly and 4 does not.
INSTANTIATE_TEST_SUITE_P(Forms, DecoderGolden,
                         ::testing::Values(Case{1, vell::KernelLevel::kBaseline},
                                           Case{1, vell::KernelLevel::kAvx2},
                                           Case{3, vell::KernelLevel::kBaseline},
                                           Case{4, vell::KernelLevel::kAvx2},
                                           Case{15, vell::KernelLevel::kAvx2}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs the names to be unique, so the level name has to keep to those
                           // characters.
                           return std::to_string(p.param.threads) + "threads_" +
                                  vell::kernel_level_name(p.param.level);
                         });

}  // namespace
