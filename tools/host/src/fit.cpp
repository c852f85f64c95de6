// Fitting an order-5 field to measured HRIRs.
//
// Per ear and measurement: the arrival time (onset at -20 dB of the peak on
// an 8x oversampled response, plus Data.Delay), advanced so the smallest is
// 0, fitted to spherical harmonics with a smoothness-weighted Tikhonov term
// so grid holes stay tame; the ears' mean and their difference are fitted
// apart, the difference reweighted toward its largest errors (an L4 fit), as
// the time difference is judged by its worst direction. Per band: the
// response at the band centre with the
// fitted delay taken out, divided by the level the renderer loses when it
// applies the sub-slot part of that delay as one phase per band, fitted as
// complex values at low frequencies and by magnitude least squares above
// options.magnitude_above: phase carried over from the band below, turned by
// the responses' common delay, and relative rather than absolute errors.
// Complex bands above kCorrectedAbove take a few magnitude iterations from
// their own complex fit's phase, which keeps the phase (and so the time
// difference) near the measured one while the level follows the magnitudes.
// Above kLevelMatchAbove the magnitude fits are then repeated a few times
// against a target that keeps the model's shape within each third octave but
// the measured level of that third octave per direction and ear, directions
// whose level is far off weighted up from pass to pass (Lawson's reweighting
// toward the smallest worst error, as the levels are judged by their worst
// direction): order 5 cannot follow sharp notches, and matching band by band
// spends the fit on them instead of on the levels.
#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>

#include "phase_loss.h"
#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/sofa.h"
#include "vellmix_host/spherical_head.h"

namespace vell::host {
namespace {

using cd = std::complex<double>;
using Eigen::MatrixXcd;
using Eigen::MatrixXd;
using Eigen::VectorXcd;
using Eigen::VectorXd;

constexpr double kPi = 3.14159265358979323846;
constexpr int kBandCount = 77;
constexpr int kOversample = 8;
constexpr double kOnsetThreshold = 0.1;  // -20 dB of the peak
constexpr int kMagnitudeIterations = 8;
// From here to options.magnitude_above, complex fits are magnitude-corrected
// (the KEMAR set, 1.4-2.8 kHz octave: ILD error max 3.9 dB against 4.2 for
// the plain complex fit; more iterations lower it further but move the
// low-frequency phase and so the time difference at held-out directions).
constexpr double kCorrectedAbove = 1500.0;
constexpr int kCorrectionIterations = 2;
// Relative-error floor of the corrected bands, below kRelativeFloor: the
// quieter directions' phase there still shows in the time difference (the
// KEMAR set: held-out ITD error max 37 against 43 us at 0.5; 0.15 costs the
// ILD below 2 kHz). Their magnitude iterations keep the full Tikhonov weight,
// which holds them near the sphere over a grid's hole.
constexpr double kCorrectedFloor = 0.25;
constexpr int kMinimumFitDirections = 36;
// Magnitude fits weight each direction by 1 / max(|target|^2, floor^2 * mean
// square): loud directions count for their relative error, so the shadowed
// ear is not given up for the bright one.
constexpr double kRelativeFloor = 0.5;
// Magnitudes are smoother over the sphere than complex values and need less
// of the Tikhonov weight (the KEMAR set: ILD error rms 4-16 kHz 1.35 dB
// against 1.49 at the full weight, no change at the grid's hole).
constexpr double kMagnitudeRegularisation = 0.3;
// Level matching: from the 4 kHz octave's lower edge (bands below feed the
// time difference), kLevelPasses refits. Each pass a direction's weight is
// its weight before raised to kLevelMemory, times its third-octave error in
// dB (the larger of its ILD error and the ear's own) but no less than
// kLevelFloorDb, so only directions more than that far off gain weight and
// the weights settle instead of growing without end. The KEMAR set: ILD
// error 4-16 kHz max 3.8 dB against 5.5 without. A lower floor or full memory
// piles the weight onto a few directions, and a grid's hole next to them is
// then extrapolated far off (the sphere below -40 degrees: 7 to 17 dB at a
// floor of 0.5 to 2.5 dB, against 2.8).
constexpr double kLevelMatchAbove = 2828.4;
constexpr int kLevelPasses = 8;
constexpr double kLevelFloorDb = 3.25;
constexpr double kLevelMemory = 0.9;
// Interaural delay: kInterauralIterations reweightings by the squared
// residual (no less than kInterauralFloor samples, about 5 us).
constexpr int kInterauralIterations = 4;
constexpr double kInterauralFloor = 0.24;

// ---------------------------------------------------------------------------
// Measurement analysis.

// Onset of x (samples, sub-sample) at kOnsetThreshold of the peak of the
// band-limited 8x oversampled response.
double onset(const double* x, std::size_t n, Eigen::FFT<double>& fft) {
  std::size_t len = 1;
  while (len < 2 * n) len *= 2;
  std::vector<double> padded(len, 0.0);
  std::copy(x, x + n, padded.begin());
  std::vector<cd> spec;
  fft.fwd(spec, padded);
  // The response is real: the wide spectrum is given by its lower half
  // (the Nyquist bin split evenly between its two sides) and its inverse
  // taken as a real transform.
  const std::size_t up = len * kOversample;
  std::vector<cd> wide(up / 2 + 1, cd(0.0, 0.0));
  for (std::size_t k = 0; k < len / 2; ++k) wide[k] = spec[k];
  wide[len / 2] = spec[len / 2] * 0.5;
  std::vector<double> fine(up);
  fft.inv(fine.data(), wide.data(), static_cast<Eigen::Index>(up));
  const std::size_t used = n * kOversample;
  double peak = 0.0;
  for (std::size_t i = 0; i < used; ++i) peak = std::max(peak, std::fabs(fine[i]));
  const double level = kOnsetThreshold * peak;
  for (std::size_t i = 0; i < used; ++i) {
    const double v = std::fabs(fine[i]);
    if (v >= level) {
      if (i == 0) return 0.0;
      const double prev = std::fabs(fine[i - 1]);
      const double a = (level - prev) / (v - prev);
      return (static_cast<double>(i - 1) + a) / kOversample;
    }
  }
  return 0.0;
}

// Area weight of each direction: the inverse of the number of directions
// within a cap around it, so dense regions of a grid do not dominate.
std::vector<double> area_weights(const std::vector<const double*>& dirs) {
  const std::size_t n = dirs.size();
  // Cap radius from the mean spacing of n points on the sphere.
  const double spacing = std::sqrt(4.0 * kPi / static_cast<double>(n));
  const double cos_cap = std::cos(std::min(kPi / 2, 1.5 * spacing));
  std::vector<double> w(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double count = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double c = dirs[i][0] * dirs[j][0] + dirs[i][1] * dirs[j][1] + dirs[i][2] * dirs[j][2];
      if (c >= cos_cap) count += 1.0;
    }
    w[i] = 1.0 / count;
  }
  double sum = 0.0;
  for (double v : w) sum += v;
  for (double& v : w) v *= 4.0 * kPi / sum;
  return w;
}

// Common delay (samples) of the delay-free responses above `above` Hz: the
// median over fit directions and ears of the lag at which a zero-phase
// response of the same band magnitudes best matches the measured one.
double magnitude_group_delay(const std::vector<VectorXcd>& target, const std::vector<double>& freqs,
                             const std::vector<std::size_t>& fit_idx, double above) {
  std::vector<int> bands;
  for (int b = 0; b < kBandCount; ++b)
    if (freqs[static_cast<std::size_t>(b)] > above) bands.push_back(b);
  if (bands.empty()) return 0.0;
  // Lags of -16..64 samples in quarter samples.
  const int steps = 321;
  const std::size_t nb = bands.size();
  std::vector<cd> turn(static_cast<std::size_t>(steps) * nb);
  for (int k = 0; k < steps; ++k)
    for (std::size_t j = 0; j < nb; ++j)
      turn[static_cast<std::size_t>(k) * nb + j] =
          std::polar(1.0, 2.0 * kPi * freqs[static_cast<std::size_t>(bands[j])] * (0.25 * k - 16.0) / kSampleRate);
  std::vector<double> lags;
  std::vector<cd> v(nb);
  for (std::size_t m : fit_idx) {
    for (int e = 0; e < 2; ++e) {
      for (std::size_t j = 0; j < nb; ++j) {
        const cd t = target[static_cast<std::size_t>(2 * bands[j] + e)](static_cast<Eigen::Index>(m));
        v[j] = t * std::abs(t);
      }
      double best = 0.0, top = -1.0;
      for (int k = 0; k < steps; ++k) {
        cd s = 0.0;
        for (std::size_t j = 0; j < nb; ++j) s += v[j] * turn[static_cast<std::size_t>(k) * nb + j];
        if (std::norm(s) > top) {
          top = std::norm(s);
          best = 0.25 * k - 16.0;
        }
      }
      lags.push_back(best);
    }
  }
  std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
  return lags[lags.size() / 2];
}

// Two doubles in one SSE2 register (the x86-64 baseline): a complex
// value's two parts, or two rows of a column. g++ -O2 leaves loops like
// these scalar by itself. Each lane does what the scalar code would.
typedef double Pair __attribute__((vector_size(16), may_alias));
static_assert(sizeof(cd) == sizeof(Pair));

// A real matrix times a complex vector: one pass over the columns, both
// parts at once (Eigen would copy each part out and pass over A twice).
VectorXcd times(const MatrixXd& A, const VectorXcd& x) {
  const Eigen::Index rows = A.rows();
  VectorXcd y = VectorXcd::Zero(rows);
  Pair* out = reinterpret_cast<Pair*>(y.data());
  const Pair* in = reinterpret_cast<const Pair*>(x.data());
  // Four columns a pass, added in column order: the sums of one column at
  // a time, with a quarter of the loads and stores of the result.
  const Eigen::Index cols = A.cols(), quads = cols - cols % 4;
  for (Eigen::Index c = 0; c < quads; c += 4) {
    const double* a = A.data() + c * rows;
    const Pair x0 = in[c], x1 = in[c + 1], x2 = in[c + 2], x3 = in[c + 3];
    for (Eigen::Index r = 0; r < rows; ++r) {
      Pair o = out[r];
      o += a[r] * x0;
      o += a[rows + r] * x1;
      o += a[2 * rows + r] * x2;
      o += a[3 * rows + r] * x3;
      out[r] = o;
    }
  }
  for (Eigen::Index c = quads; c < cols; ++c) {
    const double* a = A.data() + c * rows;
    const Pair xc = in[c];
    for (Eigen::Index r = 0; r < rows; ++r) out[r] += a[r] * xc;
  }
  return y;
}

int degree_of(int c) {
  int l = 0;
  while ((l + 1) * (l + 1) <= c) ++l;
  return l;
}

// Weighted, regularised least squares: c = A^-1 Y^T W t minimises
// sum_i w_i |Y_i c - t_i|^2 + lambda tr/36 * sum_c (1 + l(l+1)) |c_c|^2.
// A is factored once. A fit that applies it to a few vectors solves for
// each (a 36 x n product and two 36 x 36 triangular solves); one applied to
// many takes the 36 x n matrix A^-1 Y^T W.
class Solver {
 public:
  Solver(const MatrixXd& Y, const std::vector<double>& w, double lambda) : ytw_(36, Y.rows()) {
    const Eigen::Index n = Y.rows();
    for (Eigen::Index i = 0; i < n; ++i)
      ytw_.col(i) = Y.row(i).transpose() * w[static_cast<std::size_t>(i)];
    // Only the lower triangle: A is symmetric, and LDLT reads no more.
    // Column by column, each a sum of scaled basis columns in measurement
    // order; at 36 rows Eigen's packed product costs more than it does.
    Eigen::Matrix<double, 36, 36> A = Eigen::Matrix<double, 36, 36>::Zero();
    for (int j = 0; j < 36; ++j) {
      // From the pair holding row j; the row above it, when there is one,
      // lies in the upper triangle and is cleared after.
      const int p0 = j / 2;
      Pair* a = reinterpret_cast<Pair*>(A.data() + 36 * j);
      // Measurements four at a time, added in their order.
      const double* yj = Y.data() + n * j;
      const Pair* col = reinterpret_cast<const Pair*>(ytw_.data());
      Eigen::Index k = 0;
      for (; k + 4 <= n; k += 4) {
        const Pair* c0 = col + 18 * k;
        for (int p = p0; p < 18; ++p) {
          Pair s = a[p];
          s += c0[p] * yj[k];
          s += c0[18 + p] * yj[k + 1];
          s += c0[36 + p] * yj[k + 2];
          s += c0[54 + p] * yj[k + 3];
          a[p] = s;
        }
      }
      for (; k < n; ++k)
        for (int p = p0; p < 18; ++p) a[p] += col[18 * k + p] * yj[k];
      if (j % 2 == 1) A(j - 1, j) = 0.0;
    }
    const double scale = lambda * A.trace() / 36.0;
    for (int c = 0; c < 36; ++c) {
      const int l = degree_of(c);
      A(c, c) += scale * (1.0 + l * (l + 1.0));
    }
    ldlt_.compute(A);
    // The factor again as plain arrays for solve: at this size Eigen's
    // blocked triangular solves cost several times their arithmetic.
    const auto& f = ldlt_.matrixLDLT();
    for (int i = 0; i < 36; ++i) {
      for (int j = 0; j < 36; ++j) lower_[i][j] = j < i ? f(i, j) : 0.0;
      d_[i] = f(i, i);
      swap_[i] = static_cast<int>(ldlt_.transpositionsP().indices()(i));
    }
  }
  VectorXd solve(const VectorXd& t) const {
    double x[36] = {};
    for (Eigen::Index k = 0; k < t.size(); ++k) {
      const double* col = ytw_.data() + 36 * k;
      for (int i = 0; i < 36; ++i) x[i] += col[i] * t(k);
    }
    substitute(x);
    VectorXd out(36);
    for (int i = 0; i < 36; ++i) out(i) = x[i];
    return out;
  }
  // Both parts at once: b = Y^T W t is the product times() forms.
  VectorXcd solve(const VectorXcd& t) const {
    VectorXcd x = times(ytw_, t);
    substitute(reinterpret_cast<Pair*>(x.data()));
    return x;
  }
  MatrixXd matrix() const { return ldlt_.solve(ytw_); }

 private:
  // As LDLT::solve on b = Y^T W t: x = P^T L^-T D^-1 L^-1 P b, pivots of no
  // size giving 0. T is double or a Pair of two right-hand sides.
  template <typename T>
  void substitute(T* x) const {
    for (int i = 0; i < 36; ++i) std::swap(x[i], x[swap_[i]]);
    for (int i = 1; i < 36; ++i) {
      T s = x[i];
      for (int j = 0; j < i; ++j) s -= lower_[i][j] * x[j];
      x[i] = s;
    }
    for (int i = 0; i < 36; ++i) {
      if (std::fabs(d_[i]) > std::numeric_limits<double>::min()) {
        x[i] /= d_[i];
      } else {
        x[i] = T{};
      }
    }
    for (int i = 34; i >= 0; --i) {
      T s = x[i];
      for (int j = i + 1; j < 36; ++j) s -= lower_[j][i] * x[j];
      x[i] = s;
    }
    for (int i = 35; i >= 0; --i) std::swap(x[i], x[swap_[i]]);
  }

  MatrixXd ytw_;
  Eigen::LDLT<Eigen::Matrix<double, 36, 36>> ldlt_;
  double lower_[36][36];
  double d_[36];
  int swap_[36];
};

void to_sofa_angles(const double* u, double* azimuth, double* elevation) {
  // SOFA azimuth counter-clockwise from ahead (positive left), degrees.
  *azimuth = std::atan2(-u[0], u[1]) * 180.0 / kPi;
  if (*azimuth < 0.0) *azimuth += 360.0;
  *elevation = std::asin(std::fmax(-1.0, std::fmin(1.0, u[2]))) * 180.0 / kPi;
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

std::string number(double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", a);
  return buf;
}

bool fit_checked(const HrirSet& set, const FitOptions& opt, Field* out, FitReport* report,
                 std::string* error) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& name = set.source_name.empty() ? std::string("HRIR set") : set.source_name;
  if (set.sample_rate != kSampleRate) {
    *error = name + ": responses must be at 48000 Hz for the fit, not " + number(set.sample_rate);
    return false;
  }
  const std::size_t M = set.count, L = set.length;
  if (L == 0 || set.directions.size() != 3 * M || set.distances.size() != M ||
      set.delays.size() != 2 * M || set.ir.size() != M * 2 * L) {
    *error = name + ": HRIR set arrays disagree with its count and length";
    return false;
  }
  if (!(opt.holdout >= 0.0 && opt.holdout <= 0.5)) {
    *error = name + ": holdout fraction must be within 0..0.5";
    return false;
  }
  if (!(opt.regularisation >= 0.0 && opt.regularisation < 1e3) ||
      !(opt.magnitude_above >= 0.0)) {
    *error = name + ": regularisation must be within 0..1000 and magnitude_above >= 0";
    return false;
  }
  for (std::size_t m = 0; m < M; ++m) {
    const double* u = &set.directions[3 * m];
    const double r = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    if (!(std::fabs(r - 1.0) < 1e-6)) {
      *error = name + ": measurement " + std::to_string(m) + " has no unit direction";
      return false;
    }
  }

  std::vector<char> held(M, 0);
  for (std::size_t m : held_out_measurements(M, opt)) held[m] = 1;
  std::vector<std::size_t> fit_idx, hold_idx;
  for (std::size_t m = 0; m < M; ++m) (held[m] ? hold_idx : fit_idx).push_back(m);
  if (fit_idx.size() < static_cast<std::size_t>(kMinimumFitDirections)) {
    *error = name + ": " + std::to_string(fit_idx.size()) +
             " measurements left for the fit, at least " + std::to_string(kMinimumFitDirections) +
             " needed for order 5";
    return false;
  }

  const PhaseLossTable* loss = phase_loss_table(error);
  if (loss == nullptr) return false;
  const std::vector<double>& freqs = default_kernel_set().band_frequencies;

  // Arrival times.
  Eigen::FFT<double> fft;
  std::vector<double> arrival(2 * M);
  for (std::size_t m = 0; m < M; ++m)
    for (int e = 0; e < 2; ++e)
      arrival[2 * m + static_cast<std::size_t>(e)] =
          onset(&set.ir[(2 * m + static_cast<std::size_t>(e)) * L], L, fft) +
          set.delays[2 * m + static_cast<std::size_t>(e)];
  double removed = arrival[0];
  for (double a : arrival) removed = std::min(removed, a);
  for (double& a : arrival) a -= removed;

  // Bases and weights.
  MatrixXd Yall(static_cast<Eigen::Index>(M), 36);
  for (std::size_t m = 0; m < M; ++m) {
    double Y[36];
    sh_basis(&set.directions[3 * m], Y);
    for (int c = 0; c < 36; ++c) Yall(static_cast<Eigen::Index>(m), c) = Y[c];
  }
  const Eigen::Index F = static_cast<Eigen::Index>(fit_idx.size());
  MatrixXd Yfit(F, 36);
  std::vector<const double*> fit_dirs;
  for (Eigen::Index i = 0; i < F; ++i) {
    Yfit.row(i) = Yall.row(static_cast<Eigen::Index>(fit_idx[static_cast<std::size_t>(i)]));
    fit_dirs.push_back(&set.directions[3 * fit_idx[static_cast<std::size_t>(i)]]);
  }
  const std::vector<double> w = area_weights(fit_dirs);
  const MatrixXd P = Solver(Yfit, w, opt.regularisation).matrix();

  // Delay fit and limits from the measured range.
  Field f;
  f.delays.assign(72, 0.0);
  double limits[4];
  std::vector<double> fitted_delay(2 * M);
  VectorXd ear_delay[2];
  {
    VectorXd mean(F), diff(F);
    for (Eigen::Index i = 0; i < F; ++i) {
      const std::size_t m = fit_idx[static_cast<std::size_t>(i)];
      mean(i) = 0.5 * (arrival[2 * m] + arrival[2 * m + 1]);
      diff(i) = arrival[2 * m] - arrival[2 * m + 1];
    }
    const VectorXd cm = P * mean;
    VectorXd cdiff = P * diff;
    std::vector<double> wd(w.size());
    for (int it = 0; it < kInterauralIterations; ++it) {
      const VectorXd r = Yfit * cdiff - diff;
      double sum = 0.0;
      for (Eigen::Index i = 0; i < F; ++i) {
        const double a = std::max(std::fabs(r(i)), kInterauralFloor);
        wd[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(i)] * a * a;
        sum += wd[static_cast<std::size_t>(i)];
      }
      // Same total as the area weights, so the Tikhonov term keeps its share.
      for (double& v : wd) v *= 4.0 * kPi / sum;
      cdiff = Solver(Yfit, wd, opt.regularisation).solve(diff);
    }
    ear_delay[0] = cm + 0.5 * cdiff;
    ear_delay[1] = cm - 0.5 * cdiff;
  }
  for (int e = 0; e < 2; ++e) {
    double lo = 1e300, hi = -1e300;
    for (Eigen::Index i = 0; i < F; ++i) {
      const double a = arrival[2 * fit_idx[static_cast<std::size_t>(i)] + static_cast<std::size_t>(e)];
      lo = std::min(lo, a);
      hi = std::max(hi, a);
    }
    const VectorXd& c = ear_delay[e];
    for (int k = 0; k < 36; ++k) f.delays[static_cast<std::size_t>(2 * k + e)] = c(k);
    limits[2 * e] = std::max(0.0, lo);
    limits[2 * e + 1] = std::max(limits[2 * e], hi);
    const VectorXd v = Yall * c;
    for (std::size_t m = 0; m < M; ++m)
      fitted_delay[2 * m + static_cast<std::size_t>(e)] =
          std::clamp(v(static_cast<Eigen::Index>(m)), limits[2 * e], limits[2 * e + 1]);
  }
  if (!(limits[1] <= 16384.0 && limits[3] <= 16384.0)) {
    *error = name + ": arrival times spread over more than 16384 samples";
    return false;
  }

  // Progress: band targets take about half the time, the band fits the rest.
  auto going = [&](double fraction) {
    if (!opt.progress || opt.progress(fraction)) return true;
    *error = name + ": interrupted";
    return false;
  };
  if (!going(0.1)) return false;

  // Band targets [band][ear] over all measurements.
  std::vector<VectorXcd> target(static_cast<std::size_t>(kBandCount * 2), VectorXcd(static_cast<Eigen::Index>(M)));
  for (std::size_t m = 0; m < M; ++m) {
    if (m % 32 == 0 && !going(0.1 + 0.4 * static_cast<double>(m) / static_cast<double>(M))) return false;
    for (int e = 0; e < 2; ++e) {
      const double* x = &set.ir[(2 * m + static_cast<std::size_t>(e)) * L];
      const double tau = fitted_delay[2 * m + static_cast<std::size_t>(e)];
      const double shift = tau + removed - set.delays[2 * m + static_cast<std::size_t>(e)];
      for (int b = 0; b < kBandCount; ++b) {
        const double fb = freqs[static_cast<std::size_t>(b)];
        const double step = -2.0 * kPi * fb / kSampleRate;
        // Recurrence for exp(i step n), renormalised now and then.
        const cd rot(std::cos(step), std::sin(step));
        cd ph(1.0, 0.0), acc(0.0, 0.0);
        for (std::size_t n = 0; n < L; ++n) {
          acc += x[n] * ph;
          ph *= rot;
          if ((n & 63) == 63) ph /= std::abs(ph);
        }
        const double a = 2.0 * kPi * fb * shift / kSampleRate;
        acc *= cd(std::cos(a), std::sin(a));
        acc /= phase_loss_at(*loss, b, tau);
        target[static_cast<std::size_t>(2 * b + e)](static_cast<Eigen::Index>(m)) = acc;
      }
    }
  }

  // Optional diffuse-field equalisation, from the fit directions' power.
  std::vector<double> diffuse(kBandCount, 1.0);
  if (opt.diffuse_eq) {
    for (int b = 0; b < kBandCount; ++b) {
      double p = 0.0, ws = 0.0;
      for (Eigen::Index i = 0; i < F; ++i) {
        const Eigen::Index m = static_cast<Eigen::Index>(fit_idx[static_cast<std::size_t>(i)]);
        p += w[static_cast<std::size_t>(i)] *
             (std::norm(target[static_cast<std::size_t>(2 * b)](m)) + std::norm(target[static_cast<std::size_t>(2 * b + 1)](m)));
        ws += 2.0 * w[static_cast<std::size_t>(i)];
      }
      diffuse[static_cast<std::size_t>(b)] = std::sqrt(p / ws);
      if (diffuse[static_cast<std::size_t>(b)] > 0.0)
        for (int e = 0; e < 2; ++e) target[static_cast<std::size_t>(2 * b + e)] /= diffuse[static_cast<std::size_t>(b)];
    }
  }

  // Bands in order of |f| so magnitude bands take the phase of the band below.
  std::vector<int> order(kBandCount);
  for (int b = 0; b < kBandCount; ++b) order[static_cast<std::size_t>(b)] = b;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return std::fabs(freqs[static_cast<std::size_t>(a)]) < std::fabs(freqs[static_cast<std::size_t>(b)]);
  });
  f.coefficients.assign(11088, 0.0);
  std::vector<char> magnitude_band(kBandCount, 0);
  std::vector<VectorXcd> model(static_cast<std::size_t>(kBandCount * 2));
  const double lag = magnitude_group_delay(target, freqs, fit_idx, opt.magnitude_above);
  // Third octave of each level-matched band (centres 1000 * 2^((g - 10) / 3),
  // the last one reaching up to the 16 kHz octave's upper edge), -1 for the rest.
  std::vector<int> level_group(kBandCount, -1);
  int groups = 0;
  for (int b = 0; b < kBandCount; ++b) {
    const double fb = std::fabs(freqs[static_cast<std::size_t>(b)]);
    if (fb <= opt.magnitude_above || fb <= kLevelMatchAbove || fb >= 16000.0 * std::sqrt(2.0)) continue;
    const int g = static_cast<int>(std::min(std::floor(3.0 * std::log2(fb / 1000.0) + 10.5), 23.0));
    level_group[static_cast<std::size_t>(b)] = g;
    groups = std::max(groups, g + 1);
  }
  // Per band and ear: the level-matching weight of each fit direction and,
  // once level matching has begun, the magnitudes it fits to.
  std::vector<VectorXd> level_weight(static_cast<std::size_t>(2 * kBandCount), VectorXd::Ones(F));
  std::vector<VectorXd> level_target;

  // One pass over the bands; later passes redo only the level-matched range
  // (the bands below come out the same).
  auto fit_bands = [&](bool first) {
  VectorXcd prev[2];
  double prev_f = 0.0;
  int bands_done = 0;
  for (int b : order) {
    const double fb = freqs[static_cast<std::size_t>(b)];
    if (first && !going(0.5 + 0.4 * bands_done++ / kBandCount)) return false;
    if (!first && std::fabs(fb) <= kLevelMatchAbove) continue;
    const bool mag = std::fabs(fb) > opt.magnitude_above;
    const bool matched = !level_target.empty() && level_group[static_cast<std::size_t>(b)] >= 0;
    magnitude_band[static_cast<std::size_t>(b)] = mag ? 1 : 0;
    // Magnitude bands continue the phase below with the measured responses'
    // common high-frequency delay, so their energy stays where it was
    // measured instead of collapsing onto the onset (and ringing before it).
    const cd turn = std::polar(1.0, -2.0 * kPi * (std::fabs(fb) - prev_f) * lag / kSampleRate);
    prev_f = std::fabs(fb);
    for (int e = 0; e < 2; ++e) {
      const VectorXcd& t = target[static_cast<std::size_t>(2 * b + e)];
      VectorXcd tf(F);
      for (Eigen::Index i = 0; i < F; ++i) tf(i) = t(static_cast<Eigen::Index>(fit_idx[static_cast<std::size_t>(i)]));
      // Magnitude and corrected bands weigh relative error (see kRelativeFloor).
      std::optional<Solver> weighted;
      const bool corrected = !mag && std::fabs(fb) > kCorrectedAbove;
      if (mag || corrected) {
        double ms = 0.0, ws = 0.0;
        for (Eigen::Index i = 0; i < F; ++i) {
          ms += w[static_cast<std::size_t>(i)] * std::norm(tf(i));
          ws += w[static_cast<std::size_t>(i)];
        }
        ms /= ws;
        if (ms > 0.0) {
          const double floor = corrected ? kCorrectedFloor : kRelativeFloor;
          const VectorXd& lw = level_weight[static_cast<std::size_t>(2 * b + e)];
          std::vector<double> wr(static_cast<std::size_t>(F));
          for (Eigen::Index i = 0; i < F; ++i)
            wr[static_cast<std::size_t>(i)] =
                w[static_cast<std::size_t>(i)] * ms / std::max(std::norm(tf(i)), floor * floor * ms) * lw(i);
          weighted.emplace(Yfit, wr, (corrected ? 1.0 : kMagnitudeRegularisation) * opt.regularisation);
        }
      }
      const auto fit = [&](const VectorXcd& x) { return weighted ? weighted->solve(x) : times(P, x); };
      VectorXcd c = corrected ? times(P, tf) : fit(tf);
      if (corrected || matched || (mag && prev[e].size() == static_cast<Eigen::Index>(M))) {
        // Level-matched refits start from their own previous phase.
        VectorXcd phase_src = matched     ? model[static_cast<std::size_t>(2 * b + e)]
                              : corrected ? times(Yall, c)
                                          : VectorXcd(prev[e] * turn);
        const VectorXd* goal = matched ? &level_target[static_cast<std::size_t>(2 * b + e)] : nullptr;
        for (int it = 0; it < (corrected ? kCorrectionIterations : kMagnitudeIterations); ++it) {
          VectorXcd tm(F);
          for (Eigen::Index i = 0; i < F; ++i) {
            const cd p = phase_src(static_cast<Eigen::Index>(fit_idx[static_cast<std::size_t>(i)]));
            const double ap = std::abs(p);
            tm(i) = (goal != nullptr ? (*goal)(i) : std::abs(tf(i))) * (ap > 0.0 ? p / ap : cd(1.0, 0.0));
          }
          c = fit(tm);
          phase_src = times(Yall, c);
        }
      }
      // A negative-frequency band's model phase stays continuous with the
      // positive bands through the conjugate.
      const VectorXcd v = times(Yall, c);
      model[static_cast<std::size_t>(2 * b + e)] = v;
      prev[e] = fb < 0.0 ? VectorXcd(v.conjugate()) : v;
      for (int k = 0; k < 36; ++k) {
        double* p = &f.coefficients[2 * ((static_cast<std::size_t>(k) * 2 + static_cast<std::size_t>(e)) * 77 + static_cast<std::size_t>(b))];
        p[0] = c(k).real();
        p[1] = c(k).imag();
      }
    }
  }
  return true;
  };
  if (!fit_bands(true)) return false;

  // Level matching: per fit direction, ear and third octave the level as the
  // renderer plays it (sub-slot loss on both), model against measurement.
  for (int pass = 0; pass < kLevelPasses && groups > 0; ++pass) {
    if (!going(0.9 + 0.1 * pass / kLevelPasses)) return false;
    level_target.assign(static_cast<std::size_t>(2 * kBandCount), VectorXd::Zero(F));
    std::vector<double> pm(2 * static_cast<std::size_t>(groups)), pt(pm.size());
    for (Eigen::Index i = 0; i < F; ++i) {
      const std::size_t m = fit_idx[static_cast<std::size_t>(i)];
      std::fill(pm.begin(), pm.end(), 0.0);
      std::fill(pt.begin(), pt.end(), 0.0);
      for (int b = 0; b < kBandCount; ++b) {
        const int g = level_group[static_cast<std::size_t>(b)];
        if (g < 0) continue;
        for (int e = 0; e < 2; ++e) {
          const double gain = phase_loss_at(*loss, b, fitted_delay[2 * m + static_cast<std::size_t>(e)]);
          const std::size_t k = static_cast<std::size_t>(2 * g + e);
          pm[k] += std::norm(model[static_cast<std::size_t>(2 * b + e)](static_cast<Eigen::Index>(m)) * gain);
          pt[k] += std::norm(target[static_cast<std::size_t>(2 * b + e)](static_cast<Eigen::Index>(m)) * gain);
        }
      }
      for (int b = 0; b < kBandCount; ++b) {
        const int g = level_group[static_cast<std::size_t>(b)];
        if (g < 0) continue;
        const std::size_t kl = static_cast<std::size_t>(2 * g), kr = kl + 1;
        const double err[2] = {db(pm[kl] / std::max(pt[kl], 1e-300)), db(pm[kr] / std::max(pt[kr], 1e-300))};
        for (int e = 0; e < 2; ++e) {
          const std::size_t k = kl + static_cast<std::size_t>(e), be = static_cast<std::size_t>(2 * b + e);
          const double gain = pm[k] > 0.0 ? std::sqrt(pt[k] / pm[k]) : 1.0;
          level_target[be](i) = std::abs(model[be](static_cast<Eigen::Index>(m))) * gain;
          const double a = std::max(std::fabs(err[0] - err[1]), std::fabs(err[e]));
          level_weight[be](i) = std::pow(level_weight[be](i), kLevelMemory) * std::max(a, kLevelFloorDb);
        }
      }
    }
    // Each band's weights keep the area weights' mean.
    for (VectorXd& v : level_weight) {
      double s = 0.0, ws = 0.0;
      for (Eigen::Index i = 0; i < F; ++i) {
        s += w[static_cast<std::size_t>(i)] * v(i);
        ws += w[static_cast<std::size_t>(i)];
      }
      if (s > 0.0) v *= ws / s;
    }
    if (!fit_bands(false)) return false;
  }

  // Figures.
  auto residual = [&](int b, int e, const std::vector<std::size_t>& idx, const std::vector<double>* wt) {
    const VectorXcd& t = target[static_cast<std::size_t>(2 * b + e)];
    const VectorXcd& v = model[static_cast<std::size_t>(2 * b + e)];
    const bool mag = magnitude_band[static_cast<std::size_t>(b)] != 0;
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < idx.size(); ++i) {
      const Eigen::Index m = static_cast<Eigen::Index>(idx[i]);
      const double wi = wt != nullptr ? (*wt)[i] : 1.0;
      num += wi * (mag ? std::pow(std::abs(v(m)) - std::abs(t(m)), 2.0) : std::norm(v(m) - t(m)));
      den += wi * std::norm(t(m));
    }
    return den > 0.0 ? db(num / den) : -300.0;
  };
  // Per direction: rms over bands of the level error in dB, worse ear.
  auto direction_error = [&](std::size_t m) {
    double worst = 0.0;
    for (int e = 0; e < 2; ++e) {
      double s = 0.0;
      for (int b = 0; b < kBandCount; ++b) {
        const double a = std::abs(model[static_cast<std::size_t>(2 * b + e)](static_cast<Eigen::Index>(m)));
        const double t = std::abs(target[static_cast<std::size_t>(2 * b + e)](static_cast<Eigen::Index>(m)));
        const double d = 20.0 * std::log10(std::max(a, 1e-12) / std::max(t, 1e-12));
        s += d * d;
      }
      worst = std::max(worst, std::sqrt(s / kBandCount));
    }
    return worst;
  };
  auto delay_stats = [&](const std::vector<std::size_t>& idx) {
    nlohmann::json j = nlohmann::json::object();
    for (int e = 0; e < 2; ++e) {
      double s = 0.0, mx = 0.0;
      for (std::size_t m : idx) {
        const double d = (fitted_delay[2 * m + static_cast<std::size_t>(e)] - arrival[2 * m + static_cast<std::size_t>(e)]) * 1e6 / kSampleRate;
        s += d * d;
        mx = std::max(mx, std::fabs(d));
      }
      const char* ear = e == 0 ? "left" : "right";
      j[ear] = {{"rms_us", idx.empty() ? 0.0 : std::sqrt(s / static_cast<double>(idx.size()))}, {"max_us", mx}};
    }
    return j;
  };

  nlohmann::json bands = nlohmann::json::array();
  std::string table =
      "fit residual per band, dB of the measured energy; above " + number(opt.magnitude_above) +
      " Hz only magnitudes are fitted (order 5 cannot carry the phase there)\n"
      "band  freq Hz  fit        measured L/R dB    held-out L/R dB\n";
  for (int b = 0; b < kBandCount; ++b) {
    const double fb = freqs[static_cast<std::size_t>(b)];
    const bool mag = magnitude_band[static_cast<std::size_t>(b)] != 0;
    const double rl = residual(b, 0, fit_idx, &w), rr = residual(b, 1, fit_idx, &w);
    nlohmann::json jb = {{"band", b},
                         {"frequency_hz", fb},
                         {"fit", mag ? "magnitude" : "complex"},
                         {"residual_db", {rl, rr}}};
    char line[160];
    if (!hold_idx.empty()) {
      const double hl = residual(b, 0, hold_idx, nullptr), hr = residual(b, 1, hold_idx, nullptr);
      jb["holdout_residual_db"] = {hl, hr};
      std::snprintf(line, sizeof line, "%4d %8.1f  %-9s  %7.1f %7.1f    %7.1f %7.1f\n", b, fb,
                    mag ? "magnitude" : "complex", rl, rr, hl, hr);
    } else {
      std::snprintf(line, sizeof line, "%4d %8.1f  %-9s  %7.1f %7.1f\n", b, fb,
                    mag ? "magnitude" : "complex", rl, rr);
    }
    if (opt.diffuse_eq) jb["diffuse_gain"] = diffuse[static_cast<std::size_t>(b)];
    bands.push_back(jb);
    table += line;
  }
  auto worst = [&](const std::vector<std::size_t>& idx) {
    std::vector<std::pair<double, std::size_t>> errs;
    for (std::size_t m : idx) errs.emplace_back(direction_error(m), m);
    std::sort(errs.begin(), errs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    nlohmann::json j = nlohmann::json::array();
    for (std::size_t i = 0; i < std::min<std::size_t>(5, errs.size()); ++i) {
      double az, el;
      to_sofa_angles(&set.directions[3 * errs[i].second], &az, &el);
      j.push_back({{"measurement", errs[i].second},
                   {"azimuth_deg", az},
                   {"elevation_deg", el},
                   {"level_error_rms_db", errs[i].first}});
    }
    return j;
  };
  const nlohmann::json delay_fit = delay_stats(fit_idx);
  nlohmann::json delay_hold = hold_idx.empty() ? nlohmann::json() : delay_stats(hold_idx);
  nlohmann::json worst_fit = worst(fit_idx), worst_hold = hold_idx.empty() ? nlohmann::json::array() : worst(hold_idx);

  char line[200];
  std::snprintf(line, sizeof line, "delay fit error, measured: left rms %.1f max %.1f us, right rms %.1f max %.1f us\n",
                delay_fit["left"]["rms_us"].get<double>(), delay_fit["left"]["max_us"].get<double>(),
                delay_fit["right"]["rms_us"].get<double>(), delay_fit["right"]["max_us"].get<double>());
  table += line;
  if (!hold_idx.empty()) {
    std::snprintf(line, sizeof line, "delay fit error, held out: left rms %.1f max %.1f us, right rms %.1f max %.1f us\n",
                  delay_hold["left"]["rms_us"].get<double>(), delay_hold["left"]["max_us"].get<double>(),
                  delay_hold["right"]["rms_us"].get<double>(), delay_hold["right"]["max_us"].get<double>());
    table += line;
  }
  auto worst_lines = [&](const nlohmann::json& j, const char* label) {
    for (const auto& d : j) {
      std::snprintf(line, sizeof line, "worst %s: azimuth %6.1f elevation %6.1f  level error rms %.2f dB\n", label,
                    d["azimuth_deg"].get<double>(), d["elevation_deg"].get<double>(),
                    d["level_error_rms_db"].get<double>());
      table += line;
    }
  };
  worst_lines(worst_fit, "measured");
  worst_lines(worst_hold, "held-out");

  // The horizontal plane (the ring nearest elevation 0) for the plot:
  // interaural time and level differences as measured and as the renderer
  // plays the field (sub-slot level loss included on both).
  nlohmann::json horizontal = nlohmann::json::array();
  {
    double nearest = 1e300;
    for (std::size_t m = 0; m < M; ++m) nearest = std::min(nearest, std::fabs(set.directions[3 * m + 2]));
    auto interaural = [&](std::size_t m, bool fitted, double* itd_us, double* ild_db) {
      cd h[2][kBandCount];
      for (int e = 0; e < 2; ++e) {
        const std::size_t k = 2 * m + static_cast<std::size_t>(e);
        const double tau = fitted ? fitted_delay[k] : arrival[k];
        for (int b = 0; b < kBandCount; ++b) {
          const VectorXcd& src = (fitted ? model : target)[static_cast<std::size_t>(2 * b + e)];
          const double fb = freqs[static_cast<std::size_t>(b)];
          h[e][b] = src(static_cast<Eigen::Index>(m)) * phase_loss_at(*loss, b, fitted_delay[k]) *
                    std::polar(1.0, -2.0 * kPi * fb * tau / kSampleRate);
        }
      }
      // Time: peak of the band cross-spectrum below 1.5 kHz; level: power
      // ratio of the bands above 1.5 kHz.
      double best = 0.0, top = -1e300, pl = 0.0, pr = 0.0;
      for (int step = -1500; step <= 1500; ++step) {
        const double t = step * 1e-6;
        double r = 0.0;
        for (int b = 0; b < kBandCount; ++b) {
          const double fb = freqs[static_cast<std::size_t>(b)];
          if (std::fabs(fb) <= 1500.0)
            r += (h[0][b] * std::conj(h[1][b]) * std::polar(1.0, 2.0 * kPi * fb * t)).real();
        }
        if (r > top) {
          top = r;
          best = t;
        }
      }
      for (int b = 0; b < kBandCount; ++b)
        if (std::fabs(freqs[static_cast<std::size_t>(b)]) > 1500.0) {
          pl += std::norm(h[0][b]);
          pr += std::norm(h[1][b]);
        }
      *itd_us = best * 1e6;
      *ild_db = db(pl / std::max(pr, 1e-300));
    };
    for (std::size_t m = 0; m < M; ++m) {
      if (std::fabs(std::fabs(set.directions[3 * m + 2]) - nearest) > 1e-3) continue;
      double az, el, mi, ml, fi, fl;
      to_sofa_angles(&set.directions[3 * m], &az, &el);
      interaural(m, false, &mi, &ml);
      interaural(m, true, &fi, &fl);
      horizontal.push_back({{"measurement", m}, {"azimuth_deg", az}, {"elevation_deg", el},
                            {"held_out", held[m] != 0},
                            {"itd_us", {{"measured", mi}, {"fitted", fi}}},
                            {"ild_db", {{"measured", ml}, {"fitted", fl}}}});
    }
  }

  std::vector<double> dist = set.distances;
  std::nth_element(dist.begin(), dist.begin() + static_cast<std::ptrdiff_t>(M / 2), dist.end());
  const double ref_distance = dist[M / 2];

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  nlohmann::json settings = {{"order", 5},
                             {"regularisation", opt.regularisation},
                             {"magnitude_above_hz", opt.magnitude_above},
                             {"magnitude_corrected_above_hz", std::min(kCorrectedAbove, opt.magnitude_above)},
                             {"holdout", opt.holdout},
                             {"seed", opt.seed},
                             {"diffuse_eq", opt.diffuse_eq},
                             {"onset_threshold_db", -20.0},
                             {"area_weights", "inverse neighbour count"},
                             {"sub_slot_loss_compensated", true},
                             {"interaural_delay_fit", "L4"},
                             {"level_reweighting", {{"floor_db", kLevelFloorDb}, {"memory", kLevelMemory}}},
                             {"level_matched_above_hz", std::max(kLevelMatchAbove, opt.magnitude_above)},
                             {"level_passes", kLevelPasses}};
  nlohmann::json figures = {{"delay_error", {{"measured", delay_fit}, {"held_out", delay_hold}}},
                            {"delay_limits_samples", {limits[0], limits[1], limits[2], limits[3]}},
                            {"worst_directions", {{"measured", worst_fit}, {"held_out", worst_hold}}},
                            {"measured_directions", fit_idx.size()},
                            {"held_out_directions", hold_idx.size()},
                            {"held_out_measurements", hold_idx},
                            {"magnitude_band_delay_samples", lag},
                            {"seconds", seconds}};
  nlohmann::json source = {{"file", set.source_name},
                           {"sha256", set.checksum},
                           {"original_sample_rate", set.original_rate},
                           {"measurements", M},
                           {"ir_length", L},
                           {"lead_in_samples", set.lead_in}};
  nlohmann::json info = {{"format_version", kFieldFormatVersion},
                         {"source", source},
                         {"fit_settings", settings},
                         {"fit_figures", figures},
                         {"bands", bands},
                         {"removed_delay_samples", removed}};
  nlohmann::json rep = info;
  rep["horizontal_plane"] = horizontal;
  rep["fit_figures"]["seconds"] = seconds;

  f.limits[0] = limits[0];
  f.limits[1] = limits[1];
  f.limits[2] = limits[2];
  f.limits[3] = limits[3];
  f.band_frequencies = freqs;
  f.reference_distance = ref_distance > 0.0 && std::isfinite(ref_distance) ? ref_distance : 1.0;
  f.removed_delay = removed;
  f.info_json = info.dump(2) + "\n";
  // Everything that can fail comes before the outputs change: a failed fit
  // leaves them as they were.
  std::string report_json = report != nullptr ? rep.dump(2) + "\n" : std::string();
  *out = std::move(f);
  if (report != nullptr) {
    report->json = std::move(report_json);
    report->table = std::move(table);
  }
  return true;
}

}  // namespace

std::vector<std::size_t> held_out_measurements(std::size_t count, const FitOptions& options) {
  // A seeded partial Fisher-Yates draw with the engine's raw output, so the
  // choice is the same with every standard library.
  const double h = std::clamp(options.holdout, 0.0, 0.5);
  const std::size_t n = static_cast<std::size_t>(std::llround(h * static_cast<double>(count)));
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::mt19937 rng(options.seed);
  for (std::size_t i = 0; i < n && i + 1 < count; ++i) {
    const std::size_t j = i + static_cast<std::size_t>(rng() % (count - i));
    std::swap(order[i], order[j]);
  }
  std::vector<std::size_t> held(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(n, count)));
  std::sort(held.begin(), held.end());
  return held;
}

bool fit_field(const HrirSet& set, const FitOptions& options, Field* out, FitReport* report,
               std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (out == nullptr) {
    *error = "no field to fit into";
    return false;
  }
  try {
    return fit_checked(set, options, out, report, error);
  } catch (const std::bad_alloc&) {
    *error = (set.source_name.empty() ? std::string("HRIR set") : set.source_name) + ": out of memory";
    return false;
  }
}

}  // namespace vell::host
