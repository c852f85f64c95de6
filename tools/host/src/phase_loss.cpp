// The SOFA renderer's level loss for a sub-slot ear delay, measured through
// the renderer itself, for the field fit and for ear weights.
#include "phase_loss.h"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"

namespace vell::host {
namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kBandCount = kPhaseLossBands;

// Band regions on the positive frequency axis: the band's centre +- half
// its width (a filter-bank band is 375 Hz wide, split bands narrower).
void band_region(const std::vector<double>& freqs, int b, double* lo, double* hi) {
  // A split band gets its parent's width divided by the split count: 375 / 8 = 46.875 Hz within
  // band 0, 375 / 4 = 93.75 Hz within bands 1 and 2.
  double width = kSampleRate / 128.0;
  if (b < kSplitBands) {
    const int parent = hybrid_parent_band(b);
    width /= kSplitCount[parent];
  }
  // Split bands can have negative centres. A real signal has the same power at f and -f, so a
  // centre of -46.875 Hz is measured around +46.875 Hz.
  const double f = std::fabs(freqs[static_cast<std::size_t>(b)]);
  *lo = std::max(0.0, f - width / 2);
  *hi = std::min(kSampleRate / 2, f + width / 2);
}

// Renders impulses through the SOFA renderer with an omnidirectional unit
// field delayed by d and measures each band region's power against an exact
// delay (power 1 per bin).
bool measure(PhaseLossTable* table, std::string* error) {
  const KernelSet& ks = default_kernel_set();
  // The spacing is as long as the window, so the four analysis segments never overlap.
  const int impulses = 4, spacing = 4096, window = 4096;
  const int total = impulses * spacing + 2048;  // multiple of 64
  Eigen::FFT<double> fft;
  // The constant spherical harmonic is 1 / sqrt(4 pi); a coefficient of sqrt(4 pi) makes the field
  // exactly 1 in every direction.
  const double inv_y0 = std::sqrt(4.0 * kPi);
  for (int di = 0; di < kPhaseLossPoints; ++di) {
    // The last point would be a whole slot, which leaves no sub-slot part to measure. It is taken
    // just below, at 63.95, and stored as the point for 64.
    const double d = std::min(kPhaseLossStep * di, 63.95);
    vell_sofa_binaural* h = vell_sofa_binaural_create();
    if (h == nullptr) throw std::bad_alloc();
    // 11088 is 2 * 72 * 77. Just the entries 2b for the 77 bands are set, and all the others stay
    // zero.
    std::vector<double> field(11088, 0.0), delays(72, 0.0);
    for (int b = 0; b < kBandCount; ++b) field[static_cast<std::size_t>(2 * b)] = inv_y0;
    delays[0] = d * inv_y0;
    const double limits[4] = {0.0, 64.0, 0.0, 0.0};
    const double size[3] = {6.0, 8.0, 3.0}, listener[3] = {2.0, 3.0, 1.5};
    const double walls[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    const uint32_t late_lengths[4] = {1013, 1237, 1459, 1601};
    const double late_gains[4] = {0.8, 0.78, 0.76, 0.74};
    const uint32_t allpass_lengths[2] = {142, 379};
    const double allpass_coefficients[2] = {0.7, 0.6};
    const double position[3] = {0.0, 1.0, 0.0};
    bool ok =
        vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                             ks.entries.data(), ks.weights.data(), ks.entry_count,
                                             ks.synthesis_matrix.data(),
                                             ks.synthesis_window.data()) == 0 &&
        vell_sofa_binaural_configure_field(h, field.data(), delays.data(), limits,
                                           ks.band_frequencies.data(), 1.0) == 0 &&
        vell_sofa_binaural_configure_room(h, size, listener, walls, late_lengths, late_gains,
                                          343.3, 0.32, 0.22, allpass_lengths,
                                          allpass_coefficients, 0, 0) == 0 &&
        vell_sofa_binaural_set_source(h, 0, position, 0, 1.0, 1, 0, 0) == 0;
    std::vector<double> out(static_cast<std::size_t>(2 * total), 0.0);
    if (ok) {
      std::vector<double> in(static_cast<std::size_t>(16 * 512), 0.0), block(2 * 512);
      int written = 0;
      // Feeds 1024 samples more than are kept, so that output held back by the renderer's latency
      // can still arrive; the copy below stops at total.
      for (int start = 0; start < total + 1024 && ok; start += 512) {
        std::fill(in.begin(), in.end(), 0.0);
        for (int j = 0; j < impulses; ++j) {
          // 1024 is a multiple of 64, so the steps of 17 put the impulses at offsets 0, 17, 34 and
          // 51 within a slot. Averaging over them evens out the dependence on the position in the
          // slot.
          const int t = 1024 + j * spacing + j * 17;  // different offsets in a slot
          if (t >= start && t < start + 512) in[static_cast<std::size_t>(16 * (t - start))] = 1.0;
        }
        const int n = vell_sofa_binaural_process(h, in.data(), 512, block.data(), 1.0);
        if (n < 0) {
          ok = false;
          break;
        }
        for (int i = 0; i < n && written < total; ++i, ++written)
          out[static_cast<std::size_t>(written)] = block[static_cast<std::size_t>(2 * i)];
      }
    }
    // The error text is fetched through the handle, so it must be copied before the handle is
    // destroyed.
    if (!ok) {
      *error = std::string("renderer calibration failed: ") + vell_sofa_binaural_last_error(h);
      vell_sofa_binaural_destroy(h);
      return false;
    }
    vell_sofa_binaural_destroy(h);
    std::vector<double> power(window / 2 + 1, 0.0);
    for (int j = 0; j < impulses; ++j) {
      const int t = 1024 + j * spacing + j * 17;
      std::vector<double> seg(static_cast<std::size_t>(window));
      // The segment starts 1024 samples before the impulse. The last one ends at 3 * 4113 + 4096 =
      // 16435, within the 18432 samples of total.
      for (int i = 0; i < window; ++i) seg[static_cast<std::size_t>(i)] = out[static_cast<std::size_t>(t - 1024 + i)];
      std::vector<cd> spec;
      fft.fwd(spec, seg);
      // Powers are averaged, not spectra, so the different impulse times cannot cancel each other
      // through their phases.
      for (int k = 0; k <= window / 2; ++k) power[static_cast<std::size_t>(k)] += std::norm(spec[static_cast<std::size_t>(k)]) / impulses;
    }
    for (int b = 0; b < kBandCount; ++b) {
      double lo, hi;
      band_region(ks.band_frequencies, b, &lo, &hi);
      double sum = 0.0;
      int n = 0;
      for (int k = 0; k <= window / 2; ++k) {
        // Bins lie 48000 / 4096 = 11.72 Hz apart. The region from 23.4375 to 70.3125 Hz takes bins
        // 2 to 6, both ends included.
        const double f = k * kSampleRate / window;
        if (f >= lo && f <= hi) {
          sum += power[static_cast<std::size_t>(k)];
          ++n;
        }
      }
      // An exact delay has power 1 in each bin, so the root of the mean power is the amplitude
      // gain itself. A region without bins counts as lossless.
      table->gain[di][b] = n > 0 ? std::sqrt(sum / n) : 1.0;
    }
  }
  return true;
}

}  // namespace

// A failed measurement is remembered and reported again on each later call. An exception such as
// std::bad_alloc leaves the once flag unset, so the next call measures again. error must not be
// null.
const PhaseLossTable* phase_loss_table(std::string* error) {
  static std::once_flag once;
  static PhaseLossTable table;
  static bool ok = false;
  static std::string failure;
  std::call_once(once, [] { ok = measure(&table, &failure); });
  if (!ok) {
    *error = failure;
    return nullptr;
  }
  return &table;
}

// A delay of 67 becomes 3, so x = 1.5 and the result is halfway between points 1 and 2; a delay of
// -1 becomes 63.
double phase_loss_at(const PhaseLossTable& t, int band, double delay) {
  double frac = delay - 64.0 * std::floor(delay / 64.0);
  const double x = frac / kPhaseLossStep;
  // Rounding can turn a tiny negative delay into exactly 64; the limit keeps i + 1 inside the
  // table.
  const int i = std::min(kPhaseLossPoints - 2, static_cast<int>(x));
  const double a = x - i;
  return (1.0 - a) * t.gain[i][band] + a * t.gain[i + 1][band];
}

}  // namespace vell::host
