// The lane-wise transform against the scalar one, lane by lane and bit for
// bit, on values that include signed zeros and infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/cpu.h"
#include "core/fft64.h"
#include "fft64_reference.h"

namespace {

using vell::Complex;

constexpr int kMaxLanes = 4;

// Inputs for each lane: mostly noise, with exact zeros of either sign and
// infinities at a few positions.
void fill(Complex (*x)[64], int lanes, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 15);
  const double inf = std::numeric_limits<double>::infinity();
  for (int l = 0; l < lanes; ++l) {
    for (int i = 0; i < 64; ++i) {
      double v[2];
      for (double& d : v) {
        switch (pick(rng)) {
          case 0: d = 0.0; break;
          case 1: d = -0.0; break;
          default: d = g(rng); break;
        }
      }
      x[l][i] = {v[0], v[1]};
    }
  }
  // One lane entirely of zeros of mixed sign, one with an infinity.
  if (lanes > 1) {
    for (int i = 0; i < 64; ++i) x[1][i] = {i % 3 ? -0.0 : 0.0, i % 2 ? 0.0 : -0.0};
  }
  if (lanes > 2) x[2][17] = {-inf, 0.5};
}

template <typename V>
void run_lanes(const vell::Fft64Tables& t, Complex (*x)[64]) {
  constexpr int L = sizeof(V) / sizeof(double);
  V re[64];
  V im[64];
  for (int i = 0; i < 64; ++i) {
    for (int l = 0; l < L; ++l) {
      re[t.bitrev[i]][l] = x[l][i].re;
      im[t.bitrev[i]][l] = x[l][i].im;
    }
  }
  vell::fft64_lanes(t, vell::BufferLoad<V>{re, im}, vell::BufferStore<V>{re, im}, re, im);
  for (int i = 0; i < 64; ++i) {
    for (int l = 0; l < L; ++l) x[l][i] = {re[i][l], im[i][l]};
  }
}

void run_two(const vell::Fft64Tables& t, Complex (*x)[64]) { run_lanes<vell::Lanes2>(t, x); }

[[gnu::target("avx2")]] void run_four(const vell::Fft64Tables& t, Complex (*x)[64]) {
  run_lanes<vell::Lanes4>(t, x);
}

// Same bits, except that any NaN matches any NaN: which operand's NaN an
// instruction passes on, and so its sign, is the compiler's choice even in
// the scalar form.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_same_bits(const Complex* want, const Complex* got, int lane) {
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(same(want[i].re, got[i].re) && same(want[i].im, got[i].im))
        << "lane " << lane << " bin " << i << ": want " << want[i].re << "," << want[i].im
        << " got " << got[i].re << "," << got[i].im;
  }
}

TEST(DecoderTransformLanes, EveryLaneEqualsTheScalarTransform) {
  vell::Fft64Tables t;
  vell::fft64_init(&t);
  const vell_test::PlainFft64 scalar(t.bitrev, t.twiddle);
  struct Form {
    const char* name;
    int lanes;
    void (*run)(const vell::Fft64Tables&, Complex (*)[64]);
    bool available;
  };
  const bool four = vell::kernel_level() >= vell::KernelLevel::kAvx2;
  const Form forms[] = {{"two-lane", 2, run_two, true}, {"four-lane", 4, run_four, four}};
  for (const Form& f : forms) {
    if (!f.available) continue;
    SCOPED_TRACE(f.name);
    for (unsigned seed = 1; seed <= 4; ++seed) {
      Complex x[kMaxLanes][64];
      fill(x, f.lanes, seed);
      Complex want[kMaxLanes][64];
      std::memcpy(want, x, sizeof x);
      for (int l = 0; l < f.lanes; ++l) scalar(want[l]);
      f.run(t, x);
      for (int l = 0; l < f.lanes; ++l) expect_same_bits(want[l], x[l], l);
    }
  }
}

}  // namespace
