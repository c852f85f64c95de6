// Random kernel sets, rooms and inputs for the binaural tests, and a plain
// reference of the whole binaural process written from the defining sums
// (direct modulation sums, full-length histories indexed by slot, no rings).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "band_reference.h"
#include "vellmix_core.h"

namespace binaural_test {

using cd = std::complex<double>;

// A block is 512 frames, which the reference works through as 8 slots of 64. Objects are
// interleaved by frame, so one object's samples sit kObjects apart.
constexpr int kObjects = 16;
constexpr int kBands = 77;
constexpr int kFrames = 512;
constexpr int kObjectValues = kFrames * kObjects;  // 8192
// One complex weight, stored as re then im, for each object, ear and band: 2 * 16 * 2 * 77 = 4928.
constexpr int kWeightValues = 2 * kObjects * 2 * kBands;  // 4928
constexpr int kOutputValues = 2 * kFrames;

// Advances the caller's generator, so the values depend on how many draws came before. Adding or
// reordering calls in a test changes every later table drawn from the same seed.
inline std::vector<double> uniform(std::mt19937_64& rng, std::size_t n, double lo = -1.0,
                                   double hi = 1.0) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

struct Kernels {
  std::vector<double> analysis_window, hybrid_matrix, weights, synthesis_matrix,
      synthesis_window;
  // Four values per weight: source band, source part, target band, target part. count() is taken
  // from weights, so entries must hold 4 * count() values.
  std::vector<std::int16_t> entries;
  std::uint32_t count() const { return static_cast<std::uint32_t>(weights.size()); }
};

// Random tables; the synthesis list has `count` entries with random bands
// and parts (any non-zero part value selects the imaginary part).
inline Kernels random_kernels(std::uint64_t seed, int count = 160) {
  std::mt19937_64 rng(seed);
  Kernels k;
  k.analysis_window = uniform(rng, 640);
  k.hybrid_matrix = uniform(rng, 2496);
  k.synthesis_matrix = uniform(rng, 32768);
  k.synthesis_window = uniform(rng, 2560);
  k.weights = uniform(rng, static_cast<std::size_t>(count));
  // Both band ranges are inclusive and stay within what the install check accepts (it refuses
  // source band 77 and target band 64). Parts -2, -1, 1 and 2 all select the imaginary part, 0 the
  // real one.
  std::uniform_int_distribution<int> src(0, 76), dst(0, 63), part(-2, 2);
  for (int i = 0; i < count; ++i) {
    k.entries.push_back(static_cast<std::int16_t>(src(rng)));
    k.entries.push_back(static_cast<std::int16_t>(part(rng)));
    k.entries.push_back(static_cast<std::int16_t>(dst(rng)));
    k.entries.push_back(static_cast<std::int16_t>(part(rng)));
  }
  return k;
}

struct Room {
  std::uint32_t band_count = 64;
  std::vector<std::uint32_t> allpass_delays;
  std::vector<double> allpass_coefficients;
  std::uint32_t room_delays[4] = {1, 1, 1, 1};
  double feedback[16] = {};
  std::uint32_t late_delay = 0;
  // Complex gain per band and line, 64 * 4 * 2 = 512 values. late_gains is real, hence 256, and
  // ear_gains is complex for two ears, hence 1024.
  std::vector<double> line_gains = std::vector<double>(512, 0.0);
  std::vector<double> late_gains = std::vector<double>(256, 0.0);
  std::vector<double> ear_gains = std::vector<double>(1024, 0.0);
  std::vector<std::uint32_t> tap_delays;
  // 128 values per tap, one complex gain for each of 64 bands. tap_matrices holds 16 per tap, a 4
  // by 4 matrix in row order.
  std::vector<double> tap_gains;
  std::vector<double> tap_matrices;
};

// A room that does something everywhere: diffusers, a mixing feedback
// matrix (scaled to stay stable), random gains and taps, with `D` = 7.
inline Room random_room(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Room r;
  r.allpass_delays = {1, 3, 2};
  r.allpass_coefficients = {0.6, -0.45, 0.3};
  r.room_delays[0] = 7;
  r.room_delays[1] = 3;
  r.room_delays[2] = 0;
  r.room_delays[3] = 5;
  std::vector<double> f = uniform(rng, 16, -0.2, 0.2);
  std::copy(f.begin(), f.end(), r.feedback);
  r.late_delay = 4;
  r.line_gains = uniform(rng, 512);
  r.late_gains = uniform(rng, 256);
  r.ear_gains = uniform(rng, 1024);
  // Taken modulo D = 7 these read ages 0, 2, 2 and 3, so the list covers the current row, a plain
  // delay, a wrapped one and the largest 32-bit value.
  r.tap_delays = {0, 2, 9, 0xFFFFFFFFu};
  r.tap_gains = uniform(rng, 4 * 128);
  r.tap_matrices = uniform(rng, 4 * 16);
  return r;
}

inline std::int32_t configure(vell_binaural_renderer* h, const Kernels& k) {
  return vell_binaural_renderer_configure_kernels(
      h, k.analysis_window.data(), k.hybrid_matrix.data(), k.entries.data(), k.weights.data(),
      k.count(), k.synthesis_matrix.data(), k.synthesis_window.data());
}

// data() of an empty vector may or may not be null; this makes it null in either case, so a room
// without allpasses or taps passes a fixed value.
inline const double* data_or_null(const std::vector<double>& v) {
  return v.empty() ? nullptr : v.data();
}
inline const std::uint32_t* data_or_null(const std::vector<std::uint32_t>& v) {
  return v.empty() ? nullptr : v.data();
}

inline std::int32_t configure(vell_binaural_renderer* h, const Room& r) {
  // Counts come from the two delay vectors, so the coefficients and the tap tables must be sized
  // to match them before the call.
  return vell_binaural_renderer_configure_room(
      h, r.band_count, static_cast<std::uint32_t>(r.allpass_delays.size()),
      data_or_null(r.allpass_delays), data_or_null(r.allpass_coefficients), r.room_delays,
      r.feedback, r.late_delay, r.line_gains.data(), r.late_gains.data(), r.ear_gains.data(),
      static_cast<std::uint32_t>(r.tap_delays.size()), data_or_null(r.tap_delays),
      data_or_null(r.tap_gains), data_or_null(r.tap_matrices));
}

// Owns the renderer for one scope. Copying is deleted because two copies would destroy the same
// renderer twice; the conversion lets a Handle be passed straight to the C calls.
struct Handle {
  vell_binaural_renderer* h = vell_binaural_renderer_create();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { vell_binaural_renderer_destroy(h); }
  operator vell_binaural_renderer*() const { return h; }
};

// One block's process arguments.
struct Block {
  std::vector<double> objects = std::vector<double>(kObjectValues, 0.0);
  std::vector<double> ear_weights = std::vector<double>(kWeightValues, 0.0);
  std::vector<double> sends = std::vector<double>(kObjects, 0.0);
  double gain = 1.0;
};

inline Block random_block(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Block b;
  b.objects = uniform(rng, kObjectValues);
  b.ear_weights = uniform(rng, kWeightValues);
  b.sends = uniform(rng, kObjects);
  b.gain = 0.75;
  return b;
}

// The output starts as zeros, so values that the call does not write read as silence.
inline std::vector<double> run(vell_binaural_renderer* h, const Block& b,
                               std::int32_t* status = nullptr) {
  std::vector<double> out(kOutputValues, 0.0);
  std::int32_t s = vell_binaural_renderer_process(h, b.objects.data(), b.ear_weights.data(),
                                                  b.sends.data(), b.gain, out.data());
  if (status != nullptr) *status = s;
  return out;
}

// What an uninterrupted run gives for `second`: a fresh handle with k and
// room that has processed `first`. The reference for calls that must
// change nothing.
inline std::vector<double> uninterrupted(const Kernels& k, const Room& room, const Block& first,
                                         const Block& second) {
  // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. The
  // output of `first` is dropped; it runs only to bring the histories to the right state.
  Handle h;
  EXPECT_EQ(configure(h, k), 0);
  EXPECT_EQ(configure(h, room), 0);
  run(h, first);
  return run(h, second);
}

// Gives 0 for an empty vector. Tests use it to show that a reference result is not all silence
// before comparing against it.
inline double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// Walks the length of a, so b must be at least as long.
inline double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// --- reference -------------------------------------------------------------

using vell_test::modulate_direct;

// Whole-process reference; keeps every slot ever seen.
class Reference {
 public:
  // The band references are built from the member k_, not the parameter k, because they keep
  // pointing into it after the constructor returns. Each object and each ear has its own
  // reference.
  Reference(const Kernels& k, const Room& r)
      : k_(k),
        r_(r),
        analysis_(kObjects, vell_test::AnalysisReference(k_)),
        synthesis_{vell_test::SynthesisReference(k_), vell_test::SynthesisReference(k_)} {
    // D also serves as the modulus for the late and tap delays, so at least one room delay must be
    // non-zero.
    d_ = *std::max_element(r.room_delays, r.room_delays + 4);
    for (std::size_t i = 0; i < r.allpass_delays.size(); ++i) {
      allpass_.emplace_back();
    }
  }
  // The band references point into k_.
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // Histories carry over between calls, so blocks must be given in stream order, and a new stream
  // needs a new Reference.
  std::vector<double> process(const Block& b) {
    std::vector<double> out(kOutputValues);
    for (int n = 0; n < 8; ++n) {
      // Analysis and hybrid split.
      std::vector<std::vector<cd>> frames(kObjects, std::vector<cd>(kBands));
      for (int o = 0; o < kObjects; ++o) {
        // The first sample of slot n for object o, read with stride 16: slot 2 of object 3 starts
        // at 16 * 64 * 2 + 3 = 2051.
        frames[o] = analysis_[o].slot(b.objects.data() + kObjects * 64 * n + o, kObjects);
      }
      // Mixing.
      std::vector<cd> ear[2] = {std::vector<cd>(kBands), std::vector<cd>(kBands)};
      std::vector<cd> mono(kBands);
      for (int band = 0; band < kBands; ++band) {
        for (int o = 0; o < kObjects; ++o) {
          for (int e = 0; e < 2; ++e) {
            // Ordered by object, then ear, then band: object 1, ear 1, band 2 gives 2 * (3 * 77 +
            // 2) = 466 for the real part and 467 for the imaginary.
            const std::size_t w = 2 * ((2 * o + e) * 77 + band);
            ear[e][band] += cd(b.ear_weights[w], b.ear_weights[w + 1]) * frames[o][band];
          }
          mono[band] += b.sends[o] * frames[o][band];
        }
      }
      std::vector<cd> room_ear[2];
      // Must run exactly once per slot, because it appends to the allpass and line histories whose
      // length serves as the slot counter.
      room(mono, room_ear);
      for (int e = 0; e < 2; ++e) {
        for (int band = 0; band < kBands; ++band) ear[e][band] += room_ear[e][band];
        const std::vector<double> y = synthesis_[e].slot(ear[e]);
        // The ears alternate in the output. The gain is applied after synthesis, so it leaves no
        // trace in the history and a change acts at once.
        for (int kk = 0; kk < 64; ++kk) out[2 * (64 * n + kk) + e] = b.gain * y[kk];
      }
    }
    return out;
  }

 private:
  // Row of the room lines written in slot `now - age`; zero before the
  // first slot.
  const std::vector<cd>& written(std::size_t now, std::uint64_t age) const {
    static const std::vector<cd> zero(256);
    // Age 0 means the row of slot `now` itself and is valid only once that row has been pushed.
    // The result refers into lines_, so a later push_back may invalidate it.
    if (age > now) return zero;
    return lines_[now - age];
  }

  void room(const std::vector<cd>& mono, std::vector<cd>* ear) {
    const std::size_t now = lines_.size();
    std::vector<cd> x(64);
    // Only the first 64 bands feed the room; bands 64 to 76 of mono are not read.
    for (int j = 0; j < 64; ++j) x[j] = mono[j] * 0.70710677;
    // Allpasses as difference equations over their own past.
    for (std::size_t i = 0; i < allpass_.size(); ++i) {
      const std::size_t d = r_.allpass_delays[i];
      const double a = r_.allpass_coefficients[i];
      std::vector<cd> c(64), y(64);
      for (int j = 0; j < 64; ++j) {
        // Looks back d slots in this allpass's own history, zero until it is long enough. d must
        // be at least 1, as the current value is not stored yet.
        const cd cd_old = allpass_[i].size() >= d ? allpass_[i][allpass_[i].size() - d][j] : 0.0;
        c[j] = x[j] - a * cd_old;
        // With a = 0.6 and d = 1, a single input of 1 gives c = 1, y = 0.6, and in the next slot c
        // = -0.6, y = 0.6 * -0.6 + 1 = 0.64.
        y[j] = a * c[j] + cd_old;
      }
      // Pushed after all 64 bands are done, since the lookup above counts back from the history's
      // size.
      allpass_[i].push_back(c);
      x = y;
    }
    // A line of delay d reads the row written d slots ago; delay 0 reads
    // the row about to be replaced, written D slots ago.
    std::vector<cd> row(256);
    std::vector<cd> late(256);
    for (int j = 0; j < 64; ++j) {
      for (int k = 0; k < 4; ++k) {
        cd u = x[j];
        for (int m = 0; m < 4; ++m) {
          // Replacing 0 by D also keeps the age at 1 or more, as this slot's row does not exist
          // yet.
          const std::uint64_t age = r_.room_delays[m] == 0 ? d_ : r_.room_delays[m];
          u += r_.feedback[4 * k + m] * written(now, age)[4 * j + m];
        }
        const cd g(r_.line_gains[2 * (4 * j + k)], r_.line_gains[2 * (4 * j + k) + 1]);
        // The line gain scales input and feedback together, so it is part of the loop and acts
        // again on every pass.
        row[4 * j + k] = g * u;
      }
    }
    // A multiple of D reads D slots back, not the current row: with D = 7, delay 4 gives age 4 and
    // delay 14 gives age 7.
    const std::uint64_t late_age = (r_.late_delay % d_ == 0) ? d_ : r_.late_delay % d_;
    // Copied rather than held by reference, because the push_back that follows may move the rows.
    late = written(now, late_age);
    lines_.push_back(row);
    std::vector<cd> tap(256);
    for (std::size_t i = 0; i < r_.tap_delays.size(); ++i) {
      // Unlike the late read, a remainder of 0 stays 0 and reads the row just pushed, so the taps
      // must come after the push_back.
      const std::vector<cd>& src = written(now, r_.tap_delays[i] % d_);
      for (int j = 0; j < 64; ++j) {
        const cd tg(r_.tap_gains[2 * (64 * i + j)], r_.tap_gains[2 * (64 * i + j) + 1]);
        for (int k = 0; k < 4; ++k) {
          cd mix = 0.0;
          for (int m = 0; m < 4; ++m) mix += r_.tap_matrices[16 * i + 4 * k + m] * src[4 * j + m];
          tap[4 * j + k] += tg * mix;
        }
      }
    }
    for (int e = 0; e < 2; ++e) {
      // Bands 64 to 76 stay zero, which lets the caller add all 77 bands.
      ear[e].assign(kBands, 0.0);
      for (int j = 0; j < 64; ++j) {
        for (int k = 0; k < 4; ++k) {
          const std::size_t h = 2 * (256 * e + 4 * j + k);
          // The late gain weighs only the late row; the ear gain applies to the late row and the
          // taps together.
          ear[e][j] += cd(r_.ear_gains[h], r_.ear_gains[h + 1]) *
                       (r_.late_gains[4 * j + k] * late[4 * j + k] + tap[4 * j + k]);
        }
      }
    }
  }

  // Must stay declared ahead of analysis_ and synthesis_: members are initialised in declaration
  // order, and both are built from k_.
  Kernels k_;
  Room r_;
  std::uint64_t d_ = 1;
  std::vector<vell_test::AnalysisReference> analysis_;
  vell_test::SynthesisReference synthesis_[2];
  // Indexed by allpass, slot, then band, and holds the inner value c, not the output.
  std::vector<std::vector<std::vector<cd>>> allpass_;
  // Indexed by slot, then 4 * band + line.
  std::vector<std::vector<cd>> lines_;
};

}  // namespace binaural_test
