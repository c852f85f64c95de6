// Room configuration checks and the room's slot-by-slot behaviour, driven
// through process_room directly where single values are followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "binaural/renderer.h"
#include "fixture.h"
#include "kernel_levels.h"

using namespace binaural_test;

namespace {

// Direct access to the renderer state for the room stage.
struct State {
  vell::binaural::Renderer* r = vell::binaural::Renderer::create();
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { vell::binaural::Renderer::destroy(r); }
  std::int32_t configure(const Room& room) {
    return configure_room(reinterpret_cast<vell_binaural_renderer*>(r), room);
  }
  static std::int32_t configure_room(vell_binaural_renderer* h, const Room& room) {
    return binaural_test::configure(h, room);
  }
  // Feeds `slots` mono frames (impulse of `value` in band j at slot 0) and
  // returns band j of ear `e` per slot.
  std::vector<cd> impulse(int j, cd value, int slots, int e = 0) {
    std::vector<cd> out;
    for (int n = 0; n < slots; ++n) {
      vell::Complex mono[77] = {};
      if (n == 0) mono[j] = {value.real(), value.imag()};
      vell::Complex ears[2][77];
      r->process_room(mono, ears[0], ears[1]);
      out.emplace_back(ears[e][j].re, ears[e][j].im);
    }
    return out;
  }
};

// True when a request far beyond the machine's memory fails instead of
// being granted lazily (overcommit mode 1) or aborting the sanitizer
// runtime.
bool allocation_can_fail() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  std::FILE* f = std::fopen("/proc/sys/vm/overcommit_memory", "r");
  if (f == nullptr) return false;
  int mode = 1;
  const bool read = std::fscanf(f, "%d", &mode) == 1;
  std::fclose(f);
  return read && mode != 1;
#endif
}

constexpr const char* kBadAllpass = "binaural allpass coefficient must be below 1 in magnitude";

// Unit line gains, identity tap of delay `tap`, ear-0 gain 1 on line 0.
Room tap_room(std::uint32_t tap) {
  Room r;
  for (int j = 0; j < 64; ++j)
    for (int k = 0; k < 4; ++k) r.line_gains[2 * (4 * j + k)] = 1.0;
  for (int j = 0; j < 64; ++j) r.ear_gains[2 * (4 * j + 0)] = 1.0;
  r.tap_delays = {tap};
  r.tap_gains.assign(128, 0.0);
  for (int j = 0; j < 64; ++j) r.tap_gains[2 * j] = 1.0;
  r.tap_matrices.assign(16, 0.0);
  for (int k = 0; k < 4; ++k) r.tap_matrices[5 * k] = 1.0;
  return r;
}

}  // namespace

TEST(BinauralRoom, ConfigurationChecksInOrder) {
  struct Case {
    const char* name;
    void (*edit)(Room&, int&);
    const char* message;
  };
  // `null` picks an array to pass as null: 1 room delays, 2 feedback,
  // 3 line gains, 4 late gains, 5 ear gains, 6 allpass delays,
  // 7 allpass coefficients, 8 tap delays, 9 tap gains, 10 tap matrices.
  const Case cases[] = {
      {"band count 63", [](Room& r, int&) { r.band_count = 63; },
       "invalid binaural room configuration"},
      {"band count 65", [](Room& r, int&) { r.band_count = 65; },
       "invalid binaural room configuration"},
      {"null room delays", [](Room&, int& n) { n = 1; }, "invalid binaural room configuration"},
      {"null feedback", [](Room&, int& n) { n = 2; }, "invalid binaural room configuration"},
      {"null line gains", [](Room&, int& n) { n = 3; }, "invalid binaural room configuration"},
      {"null late gains", [](Room&, int& n) { n = 4; }, "invalid binaural room configuration"},
      {"null ear gains", [](Room&, int& n) { n = 5; }, "invalid binaural room configuration"},
      {"null allpass delays", [](Room&, int& n) { n = 6; }, "invalid binaural room configuration"},
      {"null allpass coefficients", [](Room&, int& n) { n = 7; },
       "invalid binaural room configuration"},
      {"null tap delays", [](Room&, int& n) { n = 8; }, "invalid binaural room configuration"},
      {"null tap gains", [](Room&, int& n) { n = 9; }, "invalid binaural room configuration"},
      {"null tap matrices", [](Room&, int& n) { n = 10; }, "invalid binaural room configuration"},
      {"band count before allpass delay",
       [](Room& r, int&) { r.band_count = 0; r.allpass_delays[1] = 0; },
       "invalid binaural room configuration"},
      {"allpass delay 0", [](Room& r, int&) { r.allpass_delays[2] = 0; },
       "binaural allpass delay must be positive"},
      {"allpass delay before room delay",
       [](Room& r, int&) {
         r.allpass_delays[0] = 0;
         for (auto& d : r.room_delays) d = 0;
       },
       "binaural allpass delay must be positive"},
      {"room delays all 0", [](Room& r, int&) { for (auto& d : r.room_delays) d = 0; },
       "binaural room delay must be positive"},
      {"allpass coefficient 1", [](Room& r, int&) { r.allpass_coefficients[1] = 1.0; }, kBadAllpass},
      {"allpass coefficient -1", [](Room& r, int&) { r.allpass_coefficients[0] = -1.0; }, kBadAllpass},
      {"allpass coefficient 1.5", [](Room& r, int&) { r.allpass_coefficients[2] = 1.5; }, kBadAllpass},
      {"allpass coefficient nan",
       [](Room& r, int&) { r.allpass_coefficients[2] = std::numeric_limits<double>::quiet_NaN(); },
       kBadAllpass},
      {"allpass coefficient -inf",
       [](Room& r, int&) { r.allpass_coefficients[0] = -std::numeric_limits<double>::infinity(); },
       kBadAllpass},
      {"room delay before allpass coefficient",
       [](Room& r, int&) {
         r.allpass_coefficients[0] = 2.0;
         for (auto& d : r.room_delays) d = 0;
       },
       "binaural room delay must be positive"},
      {"allpass coefficient before size",
       [](Room& r, int&) { r.allpass_coefficients[1] = 1.0; r.room_delays[1] = 0xFFFFFFFFu; },
       kBadAllpass},
      {"room lines too long", [](Room& r, int&) { r.room_delays[1] = 0xFFFFFFFFu; },
       "binaural renderer out of memory"},
      {"allpass lines too long",
       [](Room& r, int&) { r.allpass_delays = {0x80000000u, 0x80000000u, 0xFFFFFFFFu};
                           r.allpass_coefficients = {0.1, 0.2, 0.3}; },
       "binaural renderer out of memory"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (allocation_can_fail()) {
    // Passes the size check (1 TiB of room lines) but cannot be allocated.
    all.push_back({"room lines beyond memory", [](Room& r, int&) { r.room_delays[0] = 1u << 28; },
                   "binaural renderer out of memory"});
  }
  const Kernels k = random_kernels(51);
  const Room good = random_room(52);
  const Block b1 = random_block(53), b2 = random_block(54);
  const std::vector<double> expect = uninterrupted(k, good, b1, b2);

  for (const Case& c : all) {
    Room r = random_room(55);
    int null = 0;
    c.edit(r, null);
    // Before any room: the call fails and the renderer stays unconfigured.
    {
      Handle h;
      ASSERT_EQ(configure(h, k), 0);
      EXPECT_EQ(vell_binaural_renderer_configure_room(
                    h, r.band_count, static_cast<std::uint32_t>(r.allpass_delays.size()),
                    null == 6 ? nullptr : r.allpass_delays.data(),
                    null == 7 ? nullptr : r.allpass_coefficients.data(),
                    null == 1 ? nullptr : r.room_delays, null == 2 ? nullptr : r.feedback,
                    r.late_delay, null == 3 ? nullptr : r.line_gains.data(),
                    null == 4 ? nullptr : r.late_gains.data(),
                    null == 5 ? nullptr : r.ear_gains.data(),
                    static_cast<std::uint32_t>(r.tap_delays.size()),
                    null == 8 ? nullptr : r.tap_delays.data(),
                    null == 9 ? nullptr : r.tap_gains.data(),
                    null == 10 ? nullptr : r.tap_matrices.data()),
                -1)
          << c.name;
      EXPECT_STREQ(vell_binaural_renderer_last_error(h), c.message) << c.name;
      std::int32_t status = 0;
      run(h, b1, &status);
      EXPECT_EQ(status, -1) << c.name;
    }
    // Over a configured room: the old room keeps rendering exactly, with
    // its history.
    Handle h;
    ASSERT_EQ(configure(h, k), 0);
    ASSERT_EQ(configure(h, good), 0);
    run(h, b1);
    if (null == 0) {
      EXPECT_EQ(configure(h, r), -1) << c.name;
      EXPECT_STREQ(vell_binaural_renderer_last_error(h), c.message) << c.name;
      EXPECT_EQ(run(h, b2), expect) << c.name;
    }
  }
}

TEST(BinauralRoom, EmptyChainsAndSingleLiveDelayAreAccepted) {
  Handle h;
  Room r;  // no allpasses, no taps, null arrays for both
  EXPECT_EQ(configure(h, r), 0);
  for (auto& d : r.room_delays) d = 0;
  r.room_delays[3] = 5;
  EXPECT_EQ(configure(h, r), 0);
  EXPECT_STREQ(vell_binaural_renderer_last_error(h), "");
}

// One allpass of delay 1: a*s, (1 - a^2)*s, -a*(1 - a^2)*s, with
// s = 0.70710677, seen through a zero-delay identity tap.
TEST(BinauralRoom, SingleAllpassImpulseThroughZeroDelayTap) {
  const double a = 0.375;
  const double s = 0.70710677;
  for (int band : {0, 17, 63}) {
    State st;
    Room r = tap_room(0);
    r.allpass_delays = {1};
    r.allpass_coefficients = {a};
    ASSERT_EQ(st.configure(r), 0);
    const std::vector<cd> out = st.impulse(band, 1.0, 5);
    EXPECT_NEAR(out[0].real(), s * a, 1e-16);
    EXPECT_NEAR(out[1].real(), s * (1 - a * a), 1e-16);
    EXPECT_NEAR(out[2].real(), -s * a * (1 - a * a), 1e-16);
    EXPECT_NEAR(out[3].real(), s * a * a * (1 - a * a), 1e-16);
    for (const cd& v : out) EXPECT_EQ(v.imag(), 0.0);
  }
}

// Lines with delay 0 read the row about to be replaced: with delays
// (0, 0, 0, 5) each such line recirculates every 5 slots, as with delay 5.
TEST(BinauralRoom, ZeroDelayLinesActAsLongestDelay) {
  for (int line = 0; line < 3; ++line) {
    std::vector<cd> outs[2];
    for (int variant = 0; variant < 2; ++variant) {
      State st;
      Room r = tap_room(0);
      if (variant == 0) {
        r.room_delays[0] = r.room_delays[1] = r.room_delays[2] = 0;
        r.room_delays[3] = 5;
      } else {
        for (auto& d : r.room_delays) d = 5;
      }
      r.feedback[4 * 0 + line] = 0.5;  // line `line` feeds line 0
      r.feedback[4 * line + line] = line == 0 ? 0.5 : 1.0;
      ASSERT_EQ(st.configure(r), 0);
      outs[variant] = st.impulse(9, cd(1.0, -2.0), 16);
    }
    EXPECT_EQ(outs[0], outs[1]) << line;
    EXPECT_EQ(outs[0][5] != cd(0.0), true) << line;
    for (int n : {1, 2, 3, 4, 6}) EXPECT_EQ(outs[0][n], cd(0.0)) << line << " " << n;
  }
}

// The late read: delay 0 returns what was written D slots ago, D + 2 acts
// as 2, and a huge delay is taken modulo D without wrapping.
TEST(BinauralRoom, LateDelayIsTakenModuloD) {
  struct Case {
    std::uint32_t late;
    int arrival;
  };
  const Case cases[] = {{0, 5}, {2, 2}, {7, 2}, {5, 5}, {0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    State st;
    Room r;
    for (auto& d : r.room_delays) d = 5;
    for (int j = 0; j < 64; ++j) {
      r.line_gains[2 * (4 * j + 2)] = 1.0;
      r.late_gains[4 * j + 2] = 0.25;
      r.ear_gains[256 * 2 + 2 * (4 * j + 2) + 1] = 1.0;  // ear 1, line 2, gain i
    }
    r.late_delay = c.late;
    ASSERT_EQ(st.configure(r), 0);
    const std::vector<cd> out = st.impulse(30, 1.0, 12, 1);
    // 0xFFFFFFFF mod 5 = 0, so it reads as delay 0.
    const int arrival = c.late == 0xFFFFFFFFu ? 5 : c.arrival;
    for (int n = 0; n < 12; ++n) {
      const cd expect = n == arrival ? cd(0.0, 0.25 * 0.70710677) : cd(0.0);
      EXPECT_EQ(out[n], expect) << c.late << " slot " << n;
    }
  }
}

// Tap delays modulo D, including values that wrap in 32 bits, against the
// reference formulation by slot ages.
TEST(BinauralRoom, TapDelaysModuloDAndTopBandsSilent) {
  struct Case {
    std::uint32_t tap;
    int arrival;
  };
  // D = 7; 0xFFFFFFFE = 7 * 613566756 + 2, 0xFFFFFFFF the same + 3.
  const Case cases[] = {{0, 0}, {3, 3}, {9, 2}, {0xFFFFFFFEu, 2}, {0xFFFFFFFFu, 3}};
  for (const Case& c : cases) {
    State st;
    Room r = tap_room(c.tap);
    for (auto& d : r.room_delays) d = 7;
    ASSERT_EQ(st.configure(r), 0);
    const std::vector<cd> out = st.impulse(40, cd(0.0, 1.0), 10);
    for (int n = 0; n < 10; ++n) {
      const cd expect = n == c.arrival ? cd(0.0, 0.70710677) : cd(0.0);
      EXPECT_EQ(out[n], expect) << c.tap << " slot " << n;
    }
  }
  // Bands 64..76 of both ears stay zero whatever the mono frame holds.
  State st;
  ASSERT_EQ(st.configure(random_room(56)), 0);
  std::mt19937_64 rng(57);
  for (int n = 0; n < 20; ++n) {
    vell::Complex mono[77];
    for (auto& m : mono) m = {uniform(rng, 1)[0] * 100.0, uniform(rng, 1)[0] * 100.0};
    vell::Complex ears[2][77];
    st.r->process_room(mono, ears[0], ears[1]);
    for (int e = 0; e < 2; ++e)
      for (int j = 64; j < 77; ++j) {
        ASSERT_EQ(ears[e][j].re, 0.0);
        ASSERT_EQ(ears[e][j].im, 0.0);
      }
  }
}

namespace {

// The room in its plain form, one band and line at a time in complex
// values, every product and sum in the order of the room's definition;
// g * v is (g.re*v.re + g.im*(-v.im), g.re*v.im + g.im*v.re).
struct PlainRoom {
  using C = vell::Complex;
  Room r;
  std::uint32_t d = 1;
  std::vector<std::vector<std::vector<C>>> allpass;  // [allpass][position][band]
  std::vector<std::size_t> positions;
  std::vector<std::vector<C>> lines;  // [row][4 * band + line]
  std::uint32_t w = 0;

  explicit PlainRoom(const Room& room) : r(room) {
    d = *std::max_element(std::begin(r.room_delays), std::end(r.room_delays));
    for (std::uint32_t delay : r.allpass_delays) {
      allpass.emplace_back(delay, std::vector<C>(64, C{0.0, 0.0}));
    }
    positions.assign(r.allpass_delays.size(), 0);
    lines.assign(d, std::vector<C>(256, C{0.0, 0.0}));
  }
  static C mul(double gr, double gi, C v) {
    return {gr * v.re + gi * -v.im, gr * v.im + gi * v.re};
  }
  static void add(C& a, C b) { a = {a.re + b.re, a.im + b.im}; }

  void slot(const C* mono, C (*ears)[77]) {
    C x[64];
    for (int j = 0; j < 64; ++j) x[j] = {mono[j].re * 0.70710677, mono[j].im * 0.70710677};
    for (std::size_t i = 0; i < allpass.size(); ++i) {
      const double a = r.allpass_coefficients[i];
      std::vector<C>& row = allpass[i][positions[i]];
      for (int j = 0; j < 64; ++j) {
        const C v = row[j];
        const C c = {x[j].re - a * v.re, x[j].im - a * v.im};
        row[j] = c;
        x[j] = {a * c.re + v.re, a * c.im + v.im};
      }
      positions[i] = (positions[i] + 1) % allpass[i].size();
    }
    C u[64][4];
    for (int j = 0; j < 64; ++j) {
      for (int k = 0; k < 4; ++k) {
        u[j][k] = x[j];
        for (int m = 0; m < 4; ++m) {
          const C s = lines[(d + w - r.room_delays[m]) % d][4 * j + m];
          const double f = r.feedback[4 * k + m];
          add(u[j][k], {f * s.re, f * s.im});
        }
      }
    }
    const std::vector<C> late = lines[(d + w - r.late_delay % d) % d];
    for (int j = 0; j < 64; ++j)
      for (int k = 0; k < 4; ++k) {
        const int g = 2 * (4 * j + k);
        lines[w][4 * j + k] = mul(r.line_gains[g], r.line_gains[g + 1], u[j][k]);
      }
    C taps[64][4] = {};
    for (std::size_t i = 0; i < r.tap_delays.size(); ++i) {
      const std::vector<C>& row = lines[(d + w - r.tap_delays[i] % d) % d];
      for (int j = 0; j < 64; ++j) {
        for (int k = 0; k < 4; ++k) {
          C mix = {0.0, 0.0};
          for (int m = 0; m < 4; ++m) {
            const double p = r.tap_matrices[16 * i + 4 * k + m];
            add(mix, {p * row[4 * j + m].re, p * row[4 * j + m].im});
          }
          add(taps[j][k], mul(r.tap_gains[128 * i + 2 * j], r.tap_gains[128 * i + 2 * j + 1], mix));
        }
      }
    }
    w = (w + 1) % d;
    for (int e = 0; e < 2; ++e) {
      for (int j = 0; j < 64; ++j) {
        C acc = {0.0, 0.0};
        for (int k = 0; k < 4; ++k) {
          const double lg = r.late_gains[4 * j + k];
          const C t = {lg * late[4 * j + k].re + taps[j][k].re,
                       lg * late[4 * j + k].im + taps[j][k].im};
          const int g = 2 * (256 * e + 4 * j + k);
          add(acc, mul(r.ear_gains[g], r.ear_gains[g + 1], t));
        }
        ears[e][j] = acc;
      }
      for (int j = 64; j < 77; ++j) ears[e][j] = {0.0, 0.0};
    }
  }
};

}  // namespace

// The vector room against the plain one, bit for bit at every level, for
// rooms whose lines, late row and taps read the row being written, and
// for a room with more allpasses and taps than the usual four and eight.
TEST(BinauralRoom, EqualsPlainRoomAtEveryLevel) {
  Room big = random_room(58);
  big.allpass_delays = {1, 2, 3, 4, 5, 6};
  big.allpass_coefficients = {0.5, -0.4, 0.3, -0.2, 0.1, 0.6};
  std::mt19937_64 rng(59);
  for (int i = 0; i < 8; ++i) big.tap_delays.push_back(static_cast<std::uint32_t>(i * 3));
  const std::vector<double> more_gains = uniform(rng, 8 * 128);
  const std::vector<double> more_matrices = uniform(rng, 8 * 16);
  big.tap_gains.insert(big.tap_gains.end(), more_gains.begin(), more_gains.end());
  big.tap_matrices.insert(big.tap_matrices.end(), more_matrices.begin(), more_matrices.end());
  big.late_delay = 7;  // D: the row being written
  const Room rooms[] = {random_room(60), big};
  for (const Room& room : rooms) {
    for (vell::KernelLevel level : vell_test::kernel_levels()) {
      SCOPED_TRACE(vell::kernel_level_name(level));
      State st;
      ASSERT_EQ(st.configure(room), 0);
      st.r->level = level;
      PlainRoom plain(room);
      std::mt19937_64 in_rng(61);
      for (int n = 0; n < 40; ++n) {
        vell::Complex mono[77];
        for (auto& m : mono) m = {uniform(in_rng, 1)[0], uniform(in_rng, 1)[0]};
        if (n % 9 == 4) std::fill(std::begin(mono), std::end(mono), vell::Complex{0.0, -0.0});
        vell::Complex got[2][77];
        vell::Complex expect[2][77];
        st.r->process_room(mono, got[0], got[1]);
        plain.slot(mono, expect);
        ASSERT_EQ(std::memcmp(got, expect, sizeof got), 0) << "slot " << n;
      }
    }
  }
}

// Ten minutes of slots of a loud mono frame through a room at the edge of
// the range that is proven bounded: diffusers at |a| just below 1, a scaled
// orthogonal feedback matrix with unit-modulus line gains (loop norm r just
// below 1), the shortest delays, a zero-delay tap and unit late and ear
// gains. Per band, at any frequency the diffusers pass at most the input,
// the lines carry at most |G_j| / (1 - r) = 2 / (1 - r) times it and each
// ear at most 2 (late + tap) * 2 (ear gain norm) times the lines; by
// Cauchy-Schwarz no slot exceeds that times the band's input energy root.
// The input is periodic, so a bounded room settles: the last minute's peak
// is the earlier peak, where a loop on the stability edge keeps rising.
TEST(BinauralRoom, LongRunAtEdgeOfBoundedRangeStaysBounded) {
  const double r_loop = 1.0 - 1.0 / 4096.0;
  Room room = tap_room(0);
  room.allpass_delays = {1, 2};
  room.allpass_coefficients = {1.0 - 1.0 / 4096.0, -(1.0 - 1.0 / 4096.0)};
  const std::uint32_t delays[4] = {1, 2, 3, 5};
  std::copy(std::begin(delays), std::end(delays), room.room_delays);
  for (int k = 0; k < 4; ++k)
    for (int m = 0; m < 4; ++m) room.feedback[4 * k + m] = r_loop * ((k == m ? 1.0 : 0.0) - 0.5);
  for (int j = 0; j < 64; ++j) {
    for (int k = 0; k < 4; ++k) {
      const cd g = std::polar(1.0, 0.1 * j + k);
      room.line_gains[2 * (4 * j + k)] = g.real();
      room.line_gains[2 * (4 * j + k) + 1] = g.imag();
      room.late_gains[4 * j + k] = 1.0;
      for (int e = 0; e < 2; ++e) {
        const cd h = std::polar(1.0, e == 0 ? 0.0 : 0.7 * k);
        room.ear_gains[2 * (256 * e + 4 * j + k)] = h.real();
        room.ear_gains[2 * (256 * e + 4 * j + k) + 1] = h.imag();
      }
    }
  }
  State st;
  ASSERT_EQ(st.configure(room), 0);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::int64_t kSeconds = 60;
#else
  constexpr std::int64_t kSeconds = 600;
#endif
  constexpr std::int64_t kSlots = kSeconds * 48000 / 64;
  constexpr double kAmplitude = 1e6;
  double energy[64] = {};
  double peak_before[64] = {}, peak_last[64] = {};
  bool finite = true;
  for (std::int64_t n = 0; n < kSlots; ++n) {
    // Per band a mix of DC, the top slot frequency and a quarter-rate tone.
    vell::Complex mono[77] = {};
    const double alt = n % 2 == 0 ? 1.0 : -1.0;
    const cd quarter = std::pow(cd(0.0, 1.0), static_cast<int>(n % 4));
    for (int j = 0; j < 64; ++j) {
      const cd x = kAmplitude * (j % 3 == 0 ? cd(alt, 0.0) : j % 3 == 1 ? quarter
                                                                         : cd(0.5, 0.5 * alt));
      mono[j] = {x.real(), x.imag()};
      energy[j] += 0.5 * std::norm(x);  // the input scale 0.70710677, squared
    }
    vell::Complex ears[2][77];
    st.r->process_room(mono, ears[0], ears[1]);
    double* peak = n >= kSlots - kSlots / 10 ? peak_last : peak_before;
    for (int e = 0; e < 2; ++e) {
      for (int j = 0; j < 64; ++j) {
        finite = finite && std::isfinite(ears[e][j].re) && std::isfinite(ears[e][j].im);
        peak[j] = std::max(peak[j], std::hypot(ears[e][j].re, ears[e][j].im));
      }
    }
  }
  EXPECT_TRUE(finite);
  double worst_ratio = 0.0, loudest = 0.0;
  for (int j = 0; j < 64; ++j) {
    const double bound = 4.0 * 2.0 / (1.0 - r_loop) * std::sqrt(energy[j]);
    EXPECT_GT(peak_before[j], kAmplitude) << j;  // the room rings loudly
    EXPECT_LT(peak_before[j], bound) << j;
    EXPECT_LE(peak_last[j], peak_before[j] * 1.001) << j;
    worst_ratio = std::max(worst_ratio, peak_before[j] / bound);
    loudest = std::max(loudest, peak_before[j]);
  }
  std::printf("room: loudest band peak %.4g, at most %.3g of its bound\n", loudest, worst_ratio);
}
