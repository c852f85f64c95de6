#include "vellmix_host/ear_weights.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <vector>

#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"

namespace vell::host {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kBandCount = 77;
constexpr double kSlot = 64.0;

// Level of each band's region when a delay d (samples, below one slot) is
// applied as one phase per band, relative to an exact delay: rendered once
// through the SOFA renderer with an omnidirectional unit field, impulses at
// four offsets within a slot, power averaged over the band's region.
constexpr double kStep = 2.0;
constexpr int kPoints = 33;  // 0, 2, .., 64

struct PhaseLevel {
  double gain[kPoints][kBandCount];
  bool ok = false;
};

void band_region(const std::vector<double>& freqs, int b, double* lo, double* hi) {
  double width = kSampleRate / 128.0;
  if (b < kSplitBands) width /= kSplitCount[hybrid_parent_band(b)];
  const double f = std::fabs(freqs[static_cast<std::size_t>(b)]);
  *lo = std::max(0.0, f - width / 2);
  *hi = std::min(kSampleRate / 2, f + width / 2);
}

// Forward transform of a power-of-two length real signal (plain radix 2).
std::vector<std::complex<double>> transform(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> a(x.begin(), x.end());
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * kPi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> t = 1.0;
      for (std::size_t k = 0; k < len / 2; ++k, t *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * t;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  return a;
}

bool measure(PhaseLevel* t) {
  const KernelSet& ks = default_kernel_set();
  constexpr int impulses = 4, spacing = 4096, window = 4096;
  constexpr int total = impulses * spacing + 2048;
  const double inv_y0 = std::sqrt(4.0 * kPi);
  const double room[3] = {6.0, 8.0, 3.0}, listener[3] = {2.0, 3.0, 1.5};
  const double walls[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const uint32_t late_lengths[4] = {1013, 1237, 1459, 1601};
  const double late_gains[4] = {0.8, 0.78, 0.76, 0.74};
  const uint32_t allpass_lengths[2] = {142, 379};
  const double allpass[2] = {0.7, 0.6};
  const double ahead[3] = {0.0, 1.0, 0.0};
  std::vector<double> field(11088, 0.0), delays(72, 0.0);
  for (int b = 0; b < kBandCount; ++b) field[static_cast<std::size_t>(2 * b)] = inv_y0;
  std::vector<double> in(16 * 512), block(2 * 512), out(total);
  for (int di = 0; di < kPoints; ++di) {
    const double d = std::min(kStep * di, kSlot - 0.05);
    delays[0] = d * inv_y0;
    const double limits[4] = {0.0, kSlot, 0.0, 0.0};
    vell_sofa_binaural* h = vell_sofa_binaural_create();
    bool ok =
        h != nullptr &&
        vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                             ks.entries.data(), ks.weights.data(), ks.entry_count,
                                             ks.synthesis_matrix.data(),
                                             ks.synthesis_window.data()) == 0 &&
        vell_sofa_binaural_configure_field(h, field.data(), delays.data(), limits,
                                           ks.band_frequencies.data(), 1.0) == 0 &&
        vell_sofa_binaural_configure_room(h, room, listener, walls, late_lengths, late_gains,
                                          343.3, 0.32, 0.22, allpass_lengths, allpass, 0, 0) == 0 &&
        vell_sofa_binaural_set_source(h, 0, ahead, 0, 1.0, 1, 0, 0) == 0;
    int written = 0;
    for (int start = 0; ok && written < total; start += 512) {
      std::fill(in.begin(), in.end(), 0.0);
      for (int j = 0; j < impulses; ++j) {
        const int at = 1024 + j * spacing + j * 17;  // different offsets in a slot
        if (at >= start && at < start + 512) in[static_cast<std::size_t>(16 * (at - start))] = 1.0;
      }
      const int n = vell_sofa_binaural_process(h, in.data(), 512, block.data(), 1.0);
      ok = n >= 0;
      for (int i = 0; ok && i < n && written < total; ++i)
        out[static_cast<std::size_t>(written++)] = block[static_cast<std::size_t>(2 * i)];
    }
    vell_sofa_binaural_destroy(h);
    if (!ok) return false;
    std::vector<double> power(window / 2 + 1, 0.0);
    for (int j = 0; j < impulses; ++j) {
      const int at = 1024 + j * spacing + j * 17;
      const auto first = out.begin() + at - 1024;
      const auto s = transform(std::vector<double>(first, first + window));
      for (std::size_t k = 0; k <= window / 2; ++k) power[k] += std::norm(s[k]) / impulses;
    }
    for (int b = 0; b < kBandCount; ++b) {
      double lo, hi, sum = 0.0;
      band_region(ks.band_frequencies, b, &lo, &hi);
      int count = 0;
      for (int k = 0; k <= window / 2; ++k) {
        const double f = k * kSampleRate / window;
        if (f >= lo && f <= hi) {
          sum += power[static_cast<std::size_t>(k)];
          ++count;
        }
      }
      t->gain[di][b] = count > 0 ? std::sqrt(sum / count) : 1.0;
    }
  }
  return true;
}

const PhaseLevel& phase_level() {
  static PhaseLevel table;
  static std::once_flag once;
  std::call_once(once, [] { table.ok = measure(&table); });
  return table;
}

double level_at(const PhaseLevel& t, int band, double d) {
  const double x = std::clamp(d, 0.0, kSlot) / kStep;
  const int i = std::min(kPoints - 2, static_cast<int>(x));
  const double a = x - i;
  return (1.0 - a) * t.gain[i][band] + a * t.gain[i + 1][band];
}

}  // namespace

double ear_weights_from_field(const Field& field, const double direction[3], double gain,
                              double* out) {
  const FieldValue v = evaluate_field(field, direction);
  const double early = std::fmin(v.delay[0], v.delay[1]), late = std::fmax(v.delay[0], v.delay[1]);
  // While both ears fall into one slot, the whole slots are what the SOFA
  // renderer applies as a delay and the rest is its own per-band phase: the
  // weights are its path gains. Ears in different slots cannot be matched
  // that way (a whole slot as phase wrecks the band), so both are advanced
  // by whole samples to put the earlier ear near 0, and each band is
  // rescaled from the level the SOFA renderer's phase keeps to the level
  // this smaller phase keeps.
  double base = kSlot * std::floor(early / kSlot);
  const bool one_slot = !(late - base >= kSlot);  // also true for NaN delays
  if (!one_slot) base = std::floor(early);
  const PhaseLevel* level = one_slot ? nullptr : &phase_level();
  if (level != nullptr && !level->ok) level = nullptr;  // no memory: phase only
  if (!std::isfinite(base)) base = 0.0;
  for (int e = 0; e < kFieldEars; ++e) {
    const double rest = v.delay[e] - base;
    const double frac = v.delay[e] - kSlot * std::floor(v.delay[e] / kSlot);
    for (int b = 0; b < kBandCount; ++b) {
      // Bands with a negative centre take the phase of a negative frequency,
      // which delays their mirrored content the right way.
      const double f = field.band_frequencies[static_cast<std::size_t>(b)];
      double g = gain;
      if (level != nullptr && rest < kSlot)
        g *= level_at(*level, b, frac) / level_at(*level, b, rest);
      const std::complex<double> w =
          g * v.response[e][b] * std::polar(1.0, -2.0 * kPi * f * rest / kSampleRate);
      out[2 * (77 * e + b)] = w.real();
      out[2 * (77 * e + b) + 1] = w.imag();
    }
  }
  return base;
}

}  // namespace vell::host
