// Source placement: direct and first-order image-source paths, the
// low-frequency path, late send levels and the smooth-update rule.
#include <cmath>
#include <new>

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

Complex mul(Complex a, Complex b) {
  return Complex{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

}  // namespace

bool Renderer::assemble_path(double propagation_delay, const double direction[3], double gain,
                             Path* out) const {
  double Y[kCoefficients];
  direction_weights(direction, Y);
  for (int e = 0; e < kEars; ++e) {
    double tau = 0.0;
    for (int c = 0; c < kCoefficients; ++c) tau += Y[c] * field.delay_coefficients[2 * c + e];
    const double lo = field.delay_limits[2 * e];
    const double hi = field.delay_limits[2 * e + 1];
    if (tau < lo) tau = lo;
    if (tau > hi) tau = hi;
    const double t = propagation_delay + tau;
    if (!std::isfinite(t)) return false;
    const double k = std::floor(t / kSlotSamples);
    // Only delays that fit the ring are kept; k is finite here.
    if (!(k >= 0.0 && k <= static_cast<double>(ring_length) - 1.0)) return false;
    const double frac = t - kSlotSamples * k;
    Complex* gains = e == 0 ? out->left_gains : out->right_gains;
    (e == 0 ? out->left_delay : out->right_delay) = static_cast<std::int32_t>(k);
    // H[b] = sum over c of Y[c] * coefficient[c][e][b], c ascending.
    Complex h[kHybridBands] = {};
    for (int c = 0; c < kCoefficients; ++c) {
      const Complex* f = field.coefficients + (2 * c + e) * kHybridBands;
      const double y = Y[c];
      for (int b = 0; b < kHybridBands; ++b) {
        h[b].re += y * f[b].re;
        h[b].im += y * f[b].im;
      }
    }
    for (int b = 0; b < kHybridBands; ++b) {
      const double angle = -kTwoPi * field.band_frequencies[b] * frac / kSampleRate;
      const Complex phase{std::cos(angle), std::sin(angle)};
      gains[b] = mul(Complex{gain * h[b].re, gain * h[b].im}, phase);
    }
  }
  return true;
}

std::vector<Path> Renderer::ordinary_paths(const double direction[3], double distance,
                                           std::uint32_t distance_scale, double gain) const {
  std::vector<Path> paths;
  paths.reserve(room.reflections_enabled ? 7 : 1);
  const double g0 = gain;
  const double d = distance;
  const double g = distance_scale == 0 ? g0 : g0 / std::sqrt(1.0 + kDistanceRolloff * d * d);

  Path path;
  if (assemble_path(0.0, direction, g, &path)) paths.push_back(path);
  if (!room.reflections_enabled) return paths;

  double S[3];
  for (int a = 0; a < 3; ++a) S[a] = room.listener[a] + d * direction[a];
  for (int a = 0; a < 3; ++a) {
    for (int side = 0; side < 2; ++side) {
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
      const double gr = kReflectionBoost * g0 * room.wall_gains[2 * a + side] *
                        std::exp(-kAirAbsorption * extra) * field.reference_distance / r_gain;
      double u[3] = {0.0, 1.0, 0.0};
      if (!(r < kDirectionEpsilon)) {
        for (int i = 0; i < 3; ++i) u[i] = v[i] / r;
      }
      if (assemble_path(tp, u, gr, &path)) paths.push_back(path);
    }
  }
  return paths;
}

std::vector<Path> Renderer::low_frequency_paths(double g0) const {
  std::vector<Path> paths(1);
  Path& p = paths[0];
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
  return paths;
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

  std::vector<Path> fresh;
  double h = 0.0;
  try {
    if (lfe != 0) {
      fresh = low_frequency_paths(g0);
    } else {
      fresh = ordinary_paths(u, d, distance_scale, g0);
      h = late_send_level(pos, distance_scale, g0, active);
    }
  } catch (...) {
    set_out_of_memory();
    return -1;
  }

  // Nothing below allocates.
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
