/*
 * Solves the scattering of a plane wave by a rigid sphere as a Legendre series, turns it into
 * impulse responses for two ears and stores them as a netCDF-4 file. make_sphere_set picks
 * directions in the head frame, has sphere_hrir render both ears for them and gathers positions,
 * delays and responses in a SofaFile, which write_sofa puts on disk. The series coefficients
 * depend only on sample rate and transform size, so they sit in a mutex-guarded cache that
 * outlives the calls.
 */
#include "sofa_writer.h"

#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <utility>

namespace sofa_test {
namespace {

using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// Series coefficients c_m of the plane-wave solution at one frequency, so that
// the surface pressure is sum_m c_m P_m(cos theta). Physics sign convention
// (exp(-i w t)): p = (i / (ka)^2) sum (2m+1) (-i)^m P_m(cos theta) / h_m'(ka),
// h_m the spherical Hankel function of the first kind.
std::vector<cd> series(double frequency) {
  // x is ka, about 1.603 at 1000 Hz. The sign of the frequency is dropped, so a negative one gives
  // the coefficients of its positive twin, not their conjugates.
  const double x = 2.0 * kPi * std::fabs(frequency) * kSphereRadius / kSoundSpeed;
  std::vector<cd> c;
  // The closed forms below divide by x. In the limit of zero frequency the pressure is 1 all over
  // the sphere, which one coefficient expresses.
  if (x < 1e-9) {
    c.push_back(1.0);
    return c;
  }
  const cd i(0.0, 1.0);
  // An upper bound that grows with ka: at 24 kHz x is about 38.5, which gives 68 terms. The break
  // below usually ends the loop earlier.
  const int terms = static_cast<int>(x) + 30;
  // Upward recurrence is stable for h = j + i y, since y dominates it.
  cd h_prev = -i * std::exp(i * x) / x;                  // h_0
  cd h = -std::exp(i * x) * (x + i) / (x * x);           // h_1
  cd minus_i_pow = 1.0;
  for (int m = 0; m < terms; ++m) {
    // h_m' from h_{m-1}, h_m: h_0' = -h_1; h_m' = h_{m-1} - (m+1)/x h_m.
    cd dh;
    // For m = 0 the pair (h_0, h_1) is left alone, since m = 1 needs exactly that pair. Later
    // rounds enter with (h_{m-1}, h_m) and shift it up by one order.
    if (m == 0) {
      dh = -h;
    } else {
      dh = h_prev - (m + 1.0) / x * h;
      const cd next = (2.0 * m + 1.0) / x * h - h_prev;
      h_prev = h;
      h = next;
    }
    const cd term = i / (x * x) * (2.0 * m + 1.0) * minus_i_pow / dh;
    c.push_back(term);
    minus_i_pow *= -i;
    // At small x the Hankel terms grow so fast that they would overflow a double, hence the first
    // limit. The second trusts a tiny term only once m is past x + 5, where the series is truly
    // decaying.
    if (std::abs(dh) > 1e250 || (m > x + 5 && std::abs(term) < 1e-16)) break;
  }
  return c;
}

// Runs the three-term recurrence with p0 = P_{m-2} and p1 = P_{m-1}; for t = 0.5 the first pass
// gives P_2 = (3 * 0.5 * 0.5 - 1) / 2 = -0.125. c must hold at least one coefficient.
cd sum_legendre(const std::vector<cd>& c, double t) {
  double p0 = 1.0, p1 = t;
  cd s = c[0];
  if (c.size() > 1) s += c[1] * t;
  for (std::size_t m = 2; m < c.size(); ++m) {
    const double p2 = ((2.0 * m - 1.0) * t * p1 - (m - 1.0) * p0) / static_cast<double>(m);
    s += c[m] * p2;
    p0 = p1;
    p1 = p2;
  }
  return s;
}

// Tables of series coefficients per transform bin, shared by every IR of one
// rate and transform size.
const std::vector<std::vector<cd>>& bin_series(double fs, std::size_t size) {
  static std::mutex mu;
  static std::map<std::pair<double, std::size_t>, std::vector<std::vector<cd>>> cache;
  std::lock_guard<std::mutex> lock(mu);
  // The reference handed out stays valid after the lock is released: a std::map does not move its
  // entries on insertion, and a filled table is not changed again. An empty table marks a key seen
  // for the first time.
  auto& t = cache[{fs, size}];
  if (t.empty())
    for (std::size_t k = 0; k <= size / 2; ++k)
      t.push_back(series(fs * static_cast<double>(k) / static_cast<double>(size)));
  return t;
}

// Cosine between the direction and the ear's axis. u need not have unit length: (3, 4, 0) gives
// -0.6 for the left ear and 0.6 for the right. A zero vector would divide by zero.
double ear_cos(int ear, const double u[3]) {
  const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  return (ear == 0 ? -u[0] : u[0]) / n;
}

// R = Rz(40 deg) Ry(20 deg) Rx(-10 deg) in the SOFA frame.
void rotation(double R[3][3]) {
  const double a = 40.0 * kPi / 180.0, b = 20.0 * kPi / 180.0, g = -10.0 * kPi / 180.0;
  const double Rz[3][3] = {{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double Ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
  const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(g), -std::sin(g)}, {0, std::sin(g), std::cos(g)}};
  double T[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) T[i][j] += Ry[i][k] * Rx[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cleared here because the sum accumulates and the caller's matrix may hold anything: an
      // identity in make_sphere_set, uninitialised values in rotated_listener.
      R[i][j] = 0.0;
      for (int k = 0; k < 3; ++k) R[i][j] += Rz[i][k] * T[k][j];
    }
}

}  // namespace

void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  // Bit-reversal reordering: j counts with the carry running from the top bit down, so for n = 8
  // it takes the values 4, 2, 6, 1, 5, 3, 7.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i < j handles a pair once; a second swap would undo the first.
    if (i < j) std::swap(a[i], a[j]);
  }
  // Butterflies over blocks of doubling length. Direction changes only the sign of the angle, and
  // nothing is divided by n, so a caller of the inverse has to scale.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2.0 * kPi / static_cast<double>(len) * (inverse ? 1.0 : -1.0);
    const cd wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      cd w = 1.0;
      for (std::size_t j = 0; j < len / 2; ++j) {
        const cd u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// The conjugate turns the exp(-i w t) convention of series() into the engineering one. The
// coefficients are computed anew on each call; sphere_hrir takes the cached tables instead.
cd sphere_response(double frequency, double cos_theta) {
  return std::conj(sum_legendre(series(frequency), cos_theta));
}

cd sphere_ear(double frequency, int ear, const double u[3]) {
  return sphere_response(frequency, ear_cos(ear, u));
}

// Fills the lower half of a spectrum, mirrors it, transforms back and keeps the first `length`
// samples.
std::vector<double> sphere_hrir(int ear, const double u[3], double fs, std::size_t length,
                                double onset, double edge_rate) {
  if (edge_rate <= 0.0) edge_rate = fs;
  // The transform is circular, so what rings past its end returns at the start. At least four
  // times the IR length leaves room for that: 256 samples use 1024, 300 use 2048.
  std::size_t size = 1024;
  while (size < 4 * length) size *= 2;
  const auto& table = bin_series(fs, size);
  const double t = ear_cos(ear, u);
  std::vector<cd> spec(size);
  for (std::size_t k = 0; k <= size / 2; ++k) {
    const double f = fs * static_cast<double>(k) / static_cast<double>(size);
    // The linear phase delays the response by `onset` samples and needs no whole number.
    cd h = std::conj(sum_legendre(table[k], t)) * std::polar(1.0, -2.0 * kPi * f * onset / fs);
    // Band-limited truth: a raised-cosine roll-off over 80..95% of Nyquist
    // keeps the fractional onset from ringing through the whole IR.
    const double r = 2.0 * f / edge_rate;
    // r is the frequency relative to half of edge_rate. At r = 0.875 the cosine is zero and the
    // gain 0.5; at 48 kHz with the default edge that is 21 kHz, and all from 22.8 kHz up is zero.
    if (r >= 0.95)
      h = 0.0;
    else if (r > 0.8)
      h *= 0.5 + 0.5 * std::cos(kPi * (r - 0.8) / 0.15);
    // The Nyquist bin is its own mirror image, so it has to be real for the IR to be real.
    if (k == size / 2) h = h.real();
    spec[k] = h;
    // Conjugate symmetry makes the inverse transform real; bins 0 and size / 2 have no partner.
    if (k > 0 && k < size / 2) spec[size - k] = std::conj(h);
  }
  fft(spec, true);
  std::vector<double> ir(length);
  const std::size_t fade = length / 8;
  for (std::size_t n = 0; n < length; ++n) {
    double w = 1.0;
    // With 256 samples the fade covers the last 32, from a weight of about 0.998 down to 0.002.
    // Below 8 samples `fade` is 0 and nothing is faded.
    if (n + fade >= length) {
      const double x = static_cast<double>(length - n) / static_cast<double>(fade + 1);
      w = 0.5 - 0.5 * std::cos(kPi * x);
    }
    // The division by `size` makes up for the unscaled inverse of fft().
    ir[n] = spec[n].real() / static_cast<double>(size) * w;
  }
  return ir;
}

void rotated_listener(double view[3], double up[3]) {
  double R[3][3];
  rotation(R);
  // Columns 0 and 2 of R are the images of the x axis (ahead) and the z axis (up).
  for (int i = 0; i < 3; ++i) {
    view[i] = R[i][0];
    up[i] = R[i][2];
  }
}

SphereData make_sphere_set(const SphereSet& s) {
  SphereData d;
  SofaFile& f = d.file;
  f.sample_rate = s.sample_rate;
  f.length = s.length;
  f.cartesian = s.cartesian;
  // 72.37 samples at 48 kHz.
  d.onset = std::round(0.0015 * s.sample_rate) + 0.37;  // off the sample grid on purpose

  // Head-frame directions, SOFA frame.
  std::vector<double> dirs;
  if (s.scattered) {
    // The fixed seed makes the directions the same on each run.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < s.scattered_count; ++n) {
      // A uniform z with a uniform azimuth spreads points evenly over the sphere's surface; a
      // uniform elevation would crowd the poles.
      const double z = 2.0 * (rng() / 4294967296.0) - 1.0;
      const double az = 2.0 * kPi * (rng() / 4294967296.0);
      // Skipped after both draws, so the directions that remain are the same ones as without the
      // hole. The set then has fewer than scattered_count entries if any fell into it.
      if (s.hole_below && z < std::sin(-40.0 * kPi / 180.0)) continue;
      const double r = std::sqrt(1.0 - z * z);
      dirs.insert(dirs.end(), {r * std::cos(az), r * std::sin(az), z});
    }
  } else {
    for (int el = s.hole_below ? -40 : -90; el <= 90; el += 10) {
      const double e = el * kPi / 180.0;
      // Fewer points on smaller rings keep the spacing near 10 degrees of arc: 36 at the equator,
      // 18 at 60 degrees. At the poles the product rounds to 0 and max() leaves one point.
      const int count = std::max(1, static_cast<int>(std::lround(36.0 * std::cos(e))));
      for (int k = 0; k < count; ++k) {
        const double a = 2.0 * kPi * k / count;
        dirs.insert(dirs.end(), {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)});
      }
    }
  }
  const std::size_t M = dirs.size() / 3;
  f.measurements = M;

  double R[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (s.rotated) {
    rotation(R);
    rotated_listener(f.listener_view, f.listener_up);
  }
  if (s.right_first) f.receiver_positions = {0.0, -kSphereRadius, 0.0, 0.0, kSphereRadius, 0.0};

  f.ir.assign(M * 2 * s.length, 0.0);
  if (s.per_ear_delay) f.delay.assign(M * 2, 0.0);
  d.head_directions.resize(M * 3);
  for (std::size_t m = 0; m < M; ++m) {
    const double* h = &dirs[3 * m];
    // Stored before the rotation, because a reader has to undo the rotation with the listener's
    // view and up.
    sofa_to_renderer(h, &d.head_directions[3 * m]);
    double g[3];
    for (int i = 0; i < 3; ++i) g[i] = R[i][0] * h[0] + R[i][1] * h[1] + R[i][2] * h[2];
    if (s.cartesian) {
      f.positions.insert(f.positions.end(), {s.distance * g[0], s.distance * g[1], s.distance * g[2]});
    } else {
      double az = std::atan2(g[1], g[0]) * 180.0 / kPi;
      // atan2 gives -180..180; the file's azimuth runs from 0 up to 360, so -90 becomes 270.
      if (az < 0) az += 360.0;
      // Rounding in the rotation can push g[2] slightly past 1, where asin would give NaN.
      const double el = std::asin(std::fmax(-1.0, std::fmin(1.0, g[2]))) * 180.0 / kPi;
      f.positions.insert(f.positions.end(), {az, el, s.distance});
    }
    for (int ear = 0; ear < 2; ++ear) {
      const int slot = s.right_first ? 1 - ear : ear;  // receiver index in the file
      double shift = 0.0;
      if (s.per_ear_delay) {
        // A whole-sample delay per measurement and ear, taken off the IR;
        // largest on the lit side, where the wave arrives up to a / c before
        // the centre, yet leaving that ear 16 samples (at 44.1 kHz) of lead so
        // its arrival stays inside the IR.
        shift = std::floor(d.onset * 0.3 * (1.0 + ear_cos(ear, &d.head_directions[3 * m])));
        // At 48 kHz a wave straight at the ear gives floor(72.37 * 0.6) = 43 and one from the
        // opposite side gives 0.
        f.delay[2 * m + static_cast<std::size_t>(slot)] = shift;
      }
      // The IR is rendered earlier by the same shift, so delay plus IR still arrive at d.onset.
      const auto ir = sphere_hrir(ear, &d.head_directions[3 * m], s.sample_rate, s.length,
                                  d.onset - shift);
      std::copy(ir.begin(), ir.end(), f.ir.begin() + static_cast<std::ptrdiff_t>((2 * m + static_cast<std::size_t>(slot)) * s.length));
    }
  }
  return d;
}

namespace {

// Holds a netCDF id and the first failure seen, so a long run of calls can be checked once at the
// end.
struct Nc {
  int id = -1;
  int status = NC_NOERR;
  std::string what;
  // Records only the first error, since later ones tend to follow from it. The result tells
  // whether all calls so far succeeded, not just this one.
  bool ok(int s, const char* w) {
    if (status == NC_NOERR && s != NC_NOERR) {
      status = s;
      what = w;
    }
    return status == NC_NOERR;
  }
  void text(int var, const char* name, const std::string& value) {
    ok(nc_put_att_text(id, var, name, value.size(), value.c_str()), name);
  }
};

}  // namespace

bool write_sofa(const std::string& path, const SofaFile& f, std::string* error) {
  Nc nc;
  // A failed create leaves no file to close, so this is the one early return; later failures run
  // on to the close.
  if (!nc.ok(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc.id), "create")) {
    *error = path + ": " + nc_strerror(nc.status);
    return false;
  }
  const std::pair<const char*, const char*> globals[] = {
      {"Conventions", "SOFA"},
      {"Version", "1.0"},
      {"SOFAConventions", f.conventions.c_str()},
      {"SOFAConventionsVersion", "1.0"},
      {"APIName", "fieldcheck test writer"},
      {"APIVersion", "1.0"},
      {"ApplicationName", "host_tests"},
      {"AuthorContact", ""},
      {"Organization", ""},
      {"License", "test data"},
      {"DataType", "FIR"},
      {"RoomType", "free field"},
      {"Title", "rigid sphere"},
      {"DateCreated", "2026-01-01 00:00:00"},
      {"DateModified", "2026-01-01 00:00:00"},
      {"ListenerShortName", "sphere"},
      {"DatabaseName", "synthetic"},
  };
  for (const auto& [k, v] : globals) nc.text(NC_GLOBAL, k, v);

  int dI, dC, dR, dE, dN, dM;
  nc.ok(nc_def_dim(nc.id, "I", 1, &dI), "dim I");
  nc.ok(nc_def_dim(nc.id, "C", 3, &dC), "dim C");
  nc.ok(nc_def_dim(nc.id, "R", f.receivers, &dR), "dim R");
  nc.ok(nc_def_dim(nc.id, "E", 1, &dE), "dim E");
  nc.ok(nc_def_dim(nc.id, "N", f.length, &dN), "dim N");
  nc.ok(nc_def_dim(nc.id, "M", f.measurements, &dM), "dim M");
  // Positions may disagree with the IR count (a bad-file case).
  const std::size_t positions = f.positions.size() / 3;
  // Source positions share M when the counts agree and get a dimension of their own otherwise, so
  // a mismatch can be written without reading past the vector.
  int dP = dM;
  if (positions != f.measurements) nc.ok(nc_def_dim(nc.id, "P", positions, &dP), "dim P");

  auto var = [&](const char* name, std::initializer_list<int> dims, int* id) {
    const std::vector<int> d(dims);
    nc.ok(nc_def_var(nc.id, name, NC_DOUBLE, static_cast<int>(d.size()), d.data(), id), name);
  };
  // vD stays -1 when no Data.Delay is defined, which the write below tests.
  int vLP, vLU, vLV, vRP, vSP, vEP, vIR, vSR, vD = -1;
  var("ListenerPosition", {dI, dC}, &vLP);
  nc.text(vLP, "Type", "cartesian");
  nc.text(vLP, "Units", "metre");
  var("ListenerUp", {dI, dC}, &vLU);
  nc.text(vLU, "Type", "cartesian");
  nc.text(vLU, "Units", "metre");
  var("ListenerView", {dI, dC}, &vLV);
  nc.text(vLV, "Type", "cartesian");
  nc.text(vLV, "Units", "metre");
  var("ReceiverPosition", {dR, dC, dI}, &vRP);
  nc.text(vRP, "Type", "cartesian");
  nc.text(vRP, "Units", "metre");
  var("SourcePosition", {dP, dC}, &vSP);
  nc.text(vSP, "Type", f.cartesian ? "cartesian" : "spherical");
  nc.text(vSP, "Units", f.cartesian ? "metre" : "degree, degree, metre");
  var("EmitterPosition", {dE, dC, dI}, &vEP);
  nc.text(vEP, "Type", "cartesian");
  nc.text(vEP, "Units", "metre");
  var("Data.IR", {dM, dR, dN}, &vIR);
  var("Data.SamplingRate", {dI}, &vSR);
  nc.text(vSR, "Units", "hertz");
  // The element count alone picks the shape. With one measurement both shapes have as many values,
  // and the per-file one is used.
  if (f.delay.size() == f.receivers)
    var("Data.Delay", {dI, dR}, &vD);
  else if (!f.delay.empty())
    var("Data.Delay", {dM, dR}, &vD);
  nc.ok(nc_enddef(nc.id), "enddef");

  const double zero3[3] = {0.0, 0.0, 0.0};
  nc.ok(nc_put_var_double(nc.id, vLP, zero3), "ListenerPosition");
  nc.ok(nc_put_var_double(nc.id, vLU, f.listener_up), "ListenerUp");
  nc.ok(nc_put_var_double(nc.id, vLV, f.listener_view), "ListenerView");
  nc.ok(nc_put_var_double(nc.id, vRP, f.receiver_positions.data()), "ReceiverPosition");
  if (!f.positions.empty()) nc.ok(nc_put_var_double(nc.id, vSP, f.positions.data()), "SourcePosition");
  nc.ok(nc_put_var_double(nc.id, vEP, zero3), "EmitterPosition");
  // netCDF reads as many values as the variable's dimensions ask for, so ir must hold M x R x N of
  // them.
  if (!f.ir.empty()) nc.ok(nc_put_var_double(nc.id, vIR, f.ir.data()), "Data.IR");
  // When switched off, the variable still exists with its units but gets no value written.
  if (f.write_sample_rate) nc.ok(nc_put_var_double(nc.id, vSR, &f.sample_rate), "Data.SamplingRate");
  if (vD >= 0) nc.ok(nc_put_var_double(nc.id, vD, f.delay.data()), "Data.Delay");
  // Closed whatever failed before, to release the id. Its own status counts too, because buffered
  // data may reach the disk only here.
  const int close = nc_close(nc.id);
  nc.ok(close, "close");
  if (nc.status != NC_NOERR) {
    *error = path + ": " + nc.what + ": " + nc_strerror(nc.status);
    return false;
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fieldcheck-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern`. On failure path_ stays empty, and the destructor
  // has nothing to remove.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sofa_test
