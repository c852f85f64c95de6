// Long runs of each whole engine on audio generated on the fly: loud noise,
// a sweep and silence, over and over, with the scene moving. Every output
// sample must be finite and bounded, the last period may be no louder than
// the first (nothing builds up), and each period's silence must let the
// output die away (no state that keeps ringing or grows in the dark).
//
// VELL_LONG_RUN_SECONDS sets the audio length per engine; the default keeps
// the suite short, and a release check runs an hour (3600).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../../bench/scenes.h"  // the benchmarks' scenes, fed fresh audio here

namespace {

std::int64_t seconds_of_audio() {
  if (const char* s = std::getenv("VELL_LONG_RUN_SECONDS")) {
    const long long v = std::atoll(s);
    if (v > 0) return v;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 12;
#else
  return 60;
#endif
}

constexpr double kRate = 48000.0;

// One period: 40% noise at full scale with bursts, 30% a sweep, 30% silence.
class Stimulus {
 public:
  explicit Stimulus(std::int64_t period) : period_(period) {}

  double at(std::int64_t t, int channel) {
    const std::int64_t p = t % period_;
    // Every period the same noise, so that only a state that grows or
    // wanders can make one period louder than another.
    if (p == 0 && channel == 0) rng_.seed(11);
    if (p < period_ * 4 / 10) {
      const double burst = (p / 4800) % 7 == 3 ? 1.0 : 0.5;
      return burst * noise_(rng_);
    }
    if (p < period_ * 7 / 10) {
      const double u = static_cast<double>(p - period_ * 4 / 10) / kRate;
      const double f = 40.0 * std::pow(2.0, u) + 30.0 * channel;
      return 0.7 * std::sin(2.0 * M_PI * f * u);
    }
    return 0.0;
  }
  // The end of the silence, short of the next period: aligned filter banks
  // answer a few hundred samples ahead of their input.
  bool in_silence_tail(std::int64_t t) const {
    const std::int64_t p = t % period_;
    return p >= period_ * 85 / 100 && p < period_ * 95 / 100;
  }
  bool in_loud_part(std::int64_t t) const { return t % period_ < period_ * 4 / 10; }
  std::int64_t period() const { return period_; }

 private:
  std::int64_t period_;
  std::mt19937_64 rng_{11};
  std::uniform_real_distribution<double> noise_{-1.0, 1.0};
};

// Peaks and levels gathered over the run, per period.
struct Watch {
  std::int64_t period;
  std::int64_t periods;
  bool finite = true;
  double peak = 0.0, earlier_peak = 0.0, last_peak = 0.0;
  double loud_energy = 0.0, tail_energy = 0.0;
  std::int64_t loud_count = 0, tail_count = 0;
  double worst_tail_ratio = 0.0;  // of a period's silent tail to its loud part, rms

  void sample(std::int64_t t, double v, const Stimulus& s) {
    if (!std::isfinite(v)) {
      finite = false;
      return;
    }
    const double a = std::fabs(v);
    peak = std::max(peak, a);
    const std::int64_t k = t / period;
    double& into = k == periods - 1 ? last_peak : earlier_peak;
    into = std::max(into, a);
    if (s.in_loud_part(t)) {
      loud_energy += v * v;
      ++loud_count;
    } else if (s.in_silence_tail(t)) {
      tail_energy += v * v;
      ++tail_count;
    }
    if (t % period == period - 1) close_period();
  }
  void close_period() {
    if (loud_count > 0 && tail_count > 0 && loud_energy > 0.0) {
      const double ratio = std::sqrt((tail_energy / tail_count) / (loud_energy / loud_count));
      worst_tail_ratio = std::max(worst_tail_ratio, ratio);
    }
    loud_energy = tail_energy = 0.0;
    loud_count = tail_count = 0;
  }
  void expect(const char* engine, double bound) const {
    EXPECT_TRUE(finite) << engine;
    EXPECT_GT(earlier_peak, 0.0) << engine;
    EXPECT_LT(peak, bound) << engine;
    // Periods differ where the scene moves (the SOFA sources turn); a
    // growing state would keep rising.
    EXPECT_LE(last_peak, 1.5 * earlier_peak) << engine << ": output builds up";
    EXPECT_LT(worst_tail_ratio, 1e-3) << engine << ": output rings on in the silence";
    std::printf("%s: %lld periods, peak %.3g (before the last period %.3g, in it %.3g), silent tail at %.2g of loud rms\n",
                engine, static_cast<long long>(periods), peak, earlier_peak, last_peak,
                worst_tail_ratio);
  }
};

// The largest magnitude in one output frame, NaN if any value is not finite.
template <typename T>
double frame_peak(const T* v, int n) {
  double peak = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return NAN;
    peak = std::max(peak, std::fabs(static_cast<double>(v[i])));
  }
  return peak;
}

struct Plan {
  std::int64_t total;
  std::int64_t period;
};

Plan plan(std::int64_t block) {
  const std::int64_t seconds = seconds_of_audio();
  // Periods long enough for the rooms' tails to die away in their silence.
  const std::int64_t period_s = std::clamp<std::int64_t>(seconds / 4, 6, 60);
  // Whole blocks per period and whole periods per run.
  std::int64_t period = static_cast<std::int64_t>(period_s * kRate) / block * block;
  const std::int64_t periods = std::max<std::int64_t>(2, seconds / period_s);
  return {periods * period, period};
}

TEST(EngineLongRun, DecoderStaysFiniteAndBounded) {
  vell_bench::DecoderScene scene(2);
  ASSERT_NE(scene.h, nullptr);
  constexpr std::int64_t kFrame = 1536;
  const Plan p = plan(kFrame);
  Stimulus stim(p.period);
  Watch w{p.period, p.total / p.period};
  for (std::int64_t at = 0; at < p.total; at += kFrame) {
    for (std::int64_t n = 0; n < kFrame; ++n) {
      for (int c = 0; c < 5; ++c) scene.pcm[static_cast<std::size_t>(c * kFrame + n)] = static_cast<float>(stim.at(at + n, c));
      scene.lfe[static_cast<std::size_t>(n)] = static_cast<float>(stim.at(at + n, 5));
    }
    ASSERT_EQ(scene.render(), 0) << vell_renderer_last_error(scene.h);
    for (std::int64_t n = 0; n < kFrame; ++n) {
      double v[16];
      for (int c = 0; c < 16; ++c) v[c] = scene.out[static_cast<std::size_t>(c * kFrame + n)];
      w.sample(at + n, frame_peak(v, 16), stim);
    }
  }
  w.expect("decoder", 64.0);
}

TEST(EngineLongRun, SpeakerRendererStaysFiniteAndBounded) {
  vell_bench::SpeakerScene scene;
  ASSERT_NE(scene.h, nullptr);
  constexpr std::int64_t kFrame = vell_bench::SpeakerScene::kFrame;
  const Plan p = plan(kFrame);
  Stimulus stim(p.period);
  Watch w{p.period, p.total / p.period};
  for (std::int64_t at = 0; at < p.total; at += kFrame) {
    for (std::int64_t n = 0; n < kFrame; ++n)
      for (int c = 0; c < 16; ++c) scene.pcm[static_cast<std::size_t>(16 * n + c)] = static_cast<float>(stim.at(at + n, c));
    ASSERT_EQ(scene.render(), 0) << vell_speaker_renderer_last_error(scene.h);
    for (std::int64_t n = 0; n < kFrame; ++n)
      w.sample(at + n, frame_peak(&scene.out[static_cast<std::size_t>(16 * n)], 16), stim);
  }
  w.expect("speaker renderer", 64.0);
}

TEST(EngineLongRun, BinauralRendererWithRoomStaysFiniteAndBounded) {
  vell_bench::BinauralScene scene;
  ASSERT_NE(scene.h, nullptr);
  constexpr std::int64_t kBlock = 512;
  const Plan p = plan(kBlock);
  Stimulus stim(p.period);
  Watch w{p.period, p.total / p.period};
  for (std::int64_t at = 0; at < p.total; at += kBlock) {
    for (std::int64_t n = 0; n < kBlock; ++n)
      for (int k = 0; k < 16; ++k) scene.objects[static_cast<std::size_t>(16 * n + k)] = stim.at(at + n, k);
    ASSERT_EQ(scene.render(), 0) << vell_binaural_renderer_last_error(scene.h);
    for (std::int64_t n = 0; n < kBlock; ++n)
      w.sample(at + n, frame_peak(&scene.out[static_cast<std::size_t>(2 * n)], 2), stim);
  }
  w.expect("binaural renderer", 1e4);
}

TEST(EngineLongRun, SofaRendererWithMovingSourcesAndRoomStaysFiniteAndBounded) {
  vell_bench::SofaScene scene;
  ASSERT_NE(scene.h, nullptr);
  constexpr std::int64_t kBlock = 512;
  const Plan p = plan(kBlock);
  Stimulus stim(p.period);
  Watch w{p.period, p.total / p.period};
  std::int64_t block = 0, out_at = 0;
  for (std::int64_t at = 0; at < p.total; at += kBlock, ++block) {
    // The ring of sources turns, one position update every third block.
    if (block % 3 == 0) scene.place(1e-3 * static_cast<double>(block), 1);
    for (std::int64_t n = 0; n < kBlock; ++n)
      for (int k = 0; k < 16; ++k) scene.input[static_cast<std::size_t>(16 * n + k)] = stim.at(at + n, k);
    // The first calls withhold the renderer's latency; the output runs that
    // much behind the input, far less than a period's silence.
    const int got = scene.render(kBlock);
    ASSERT_GE(got, 0) << vell_sofa_binaural_last_error(scene.h);
    for (int n = 0; n < got; ++n, ++out_at)
      w.sample(out_at, frame_peak(&scene.output[static_cast<std::size_t>(2 * n)], 2), stim);
  }
  w.expect("sofa renderer", 64.0);
}

}  // namespace
