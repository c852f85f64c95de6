// Source placement: direct and first-order image-source paths, the
// low-frequency path, late send levels and the smooth-update rule.
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/lanes.h"
#include "sofa/harmonics.h"
#include "sofa/renderer.h"

namespace vell::sofa_binaural {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kAirAbsorption = 0.002;   // per metre of extra path
constexpr double kReflectionBoost = 1.4;
constexpr double kDistanceRolloff = 0.01318359375;  // 27/2048
constexpr double kMinDistance = 0.1;
constexpr double kDirectionEpsilon = 1e-15;

// Bands `from`..79 of one ear's split gains, the padding past band 76, to
// zero (a path list reuses its memory as it is).
void zero_split_padding(double* ear, int from) {
  for (int b = from; b < 4 * kBandGroups; ++b)
    ear[b / 4 * kGroupValues + b % 4] = ear[b / 4 * kGroupValues + 4 + b % 4] = 0.0;
}

}  // namespace

void split_gains(Path* p) {
  bool silent = true;
  for (int b = 0; b < kHybridBands; ++b) {
    double* left = p->split[0][b / 4];
    double* right = p->split[1][b / 4];
    left[b % 4] = p->left_gains[b].re;
    left[4 + b % 4] = p->left_gains[b].im;
    right[b % 4] = p->right_gains[b].re;
    right[4 + b % 4] = p->right_gains[b].im;
    silent = silent && p->left_gains[b].re == 0.0 && p->left_gains[b].im == 0.0 &&
             p->right_gains[b].re == 0.0 && p->right_gains[b].im == 0.0;
  }
  zero_split_padding(&p->split[0][0][0], kHybridBands);
  zero_split_padding(&p->split[1][0][0], kHybridBands);
  p->silent = silent;
}

namespace {

using Mask2 = std::int64_t __attribute__((vector_size(16)));
using Mask4 = std::int64_t __attribute__((vector_size(32)));
template <typename V>
using MaskOf = std::conditional_t<kLanes<V> == 2, Mask2, Mask4>;

// sin and cos of every lane: the nearest multiple k of pi/2 taken off in two
// parts (k * the first part is exact for |k| < 2^20), the odd and even
// polynomials of the freely distributed fdlibm kernels on what is left, and
// the quadrant k mod 4. Within about one unit in the last place of the exact
// value for |x| up to 2^19; the test holds it to std::sin and std::cos.
template <typename V, int N>
[[gnu::always_inline]] inline void lanes_sincos(const V* x, V* sin_out, V* cos_out) {
  using M = MaskOf<V>;
  constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPio2Head = 1.57079632673412561417e+00;  // 33 bits of pi / 2
  constexpr double kPio2Tail = 6.07710050650619224932e-11;  // pi / 2 - head
  // N vectors side by side: each polynomial is one long chain, and N of
  // them in step keep the multipliers and adders busy.
  V r[N], z[N];
  M quadrant[N];
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const V t = x[n] * kTwoOverPi + kRound;
    const V k = t - kRound;
    std::memcpy(&quadrant[n], &t, sizeof quadrant[n]);
    quadrant[n] &= 3;
    r[n] = (x[n] - k * kPio2Head) - k * kPio2Tail;
    z[n] = r[n] * r[n];
  }
#pragma GCC unroll 8
  for (int n = 0; n < N; ++n) {
    const V zn = z[n];
    const V v = zn * r[n];
    const V ps = 8.33333333332248946124e-03 +
                 zn * (-1.98412698298579493134e-04 +
                       zn * (2.75573137070700676789e-06 +
                             zn * (-2.50507602534068634195e-08 + zn * 1.58969099521155010221e-10)));
    const V s = r[n] + v * (-1.66666666666666324348e-01 + zn * ps);
    const V pc = zn * (4.16666666666666019037e-02 +
                       zn * (-1.38888888888741095749e-03 +
                             zn * (2.48015872894767294178e-05 +
                                   zn * (-2.75573143513906633035e-07 +
                                         zn * (2.08757232129817482790e-09 +
                                               zn * -1.13596475577881948265e-11)))));
    const V hz = 0.5 * zn;
    const V w = 1.0 - hz;
    const V c = w + (((1.0 - w) - hz) + zn * pc);
    const M swap = (quadrant[n] & 1) != 0;
    const V sin_r = swap ? c : s;
    const V cos_r = swap ? s : c;
    sin_out[n] = (quadrant[n] & 2) != 0 ? -sin_r : sin_r;
    cos_out[n] = ((quadrant[n] + 1) & 2) != 0 ? -cos_r : cos_r;
  }
}

template <typename V>
[[gnu::always_inline]] inline void lanes_sincos(const V& x, V* sin_out, V* cos_out) {
  lanes_sincos<V, 1>(&x, sin_out, cos_out);
}

// Sums of kP directions over kB vectors of values from vector `at`, c
// ascending; f is one ear of Field::coefficients.
template <typename V, int kP, int kB>
[[gnu::always_inline]] inline void harmonic_block(const double* f,
                                                  const double (*Y)[kCoefficients],
                                                  double (*h)[2 * kBandGroups * 4], int at) {
  constexpr int kL = kLanes<V>;
  V acc[kP][kB] = {};
  const double* x_at[kB];
#pragma GCC unroll 3
  for (int b = 0; b < kB; ++b) {
    const int value = (at + b) * kL;
    x_at[b] = f + value / 4 * kCoefficients * 4 + value % 4;
  }
  for (int c = 0; c < kCoefficients; ++c) {
    V x[kB];
#pragma GCC unroll 3
    for (int b = 0; b < kB; ++b) lanes_load(x[b], x_at[b] + 4 * c);
#pragma GCC unroll 4
    for (int p = 0; p < kP; ++p) {
      V y;
      lanes_splat_from(y, &Y[p][c]);
#pragma GCC unroll 3
      for (int b = 0; b < kB; ++b) acc[p][b] += y * x[b];
    }
  }
#pragma GCC unroll 4
  for (int p = 0; p < kP; ++p) {
#pragma GCC unroll 3
    for (int b = 0; b < kB; ++b) lanes_store(h[p] + (at + b) * kL, acc[p][b]);
  }
}

// H[b] = sum over c of Y[c] * coefficient[c][ear][b], c ascending, for
// kPaths directions at once, so each coefficient is read once for a set of
// up to four: h[p] holds direction p's values in the order of the Field
// chunks, and zeros for the padding after them. A set's sums stay in registers over three
// vectors of values, so each splat serves three of them.
template <typename V, int kPaths>
[[gnu::always_inline]] inline void harmonic_sums(const Field& field, int ear,
                                                 const double (*Y)[kCoefficients],
                                                 double (*h)[2 * kBandGroups * 4]) {
  constexpr int kVectors = 4 * kFieldChunks / kLanes<V>;
  const double* f = &field.coefficients[ear][0][0][0];
  auto set = [&](auto first, auto count, int at) {
    constexpr int kP = decltype(count)::value;
    const double (*y)[kCoefficients] = Y + decltype(first)::value;
    double (*out)[2 * kBandGroups * 4] = h + decltype(first)::value;
    harmonic_block<V, kP, 3>(f, y, out, at);
  };
  static_assert(kVectors % 3 == 0, "whole blocks of three vectors");
  static_assert(kPaths <= 8, "two sets at most");
  // Both sets over one block of values before the next: the second reads
  // the block from the first-level cache (one ear's field is larger).
  for (int at = 0; at < kVectors; at += 3) {
    set(std::integral_constant<int, 0>{}, std::integral_constant<int, (kPaths < 4 ? kPaths : 4)>{},
        at);
    if constexpr (kPaths > 4)
      set(std::integral_constant<int, 4>{}, std::integral_constant<int, kPaths - 4>{}, at);
  }
}

// gains[b] = (gain * H.re, gain * H.im) * (cos a, sin a), a = -2 pi f frac / fs,
// also into `split` (one ear of Path::split). `plain` takes std::cos and
// std::sin per band instead of lanes_sincos. h holds zeros past band 76.
// Over evenly spaced bands (Field::even_bands) the phases of a group of four
// are those of the group before turned by the angle of four band steps;
// each lane turns alone, so two-lane and four-lane forms agree bit for bit.
// True when some gain is not zero (a NaN counts as not zero).
template <typename V>
[[gnu::always_inline]] inline bool phase_gains(const Field& field, const double* h, double gain,
                                               double frac, bool plain, Complex* gains,
                                               double* split) {
  constexpr int kL = kLanes<V>;
  constexpr int kPerGroup = 4 / kL;
  constexpr int kLastBandChunk = 4 * (kFieldChunks / 2);  // band 76
  const bool turn = !plain && field.even_bands;
  V turn_c = {}, turn_s = {};
  V last_c[kPerGroup] = {}, last_s[kPerGroup] = {};
  MaskOf<V> heard = {};
  bool tail_heard = false;
  // The bands that take a sine and cosine (all, or those before the turned
  // ones) and the turn's angle, kBatch vectors at a time; angle 0 pads.
  constexpr int kVectors = (kHybridBands + kL - 1) / kL;
  constexpr int kBatch = 6;
  constexpr int kRoom = (kVectors + 1 + kBatch - 1) / kBatch * kBatch;
  const int direct = turn ? (kFirstEvenBand + 4) / kL : kVectors;
  V angle[kRoom], sin_a[kRoom], cos_a[kRoom];
  if (!plain) {
    int n = 0;
    for (; n < direct; ++n) {
      V f;
      lanes_load(f, field.band_frequencies + kL * n);
      angle[n] = -kTwoPi * f * frac / kSampleRate;
    }
    if (turn) lanes_splat(angle[n++], -kTwoPi * (4.0 * field.band_step) * frac / kSampleRate);
    for (; n % kBatch != 0; ++n) angle[n] = V{};
    for (int i = 0; i < n; i += kBatch) lanes_sincos<V, kBatch>(angle + i, sin_a + i, cos_a + i);
    if (turn) {
      turn_s = sin_a[direct];
      turn_c = cos_a[direct];
    }
  }
  for (int b = 0; b < kHybridBands; b += kL) {
    V cr, ci;
    V& last_cr = last_c[(b / kL) % kPerGroup];
    V& last_ci = last_s[(b / kL) % kPerGroup];
    if (turn && b >= kFirstEvenBand + 4) {
      cr = last_cr * turn_c - last_ci * turn_s;
      ci = last_cr * turn_s + last_ci * turn_c;
    } else if (plain) {
      V f, a;
      lanes_load(f, field.band_frequencies + b);
      a = -kTwoPi * f * frac / kSampleRate;
      for (int l = 0; l < kL; ++l) {
        cr[l] = std::cos(a[l]);
        ci[l] = std::sin(a[l]);
      }
    } else {
      cr = cos_a[b / kL];
      ci = sin_a[b / kL];
    }
    last_cr = cr;
    last_ci = ci;
    V r, i;
    if (b < kLastBandChunk) {
      lanes_load(r, h + b / 4 * kGroupValues + b % 4);
      lanes_load(i, h + b / 4 * kGroupValues + 4 + b % 4);
    } else {
      // The last chunk: re, im of band 76, then zeros.
      lanes_deinterleave(r, i, h + 2 * b);
    }
    const V gr = gain * r;
    const V gi = gain * i;
    const V re = gr * cr - gi * ci;
    const V im = gr * ci + gi * cr;
    double* group = split + b / 4 * kGroupValues + b % 4;
    lanes_store(group, re);
    lanes_store(group + 4, im);
    if (b + kL <= kHybridBands) {
      lanes_interleave(gains + b, re, im);
      heard |= (re != 0.0) | (im != 0.0);
    } else {
      for (int l = 0; b + l < kHybridBands; ++l) {
        gains[b + l] = Complex{re[l], im[l]};
        tail_heard = tail_heard || re[l] != 0.0 || im[l] != 0.0;
      }
    }
  }
  bool any = tail_heard;
  for (int l = 0; l < kL; ++l) any = any || heard[l] != 0;
  return any;
}

// One ear of kPaths paths: the harmonic sums, then each path's gain and
// phase; path p receives its 77 bands in gains[p] and in split[p], and
// heard[p] becomes true when one of them is not zero.
template <typename V, int kPaths>
[[gnu::always_inline]] inline void ear_gains(const Field& field, int ear,
                                             const double (*Y)[kCoefficients],
                                             const double* gain, const double* frac, bool plain,
                                             Complex* const* gains, double* const* split,
                                             bool* heard) {
  constexpr int kPadded = 2 * kBandGroups * 4;  // whole groups of bands
  alignas(32) double h[kPaths][kPadded];
  for (int p = 0; p < kPaths; ++p) {
    for (int i = 4 * kFieldChunks; i < kPadded; ++i) h[p][i] = 0.0;
  }
  harmonic_sums<V, kPaths>(field, ear, Y, h);
  for (int p = 0; p < kPaths; ++p) {
    heard[p] = phase_gains<V>(field, h[p], gain[p], frac[p], plain, gains[p], split[p]) || heard[p];
    // The padding past the last vector written.
    zero_split_padding(split[p], (kHybridBands + kLanes<V> - 1) / kLanes<V> * kLanes<V>);
  }
}

template <int kPaths>
void ear_gains_baseline(const Field& field, int ear, const double (*Y)[kCoefficients],
                        const double* gain, const double* frac, bool plain,
                        Complex* const* gains, double* const* split, bool* heard) {
  ear_gains<Lanes2, kPaths>(field, ear, Y, gain, frac, plain, gains, split, heard);
}

template <int kPaths>
[[gnu::target("avx2")]] void ear_gains_avx2(const Field& field, int ear,
                                            const double (*Y)[kCoefficients], const double* gain,
                                            const double* frac, bool plain,
                                            Complex* const* gains, double* const* split,
                                            bool* heard) {
  ear_gains<Lanes4, kPaths>(field, ear, Y, gain, frac, plain, gains, split, heard);
}

}  // namespace

void sincos_lanes(const double* x, double* sin_out, double* cos_out, int n) {
  for (int i = 0; i < n; i += 2) {
    Lanes2 v = {x[i], i + 1 < n ? x[i + 1] : 0.0}, s, c;
    lanes_sincos(v, &s, &c);
    for (int l = 0; l < 2 && i + l < n; ++l) {
      sin_out[i + l] = s[l];
      cos_out[i + l] = c[l];
    }
  }
}

bool Renderer::ear_delays(double propagation_delay, const double Y[kCoefficients], Path* out,
                          double frac[kEars]) const {
  // Both ears' sums side by side, each lane adding its terms in order.
  Lanes2 sums = {0.0, 0.0};
  for (int c = 0; c < kCoefficients; ++c) {
    Lanes2 d;
    lanes_load(d, field.delay_coefficients + 2 * c);
    sums += Lanes2{Y[c], Y[c]} * d;
  }
  for (int e = 0; e < kEars; ++e) {
    double tau = sums[e];
    const double lo = field.delay_limits[2 * e];
    const double hi = field.delay_limits[2 * e + 1];
    if (tau < lo) tau = lo;
    if (tau > hi) tau = hi;
    const double t = propagation_delay + tau;
    if (!std::isfinite(t)) return false;
    const double k = std::floor(t / kSlotSamples);
    // Only delays that fit the ring are kept; k is finite here.
    if (!(k >= 0.0 && k <= static_cast<double>(ring_length) - 1.0)) return false;
    frac[e] = t - kSlotSamples * k;
    (e == 0 ? out->left_delay : out->right_delay) = static_cast<std::int32_t>(k);
  }
  return true;
}

bool Renderer::assemble_path(double propagation_delay, const double direction[3], double gain,
                             Path* out) const {
  double Y[1][kCoefficients];
  direction_weights(direction, Y[0]);
  double frac[kEars];
  if (!ear_delays(propagation_delay, Y[0], out, frac)) return false;
  bool heard[1] = {false};
  for (int e = 0; e < kEars; ++e) {
    Complex* gains[1] = {e == 0 ? out->left_gains : out->right_gains};
    double* split[1] = {&out->split[e][0][0]};
    if (level == KernelLevel::kAvx2)
      ear_gains_avx2<1>(field, e, Y, &gain, &frac[e], plain_phase, gains, split, heard);
    else
      ear_gains_baseline<1>(field, e, Y, &gain, &frac[e], plain_phase, gains, split, heard);
  }
  out->silent = !heard[0];
  return true;
}

void Renderer::assemble_paths(const double* propagation_delays, const double (*directions)[3],
                              const double* gains, Path* out, bool* kept) const {
  double Y[kReflectedPaths][kCoefficients];
  double frac[kEars][kReflectedPaths];
  bool heard[kReflectedPaths] = {};
  for (int p = 0; p < kReflectedPaths; ++p) {
    direction_weights(directions[p], Y[p]);
    double f[kEars];
    kept[p] = ear_delays(propagation_delays[p], Y[p], &out[p], f);
    frac[0][p] = f[0];
    frac[1][p] = f[1];
  }
  for (int e = 0; e < kEars; ++e) {
    Complex* ear[kReflectedPaths];
    double* split[kReflectedPaths];
    for (int p = 0; p < kReflectedPaths; ++p) {
      ear[p] = e == 0 ? out[p].left_gains : out[p].right_gains;
      split[p] = &out[p].split[e][0][0];
    }
    if (level == KernelLevel::kAvx2)
      ear_gains_avx2<kReflectedPaths>(field, e, Y, gains, frac[e], plain_phase, ear, split, heard);
    else
      ear_gains_baseline<kReflectedPaths>(field, e, Y, gains, frac[e], plain_phase, ear, split,
                                          heard);
  }
  for (int p = 0; p < kReflectedPaths; ++p) out[p].silent = !heard[p];
}

void Renderer::ordinary_paths(const double direction[3], double distance,
                              std::uint32_t distance_scale, double gain,
                              PathList* out) const {
  PathList& paths = *out;
  // Fresh paths, as a new list would hold (within its room: no allocation).
  paths.clear();
  const double g0 = gain;
  const double d = distance;
  const double g = distance_scale == 0 ? g0 : g0 / std::sqrt(1.0 + kDistanceRolloff * d * d);

  if (!room.reflections_enabled) {
    paths.resize(1);
    if (!assemble_path(0.0, direction, g, &paths[0])) paths.clear();
    return;
  }

  // The direct path, then the six first-order images; all seven assembled
  // together, those whose ear delays do not fit left out.
  double delays[kReflectedPaths] = {0.0};
  double directions[kReflectedPaths][3] = {{direction[0], direction[1], direction[2]}};
  double gains[kReflectedPaths] = {g};
  double S[3];
  for (int a = 0; a < 3; ++a) S[a] = room.listener[a] + d * direction[a];
  for (int a = 0; a < 3; ++a) {
    for (int side = 0; side < 2; ++side) {
      const int p = 1 + 2 * a + side;
      double I[3] = {S[0], S[1], S[2]};
      I[a] = side == 0 ? -S[a] : 2.0 * room.size[a] - S[a];
      double v[3];
      for (int i = 0; i < 3; ++i) v[i] = I[i] - room.listener[i];
      const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      const double delta = r - d;
      double tp = delta * kSampleRate / room.speed_of_sound;
      if (tp < 0.0) tp = 0.0;  // a NaN stays and drops the path
      const double extra = delta > 0.0 ? delta : 0.0;
      const double r_gain = r < kMinDistance ? kMinDistance : r;
      gains[p] = kReflectionBoost * g0 * room.wall_gains[2 * a + side] *
                 std::exp(-kAirAbsorption * extra) * field.reference_distance / r_gain;
      double u[3] = {0.0, 1.0, 0.0};
      if (!(r < kDirectionEpsilon)) {
        for (int i = 0; i < 3; ++i) u[i] = v[i] / r;
      }
      delays[p] = tp;
      for (int i = 0; i < 3; ++i) directions[p][i] = u[i];
    }
  }
  paths.resize(kReflectedPaths);
  bool kept[kReflectedPaths];
  assemble_paths(delays, directions, gains, paths.data(), kept);
  std::size_t n = 0;
  for (int p = 0; p < kReflectedPaths; ++p) {
    if (!kept[p]) continue;
    if (n != static_cast<std::size_t>(p)) paths[n] = paths[static_cast<std::size_t>(p)];
    ++n;
  }
  paths.resize(n);
}

void Renderer::low_frequency_paths(double g0, PathList* out) const {
  out->clear();
  out->resize(1);
  Path& p = (*out)[0];
  p.left_delay = p.right_delay = 0;
  const double pi = kTwoPi / 2.0;
  for (int b = 0; b < kHybridBands; ++b) {
    const double f = field.band_frequencies[b];
    double a;
    if (f <= 120.0) {
      a = g0;
    } else if (f < 180.0) {
      const double c = std::cos((f - 120.0) / 60.0 * pi / 2.0);
      a = g0 * (c * c);
    } else {
      a = 0.0 * g0;
    }
    p.left_gains[b] = Complex{a / std::sqrt(2.0), 0.0};
    p.right_gains[b] = p.left_gains[b];
  }
  split_gains(&p);
}

double Renderer::late_send_level(const double position[3], std::uint32_t distance_scale,
                                 double g0, std::uint32_t active) const {
  if (active == 0 || !room.late_reverberation_enabled) return 0.0;
  const double r = std::sqrt(position[0] * position[0] + position[1] * position[1] +
                             position[2] * position[2]);
  double w = std::sqrt(r);
  if (w < 0.25) w = 0.25;
  if (w > 1.5) w = 1.5;
  return w * g0 * kReflectionBoost * kLateSend[distance_scale];
}

std::int32_t Renderer::set_source(std::uint32_t source, const double* position,
                                  std::uint32_t distance_scale, double gain,
                                  std::uint32_t active, std::uint32_t lfe, std::uint32_t smooth) {
  if (!configured()) {
    set_error(error, "sofa binaural renderer is not configured");
    return -1;
  }
  if (position == nullptr || distance_scale > 2 || source >= kSources) {
    set_error(error, "invalid sofa binaural source update");
    return -1;
  }
  const double pos[3] = {position[0], position[1], position[2]};
  const double g0 = active != 0 ? gain : 0.0;
  const double r = std::sqrt(pos[0] * pos[0] + pos[1] * pos[1] + pos[2] * pos[2]);
  double u[3] = {0.0, 1.0, 0.0};
  if (r > kDirectionEpsilon) {
    for (int i = 0; i < 3; ++i) u[i] = pos[i] / r;
  }
  double d = kDistanceM[distance_scale] * r;
  if (d < kMinDistance) d = kMinDistance;

  PathList& fresh = spare_paths;
  double h = 0.0;
  try {  // the lists have room from create on: this never throws
    if (lfe != 0) {
      low_frequency_paths(g0, &fresh);
    } else {
      ordinary_paths(u, d, distance_scale, g0, &fresh);
      h = late_send_level(pos, distance_scale, g0, active);
    }
  } catch (...) {
    set_out_of_memory();
    return -1;
  }

  SourceState& s = sources[source];
  for (int i = 0; i < 3; ++i) s.position[i] = pos[i];
  s.distance_scale = distance_scale;
  s.gain = gain;
  s.active = active != 0 ? 1u : 0u;
  s.lfe = lfe != 0 ? 1u : 0u;

  if (smooth == 0 || sample_counter == 0) {
    s.late_level = s.late_start = s.late_target = h;
    s.late_ramp_position = 0;
    s.late_ramp_length = 0;
  } else {
    s.late_start = s.late_level;
    s.late_target = h;
    s.late_ramp_position = 0;
    s.late_ramp_length = kLateRampSamples;
  }

  if (smooth == 0) {
    s.paths.swap(fresh);
    s.pending_paths.clear();
    s.crossfade_position = 0;
    s.crossfade_length = 0;
  } else {
    // Cut a running crossfade short: its target, possibly empty, takes over.
    if (s.crossfade_length != 0) {
      s.paths.swap(s.pending_paths);
      s.pending_paths.clear();
    }
    if (slot_counter == 0) {
      s.paths.swap(fresh);
      s.crossfade_position = 0;
      s.crossfade_length = 0;
    } else {
      s.pending_paths.swap(fresh);
      s.crossfade_position = 0;
      s.crossfade_length = kCrossfadeSlots;
    }
  }
  return 0;
}

}  // namespace vell::sofa_binaural
