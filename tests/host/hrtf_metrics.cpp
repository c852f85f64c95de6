/*
 * Renders noise through the two engines, turns the ear signals into half spectra and reduces each
 * pair of spectra to a few figures: time difference, level difference, spectral distance and
 * arrival lag. For a converted field, figures_against renders each direction once, compare sets
 * the result against every reference, and summarise folds the directions into maxima, root mean
 * squares and medians that are then held to limits. The time measures share one weighted
 * cross-correlation, and the level measures share one band power sum. The spectra being compared
 * must have the same transform size, because bin numbers are matched directly.
 */
#include "hrtf_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "engine_fixture.h"
#include "sofa_writer.h"
#include "vellmix_core.h"

namespace hrtf_metrics {
namespace {

constexpr double kPi = std::numbers::pi;

double bin_hz(std::size_t k, std::size_t size) {
  return kRate * static_cast<double>(k) / static_cast<double>(size);
}

// Squared magnitude of a 4th-order Butterworth low-pass at 1.5 kHz, applied
// to both ears: the "below 1.5 kHz" of the time difference.
double low_pass_power(double f) { return 1.0 / (1.0 + std::pow(std::fabs(f) / 1500.0, 8.0)); }

// Golden-section search for the maximum of g on [a, b].
template <class G>
double golden_max(G g, double a, double b) {
  // r is about 0.618 and satisfies r * r = 1 - r, so after each cut one of the two inner points is
  // already in the right place and g is evaluated only once per step. The search needs a single
  // peak in [a, b].
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = b - r * (b - a), d = a + r * (b - a);
  double gc = g(c), gd = g(d);
  // The stopping width is in the caller's own units. An interval 2 wide gets below 1e-6 after 31
  // cuts, so the cap of 50 is not what ends it.
  for (int i = 0; i < 50 && b - a > 1e-6; ++i) {
    if (gc > gd) {
      b = d;
      d = c;
      gd = gc;
      c = b - r * (b - a);
      gc = g(c);
    } else {
      a = c;
      c = d;
      gc = gd;
      d = a + r * (b - a);
      gd = g(d);
    }
  }
  return 0.5 * (a + b);
}

// Cross-correlation of two spectra at lag tau (samples), bins up to `last`,
// each bin weighted by w(k): sum over k of w Re(A conj(B) e^{i 2 pi k tau / N}).
template <class W>
double correlation(const std::vector<cd>& a, const std::vector<cd>& b, std::size_t size,
                   std::size_t last, double tau, W w) {
  // The phase advances by one complex multiplication per bin instead of a fresh sine and cosine.
  const cd step = std::polar(1.0, 2.0 * kPi * tau / static_cast<double>(size));
  cd rot = 1.0;
  double s = 0.0;
  for (std::size_t k = 0; k <= last; ++k) {
    // Only half of a real signal's spectrum is stored. Each inner bin stands for itself and its
    // conjugate mirror, so it counts twice; bin 0 and the Nyquist bin have no mirror.
    const double weight = (k == 0 || 2 * k == size) ? 1.0 : 2.0;
    s += weight * w(k) * (a[k] * std::conj(b[k]) * rot).real();
    rot *= step;
    // Repeated multiplication lets the magnitude of rot drift by rounding; every 1024 bins it is
    // brought back to 1.
    if ((k & 1023) == 1023) rot /= std::abs(rot);
  }
  return s;
}

// Peak lag of the weighted cross-correlation within +-window samples:
// integer peak from the inverse transform, then refined.
template <class W>
double peak_lag(const std::vector<cd>& a, const std::vector<cd>& b, std::size_t size,
                std::size_t last, int window, W w) {
  std::vector<cd> x(size, 0.0);
  for (std::size_t k = 0; k <= last && k <= size / 2; ++k) {
    x[k] = w(k) * a[k] * std::conj(b[k]);
    // The mirrored conjugate half makes the transform real, so its real part is the whole
    // correlation. Its scale does not matter, as only the position of the peak is used.
    if (k > 0 && 2 * k < size) x[size - k] = std::conj(x[k]);
  }
  sofa_test::fft(x, true);
  int best = 0;
  double top = -1e300;
  for (int t = -window; t <= window; ++t) {
    // Negative lags sit at the end of the circular result: with size 16384, lag -3 is at index
    // 16381. The window must not exceed size.
    const std::size_t i = static_cast<std::size_t>((t + static_cast<int>(size)) % static_cast<int>(size));
    if (x[i].real() > top) {
      top = x[i].real();
      best = t;
    }
  }
  // The true peak lies between samples, so the search covers one sample on each side of the
  // integer peak. A positive result means a is later than b: a delay of d samples in a is
  // cancelled by tau = d.
  return golden_max([&](double tau) { return correlation(a, b, size, last, tau, w); }, best - 1.0,
                    best + 1.0);
}

// The lower edge is included and the upper one is not, so adjoining bands never share a bin. The
// sum is one-sided and unscaled, and is meant for ratios.
double band_power(const std::vector<cd>& s, std::size_t size, double lo, double hi) {
  double p = 0.0;
  for (std::size_t k = 1; k <= size / 2; ++k) {
    const double f = bin_hz(k, size);
    if (f >= lo && f < hi) p += std::norm(s[k]);
  }
  return p;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// Takes its argument by value because it sorts it. An even count averages the middle pair: 1, 2,
// 4, 10 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

double octave_centre(int i) { return 125.0 * std::pow(2.0, i); }
double third_octave_centre(int i) { return 1000.0 * std::pow(2.0, (i - 10) / 3.0); }

std::vector<double> noise(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; i += 2) {
    // Box-Muller on the generator's raw output, so every library gives the same noise.
    const double u1 = (rng() + 1.0) / 4294967297.0, u2 = rng() / 4294967296.0;
    // The + 1.0 in u1 keeps it above zero, where the logarithm would be infinite; the divisor
    // keeps it below 1, so the root is real.
    const double r = std::sqrt(-2.0 * std::log(u1));
    x[i] = r * std::cos(2.0 * kPi * u2);
    // Each pair of draws yields two samples; for an odd n the second one is dropped.
    if (i + 1 < n) x[i + 1] = r * std::sin(2.0 * kPi * u2);
  }
  return x;
}

std::size_t transform_size(std::size_t n) {
  std::size_t s = 1;
  while (s < n) s *= 2;
  return s;
}

// Samples beyond size are cut off. Bins above size / 2 are dropped, since for real input they are
// conjugates of the ones kept.
std::vector<cd> spectrum(const std::vector<double>& x, std::size_t size) {
  std::vector<cd> a(size, 0.0);
  for (std::size_t i = 0; i < x.size() && i < size; ++i) a[i] = x[i];
  sofa_test::fft(a, false);
  a.resize(size / 2 + 1);
  return a;
}

bool render_sofa(const vell::host::Field& field, const double u[3], const std::vector<double>& in,
                 std::size_t tail, std::size_t size, EarSpectra* out, std::string* error) {
  const auto& ks = kernels_test::builder_set();
  vell_sofa_binaural* h = vell_sofa_binaural_create();
  if (h == nullptr) {
    *error = "out of memory";
    return false;
  }
  const double room[3] = {6.0, 8.0, 3.0}, listener[3] = {3.0, 4.0, 1.5};
  const double walls[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const uint32_t late_lengths[4] = {1013, 1237, 1459, 1601};
  const double late_gains[4] = {0.8, 0.78, 0.76, 0.74};
  const uint32_t allpass_lengths[2] = {142, 379};
  const double allpass[2] = {0.7, 0.6};
  // Each step runs only if the previous one succeeded, so the error text read after the loop
  // belongs to the first failure.
  bool ok =
      vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                           ks.entries.data(), ks.weights.data(), ks.entry_count,
                                           ks.synthesis_matrix.data(),
                                           ks.synthesis_window.data()) == 0 &&
      vell_sofa_binaural_configure_field(h, field.coefficients.data(), field.delays.data(),
                                         field.limits, field.band_frequencies.data(),
                                         field.reference_distance) == 0 &&
      vell_sofa_binaural_configure_room(h, room, listener, walls, late_lengths, late_gains, 343.3,
                                        0.32, 0.22, allpass_lengths, allpass, 0, 0) == 0 &&
      vell_sofa_binaural_set_source(h, 0, u, 0, 1.0, 1, 0, 0) == 0;
  const std::size_t total = in.size() + tail;
  std::vector<double> ears[2];
  std::vector<double> block(16 * 512), buf(1024);
  // Runs until enough frames have come out, not until the input ends: the renderer says how many
  // frames each call produced, and silence is fed once `in` is used up.
  for (std::size_t f = 0; ok && ears[0].size() < total; f += 512) {
    std::fill(block.begin(), block.end(), 0.0);
    for (std::size_t i = 0; i < 512 && f + i < in.size(); ++i) block[16 * i] = in[f + i];
    const int n = vell_sofa_binaural_process(h, block.data(), 512, buf.data(), 1.0);
    ok = n >= 0;
    for (int i = 0; i < n; ++i) {
      ears[0].push_back(buf[2 * static_cast<std::size_t>(i)]);
      ears[1].push_back(buf[2 * static_cast<std::size_t>(i) + 1]);
    }
  }
  // The message has to be copied out before the handle that supplies it is destroyed.
  if (!ok) *error = vell_sofa_binaural_last_error(h);
  vell_sofa_binaural_destroy(h);
  if (!ok) return false;
  out->size = size;
  for (int e = 0; e < 2; ++e) {
    // The last block can overshoot; cutting to total keeps the length of sound independent of
    // block size.
    ears[e].resize(total);
    out->ear[e] = spectrum(ears[e], size);
  }
  return true;
}

bool render_binaural(const cd (&weights)[2][77], const std::vector<double>& in, std::size_t tail,
                     std::size_t size, EarSpectra* out, std::string* error) {
  kernels_test::BinauralRun run;
  if (!run.ok()) {
    *error = "binaural renderer not configured";
    return false;
  }
  std::vector<cd> w0(weights[0], weights[0] + 77), w1(weights[1], weights[1] + 77);
  const std::size_t latency = vell::host::kLatencySamples;
  const std::size_t total = in.size() + tail;
  std::vector<double> signal(in);
  // The input is extended by the latency, so that total samples remain after the trim below, and
  // rounded up to whole blocks, because render skips a partial one. A need of 9217 samples becomes
  // 19 blocks, or 9728.
  signal.resize((total + latency + 511) / 512 * 512, 0.0);
  std::vector<double> ears[2];
  if (!run.render(0, signal, kernels_test::BinauralRun::weights_for_all(w0, w1), &ears[0],
                  &ears[1])) {
    *error = "binaural process failed";
    return false;
  }
  out->size = size;
  for (int e = 0; e < 2; ++e) {
    std::vector<double> x(ears[e].begin() + static_cast<std::ptrdiff_t>(latency),
                          ears[e].begin() + static_cast<std::ptrdiff_t>(latency + total));
    out->ear[e] = spectrum(x, size);
  }
  return true;
}

EarSpectra convolve(const std::vector<double>& in, const double* left, const double* right,
                    std::size_t length, const double shift[2], std::size_t size) {
  EarSpectra s;
  s.size = size;
  const std::vector<cd> x = spectrum(in, size);
  const double* irs[2] = {left, right};
  for (int e = 0; e < 2; ++e) {
    const std::vector<cd> h = spectrum(std::vector<double>(irs[e], irs[e] + length), size);
    s.ear[e].resize(size / 2 + 1);
    // Multiplying spectra convolves circularly: size must hold the input, the response and the
    // shift, or the end wraps onto the start. The phase factor delays by shift[e] samples, whole
    // or fractional.
    for (std::size_t k = 0; k <= size / 2; ++k) {
      cd v = x[k] * h[k] * std::polar(1.0, -2.0 * kPi * static_cast<double>(k) * shift[e] /
                                               static_cast<double>(size));
      // The Nyquist bin of a real signal is real, but a fractional shift would turn it complex, so
      // only its real part is kept.
      if (2 * k == size) v = v.real();
      s.ear[e][k] = v;
    }
  }
  return s;
}

double itd(const EarSpectra& s) {
  // Bins stop at 6 kHz, an eighth of the transform size. The low-pass weight there is already 1 /
  // 65537, so higher bins would add next to nothing.
  const std::size_t last = std::min(s.size / 2, static_cast<std::size_t>(6000.0 / kRate * s.size));
  auto w = [&](std::size_t k) { return low_pass_power(bin_hz(k, s.size)); };
  // Ears at most about 1 ms apart; the window leaves room for a poor field.
  return peak_lag(s.ear[0], s.ear[1], s.size, last, 96, w) / kRate;
}

void ild(const EarSpectra& s, double out[kOctaves]) {
  for (int o = 0; o < kOctaves; ++o) {
    // Edges lie half an octave either side of the centre, so neighbouring octaves meet: 1 kHz
    // covers about 707 to 1414 Hz. The top band ends near 22.6 kHz, still below Nyquist.
    const double fc = octave_centre(o), lo = fc / std::sqrt(2.0), hi = fc * std::sqrt(2.0);
    out[o] = db(band_power(s.ear[0], s.size, lo, hi) / band_power(s.ear[1], s.size, lo, hi));
  }
}

double lag(const EarSpectra& a, const EarSpectra& b, int ear) {
  const std::size_t last = std::min(a.size / 2, static_cast<std::size_t>(6000.0 / kRate * a.size));
  auto w = [&](std::size_t k) { return low_pass_power(bin_hz(k, a.size)); };
  // The window is wider than for the time difference because this lag also contains any delay
  // common to both ears, which summarise later removes.
  return peak_lag(a.ear[ear], b.ear[ear], a.size, last, 512, w);
}

double lsd(const EarSpectra& a, const EarSpectra& b, int ear) {
  double s = 0.0;
  for (int i = 0; i < kThirdOctaves; ++i) {
    // Neighbouring bands meet at a sixth of an octave from their centres. The lowest, centred at
    // 99.2 Hz, runs from 88.4 to 111.4 Hz and holds only 8 bins at a transform size of 16384, so a
    // much shorter transform would leave it nearly empty.
    const double fc = third_octave_centre(i), lo = fc * std::pow(2.0, -1.0 / 6.0),
                 hi = fc * std::pow(2.0, 1.0 / 6.0);
    const double d = db(band_power(a.ear[ear], a.size, lo, hi) / band_power(b.ear[ear], b.size, lo, hi));
    // The mean is not subtracted, so a plain gain error counts too: 2 dB too loud in every band
    // gives a distance of 2 dB.
    s += d * d;
  }
  return std::sqrt(s / kThirdOctaves);
}

// Delays are in samples and are divided by the rate to give seconds. A 12-sample delay is 0.25 ms,
// which turns a 1000 Hz band back by a quarter cycle and a -1000 Hz band forward by the same
// amount.
BandEars band_ears(const vell::host::FieldValue& v, const std::vector<double>& f) {
  BandEars e;
  for (int ear = 0; ear < 2; ++ear)
    for (int b = 0; b < 77; ++b)
      e.ear[ear][b] = v.response[ear][b] * std::polar(1.0, -2.0 * kPi * f[static_cast<std::size_t>(b)] *
                                                               v.delay[ear] / kRate);
  return e;
}

double band_itd(const BandEars& e, const std::vector<double>& f) {
  // Bands with negative centres carry conjugate values, so the signed centre
  // gives them the same term as their mirror image.
  auto r = [&](double tau) {
    double s = 0.0;
    for (int b = 0; b < 77; ++b) {
      const double fb = f[static_cast<std::size_t>(b)];
      // Beyond 4 kHz the low-pass weight is under 1 / 2500, so these bands cannot move the peak
      // noticeably.
      if (std::fabs(fb) > 4000.0) continue;
      s += low_pass_power(fb) *
           (e.ear[0][b] * std::conj(e.ear[1][b]) * std::polar(1.0, 2.0 * kPi * fb * tau)).real();
    }
    return s;
  };
  // A 10 us grid over +-1.5 ms finds the main lobe (about 600 us wide at
  // 1.5 kHz); the search then refines within one grid step.
  double best = 0.0, top = -1e300;
  for (int i = -150; i <= 150; ++i) {
    const double tau = i * 1e-5;
    const double v = r(tau);
    if (v > top) {
      top = v;
      best = tau;
    }
  }
  // r(tau) peaks where the left ear's delay exceeds the right's by tau. The
  // search runs in microseconds, as its stopping width is absolute.
  auto r_us = [&](double us) { return r(us * 1e-6); };
  // In seconds the starting interval would be 2e-5 wide and the search would stop after seven
  // cuts, with about a microsecond still open. In microseconds it narrows to 1e-6 us before the
  // result is converted back.
  return 1e-6 * golden_max(r_us, best * 1e6 - 10.0, best * 1e6 + 10.0);
}

void band_ild(const BandEars& e, const std::vector<double>& f, double out[4]) {
  for (int o = 0; o < 4; ++o) {
    const double fc = octave_centre(o), lo = fc / std::sqrt(2.0), hi = fc * std::sqrt(2.0);
    double p[2] = {0.0, 0.0};
    for (int b = 0; b < 77; ++b) {
      // The absolute value puts a band with a negative centre into the same octave as its positive
      // counterpart. Every octave needs at least one band with power in both ears for a finite
      // result.
      const double fb = std::fabs(f[static_cast<std::size_t>(b)]);
      if (fb >= lo && fb < hi)
        for (int ear = 0; ear < 2; ++ear) p[ear] += std::norm(e.ear[ear][b]);
    }
    out[o] = db(p[0] / p[1]);
  }
}

// Differences keep their sign here, rendered minus reference; summarise takes the magnitudes. The
// lag stays raw, including whatever delay all directions share.
Measures compare(const EarSpectra& rendered, const EarSpectra& reference) {
  Measures m;
  m.itd_error = itd(rendered) - itd(reference);
  double a[kOctaves], b[kOctaves];
  ild(rendered, a);
  ild(reference, b);
  for (int o = 0; o < kOctaves; ++o) m.ild_error[o] = a[o] - b[o];
  for (int e = 0; e < 2; ++e) {
    m.lsd[e] = lsd(rendered, reference, e);
    m.lag[e] = lag(rendered, reference, e);
  }
  return m;
}

Figures summarise(const std::vector<Measures>& ms) {
  Figures f;
  f.directions = ms.size();
  // Returning early leaves all figures at zero and avoids dividing by zero and taking the maximum
  // of an empty list below.
  if (ms.empty()) return f;
  double itd2 = 0, low2 = 0, high2 = 0;
  std::size_t low_n = 0, high_n = 0;
  std::vector<double> lsds, lags;
  // Starts below any possible distance, so the first ear always sets worst_lsd, even with a
  // distance of 0.
  double lsd_top = -1;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const Measures& m = ms[i];
    const double itd_us = std::fabs(m.itd_error) * 1e6;
    itd2 += itd_us * itd_us;
    if (itd_us > f.itd_max_us) {
      f.itd_max_us = itd_us;
      f.worst_itd = i;
    }
    for (int o = 0; o < kOctaves; ++o) {
      const double e = std::fabs(m.ild_error[o]);
      if (o < kLowOctaves) {
        low2 += e * e;
        ++low_n;
        if (e > f.ild_low_max) f.ild_low_max = e;
      } else {
        high2 += e * e;
        ++high_n;
        if (e > f.ild_high_max) f.ild_high_max = e;
      }
      // The maxima are already updated, so this holds only when e is the largest error so far in
      // either range, or ties with it; a tie moves the index to the later direction.
      if (e >= std::max(f.ild_low_max, f.ild_high_max)) f.worst_ild = i;
    }
    for (int e = 0; e < 2; ++e) {
      lsds.push_back(m.lsd[e]);
      lags.push_back(m.lag[e]);
      if (m.lsd[e] > lsd_top) {
        lsd_top = m.lsd[e];
        f.worst_lsd = i;
      }
    }
  }
  f.itd_rms_us = std::sqrt(itd2 / static_cast<double>(ms.size()));
  f.ild_low_rms = std::sqrt(low2 / static_cast<double>(low_n));
  f.ild_high_rms = std::sqrt(high2 / static_cast<double>(high_n));
  f.lsd_median = median(lsds);
  f.lsd_max = *std::max_element(lsds.begin(), lsds.end());
  // The median is taken as the delay common to all directions, so a few stray arrivals barely
  // shift it.
  f.common_lag = median(lags);
  // A second pass is needed because the median depends on every lag. With lags 10, 10, 10 and 13
  // the common lag is 10, and the last is off by 3 samples, or 62.5 us.
  for (std::size_t i = 0; i < ms.size(); ++i)
    for (int e = 0; e < 2; ++e) {
      const double us = std::fabs(ms[i].lag[e] - f.common_lag) / kRate * 1e6;
      if (us > f.arrival_max_us) {
        f.arrival_max_us = us;
        f.worst_arrival = i;
      }
    }
  return f;
}

std::vector<Figures> figures_against(const vell::host::Field& field, const double* directions,
                                     const std::vector<std::size_t>& idx, std::size_t ir_length,
                                     const std::vector<Reference>& references) {
  const std::vector<double> in = noise(16384, 11);
  // The tail leaves room for the whole response plus 1024 samples of delay. With 256-sample
  // responses the total is 16384 + 1280 = 17664, so the transform has 32768 points.
  const std::size_t tail = ir_length + 1024;
  const std::size_t size = transform_size(in.size() + tail);
  std::vector<std::vector<Measures>> ms(references.size());
  for (std::size_t m : idx) {
    EarSpectra rendered;
    std::string error;
    // A failed render is reported as a test failure and its direction is left out of every
    // summary. The worst_* indices therefore count rendered directions in order; they are not the
    // measurement numbers held in idx.
    if (!render_sofa(field, &directions[3 * m], in, tail, size, &rendered, &error)) {
      ADD_FAILURE() << error;
      continue;
    }
    for (std::size_t r = 0; r < references.size(); ++r)
      ms[r].push_back(compare(rendered, references[r](m, in, size)));
  }
  std::vector<Figures> f;
  for (const auto& one : ms) f.push_back(summarise(one));
  return f;
}

Reference file_reference(const vell::host::Field& field, const vell::host::HrirSet& set) {
  return [&field, &set](std::size_t m, const std::vector<double>& in, std::size_t size) {
    // The same latency is taken off both ears, so the time difference between them is unchanged. A
    // negative shift advances the response.
    const double shift[2] = {set.delays[2 * m] - field.removed_delay,
                             set.delays[2 * m + 1] - field.removed_delay};
    // Responses are stored by measurement, then ear, then sample: with length 256, measurement 2
    // has its left ear at 1024 and its right at 1280.
    const double* ir = &set.ir[2 * m * set.length];
    return convolve(in, ir, ir + set.length, set.length, shift, size);
  };
}

Figures figures_against_convolution(const vell::host::Field& field, const vell::host::HrirSet& set,
                                    const std::vector<std::size_t>& idx) {
  // One reference goes in, so exactly one summary comes back, even for an empty idx.
  return figures_against(field, set.directions.data(), idx, set.length,
                         {file_reference(field, set)})[0];
}

// These checks do not stop the test, so one run shows every limit exceeded. A value equal to its
// limit passes, and a NaN fails.
void expect_figures_within(const Figures& f, const Limits& l, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_LE(f.itd_max_us, l.itd_max_us);
  EXPECT_LE(f.itd_rms_us, l.itd_rms_us);
  EXPECT_LE(f.ild_low_max, l.ild_low_max);
  EXPECT_LE(f.ild_low_rms, l.ild_low_rms);
  EXPECT_LE(f.ild_high_max, l.ild_high_max);
  EXPECT_LE(f.ild_high_rms, l.ild_high_rms);
  EXPECT_LE(f.lsd_median, l.lsd_median);
  EXPECT_LE(f.lsd_max, l.lsd_max);
  EXPECT_LE(f.arrival_max_us, l.arrival_max_us);
}

// Margins are limit minus value, so a negative margin marks a figure over its limit.
std::string report(const char* label, const Figures& f, const Limits& l) {
  char buf[2048];
  std::snprintf(
      buf, sizeof buf,
      "%s: %zu directions\n"
      "  ITD error max %6.1f us (limit %5.1f, margin %6.1f)  rms %6.1f us (limit %5.1f, margin %6.1f)\n"
      "  ILD 125 Hz-2 kHz max %5.2f dB (limit %4.1f, margin %5.2f)  rms %5.2f dB (limit %4.1f, margin %5.2f)\n"
      "  ILD 4-16 kHz     max %5.2f dB (limit %4.1f, margin %5.2f)  rms %5.2f dB (limit %4.1f, margin %5.2f)\n"
      "  LSD median %5.2f dB (limit %4.1f, margin %5.2f)  max %5.2f dB (limit %4.1f, margin %5.2f)\n"
      "  arrival error max %6.1f us (limit %5.1f, margin %6.1f) after common lag %.2f samples\n"
      "  worst directions (index): ITD %zu, ILD %zu, LSD %zu, arrival %zu\n",
      label, f.directions, f.itd_max_us, l.itd_max_us, l.itd_max_us - f.itd_max_us, f.itd_rms_us,
      l.itd_rms_us, l.itd_rms_us - f.itd_rms_us, f.ild_low_max, l.ild_low_max,
      l.ild_low_max - f.ild_low_max, f.ild_low_rms, l.ild_low_rms, l.ild_low_rms - f.ild_low_rms,
      f.ild_high_max, l.ild_high_max, l.ild_high_max - f.ild_high_max, f.ild_high_rms,
      l.ild_high_rms, l.ild_high_rms - f.ild_high_rms, f.lsd_median, l.lsd_median,
      l.lsd_median - f.lsd_median, f.lsd_max, l.lsd_max, l.lsd_max - f.lsd_max,
      f.arrival_max_us, l.arrival_max_us, l.arrival_max_us - f.arrival_max_us, f.common_lag,
      f.worst_itd, f.worst_ild, f.worst_lsd, f.worst_arrival);
  return buf;
}

}  // namespace hrtf_metrics
