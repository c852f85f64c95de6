// Hybrid split of filter-bank bands 0, 1 and 2 into 8 + 4 + 4 hybrid bands.
//
// Sub-band q of band b is a complex-modulated 13-tap filter
//   g[t] = h_N[t] exp(i theta_q (t - 6)),  t = taps back,
// with h_N a windowed sinc of width 1/N of the slot rate (N = 8 or 4) and
// theta_q on a uniform grid of spacing 2 pi / N offset by pi / N. The
// modulations of one band sum to N at t = 6 and to a multiple of N at
// t - 6 = +-N only, where h_N is zero, so the sub-filters of a band sum to a
// pure delay of 6 slots and the fold back by plain addition is exact.
//
// Slot frequency theta of band k belongs to the physical frequency
// (theta + 2 pi m) / 64 rad/sample nearest the band centre (k + 1/2) pi / 64.
// Band 0's lower edge thus holds negative frequencies (the mirror of its
// real input), which get a negative centre frequency: a fractional delay
// exp(-2 pi i f d / fs) then turns the right way on that content.
#include <cmath>
#include <numbers>

#include "vellmix_host/kernel_set.h"

namespace vell::host {

namespace {

struct SubBand {
  int band;   // filter-bank band 0..2
  int theta;  // slot-domain centre in units of pi / 8
};

// Ordered by centre frequency within each filter-bank band.
constexpr SubBand kSubBands[kSplitBands] = {
    {0, -3}, {0, -1}, {0, 1}, {0, 3}, {0, 5}, {0, 7}, {0, -7}, {0, -5},
    {1, 6},  {1, -6}, {1, -2}, {1, 2}, {2, -2}, {2, 2}, {2, 6}, {2, -6},
};

double sub_band_theta(int s) { return kSubBands[s].theta * std::numbers::pi / 8.0; }

// Window over the 13 taps, d = t - 6.
double taper(int d) { return 0.5 + 0.5 * std::cos(std::numbers::pi * d / 7.0); }

// Low-pass of one sub-band: (1/N) sinc(d/N), exactly zero at d = +-N.
double sub_prototype(int n, int d) {
  if (d == 0) return 1.0 / n;
  if (d % n == 0) return 0.0;
  const double x = std::numbers::pi * d / n;
  return std::sin(x) / x / n * taper(d);
}

}  // namespace

int hybrid_parent_band(int b) {
  if (b < 0) return -1;
  if (b < kSplitBands) return kSubBands[b].band;
  if (b < kHybridBands) return b - kSplitBands + 3;
  return -1;
}

void build_hybrid_matrix(double* out) {
  for (std::size_t i = 0; i < kHybridMatrixSize; ++i) out[i] = 0.0;
  for (int s = 0; s < kSplitBands; ++s) {
    const int b = kSubBands[s].band;
    const int n = kSplitCount[b];
    const double theta = sub_band_theta(s);
    for (int t = 0; t < kHybridTaps; ++t) {
      const int d = t - kHybridDelaySlots;
      const double h = sub_prototype(n, d);
      double re = h;
      double im = 0.0;
      if (d != 0) {
        re = h * std::cos(theta * d);
        im = h * std::sin(theta * d);
      }
      // The real part of the band sample takes g, the imaginary part i g.
      const std::size_t real_plane = static_cast<std::size_t>((13 * (2 * b) + t) * 16 + s);
      const std::size_t imag_plane = static_cast<std::size_t>((13 * (2 * b + 1) + t) * 16 + s);
      out[2 * real_plane] = re;
      out[2 * real_plane + 1] = im;
      out[2 * imag_plane] = -im;
      out[2 * imag_plane + 1] = re;
    }
  }
}

void build_band_frequencies(double* out) {
  // One filter-bank band is fs / 128 wide; slot frequency pi is half of it.
  const double band_hz = kSampleRate / 128.0;
  for (int s = 0; s < kSplitBands; ++s) {
    const int k = kSubBands[s].band;
    // Slot frequency in units of pi, moved by whole turns next to band k.
    double x = kSubBands[s].theta / 8.0;
    while (x < k - 0.5) x += 2.0;
    while (x >= k + 1.5) x -= 2.0;
    out[s] = x * band_hz;
  }
  for (int b = kSplitBands; b < kHybridBands; ++b) {
    out[b] = (hybrid_parent_band(b) + 0.5) * band_hz;
  }
}

}  // namespace vell::host
