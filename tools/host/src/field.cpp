// Field folders: reading with full checks, writing, evaluating, and the
// built-in spherical head.
#include "vellmix_host/field.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vellmix_host/kernel_set.h"
#include "vellmix_host/spherical_head.h"

namespace vell::host {

// Moves a field between a folder of raw double arrays plus field.json and a Field in memory, and
// turns a direction into two ear delays and 77 complex band responses per ear. Loading goes
// through load_checked, which builds a local Field and hands it over only after the last check, so
// a failed load leaves the caller's field as it was. Saving writes the same six files with
// field.json last. evaluate_field reads the arrays by fixed index formulas and does no size
// checks, so it relies on a field filled by load_field, default_field or the fit.
static_assert(std::endian::native == std::endian::little,
              "the raw files are read and written in the machine's byte order");

namespace {

// Real and imaginary part for each coefficient, ear and band. With the 36 coefficients of the
// order-5 fit this is 36 * 2 * 77 * 2 = 11088, the size fit_checked assigns.
constexpr std::size_t kCoefficientValues = std::size_t{kFieldCoefficients} * kFieldEars * 77 * 2;
constexpr std::size_t kDelayValues = std::size_t{kFieldCoefficients} * kFieldEars;
// The renderer's own bound on an ear delay (samples).
constexpr double kMaxDelay = 16384.0;

std::string join(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Reads exactly `count` doubles; any other size is an error.
bool read_doubles(const std::string& dir, const char* name, std::size_t count,
                  std::vector<double>* out, std::string* error) {
  const std::string path = join(dir, name);
  // Opening at the end lets tellg give the file size, so a wrong size is refused before anything
  // is allocated; the seekg(0) below is then needed before reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  const std::streamoff size = in.tellg();
  const std::uint64_t want = static_cast<std::uint64_t>(count) * sizeof(double);
  // tellg gives -1 on failure, which the cast alone would turn into a huge unsigned number, so the
  // sign is tested first.
  if (size < 0 || static_cast<std::uint64_t>(size) != want) {
    *error = path + ": " + std::to_string(size < 0 ? 0 : size) + " bytes, expected " +
             std::to_string(want) + " (" + std::to_string(count) + " doubles)";
    return false;
  }
  out->assign(count, 0.0);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(want))) {
    *error = path + ": read failed";
    return false;
  }
  // The range checks in load_checked cover only limits, frequencies and distance. For the
  // coefficients and delays this is the only check on values, and one NaN there would spread into
  // the sums of evaluate_field.
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite((*out)[i])) {
      *error = path + ": value " + std::to_string(i) + " is not finite";
      return false;
    }
  }
  return true;
}

// The caller guarantees that data holds count doubles. The folder must already exist, as fopen
// creates the file but not its parent.
bool write_doubles(const std::string& dir, const char* name, const double* data,
                   std::size_t count, std::string* error) {
  const std::string path = join(dir, name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = path + ": cannot create: " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(data, sizeof(double), count, f) == count;
  // Buffered data may reach the disk only at the close, so a full disk can show up here after a
  // complete fwrite. The close runs even after a short write, so the handle is not leaked.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

// 17 significant digits tell any two doubles apart: the next double above 16384 prints as
// 16384.000000000004, where std::to_string would show 16384.000000 in an error about that very
// bound.
std::string format(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool load_checked(const std::string& dir, Field* out, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *error = dir + ": not a folder";
    return false;
  }
  Field f;
  std::vector<double> limits, distance;
  if (!read_doubles(dir, "field_coefficients.f64", kCoefficientValues, &f.coefficients, error) ||
      !read_doubles(dir, "delay_coefficients.f64", kDelayValues, &f.delays, error) ||
      !read_doubles(dir, "delay_limits.f64", 4, &limits, error) ||
      !read_doubles(dir, "band_frequencies.f64", 77, &f.band_frequencies, error) ||
      !read_doubles(dir, "reference_distance.f64", 1, &distance, error))
    return false;
  for (int e = 0; e < 2; ++e) {
    const double lo = limits[2 * e], hi = limits[2 * e + 1];
    // Limits are stored as left lowest, left highest, right lowest, right highest. Equal limits
    // pass and pin the ear to one delay; 10, 5 is refused, since the clamp in evaluate_field needs
    // them in order.
    if (!(lo >= 0.0 && lo <= hi && hi <= kMaxDelay)) {
      *error = join(dir, "delay_limits.f64") + ": " + (e == 0 ? "left" : "right") +
               " limits " + format(lo) + ", " + format(hi) + " must satisfy 0 <= lowest <= highest <= 16384";
      return false;
    }
  }
  for (int i = 0; i < 4; ++i) f.limits[i] = limits[static_cast<std::size_t>(i)];
  // Negative centres are valid, as ear_weights_from_field uses them for mirrored bands, so the
  // bound is on the absolute value. It is strict: exactly 24000 Hz is refused.
  for (std::size_t b = 0; b < 77; ++b) {
    if (!(std::fabs(f.band_frequencies[b]) < kSampleRate / 2)) {
      *error = join(dir, "band_frequencies.f64") + ": band " + std::to_string(b) + " at " +
               format(f.band_frequencies[b]) + " Hz is outside -24000..24000";
      return false;
    }
  }
  if (!(distance[0] > 0.0)) {
    *error = join(dir, "reference_distance.f64") + ": " + format(distance[0]) + " must be > 0";
    return false;
  }
  f.reference_distance = distance[0];

  const std::string json_path = join(dir, "field.json");
  std::ifstream in(json_path, std::ios::binary);
  if (!in) {
    *error = json_path + ": cannot open";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text gives a discarded value instead of a throw. load_field
  // catches only bad_alloc, so a parse error thrown here would escape it.
  nlohmann::json info = nlohmann::json::parse(text.str(), nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    *error = json_path + ": not a JSON object";
    return false;
  }
  const auto version = info.find("format_version");
  // The value must be a JSON integer: a number written with a decimal point, such as 1.0, is
  // refused whatever the expected version.
  if (version == info.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kFieldFormatVersion) {
    *error = json_path + ": format_version must be " + std::to_string(kFieldFormatVersion);
    return false;
  }
  // This entry is optional; without it the field keeps the value it was constructed with. If
  // present it must be a number, so null is an error.
  const auto removed = info.find("removed_delay_samples");
  if (removed != info.end()) {
    if (!removed->is_number() || !std::isfinite(removed->get<double>())) {
      *error = json_path + ": removed_delay_samples must be a finite number";
      return false;
    }
    f.removed_delay = removed->get<double>();
  }
  // The text is kept as read, so entries this loader ignores, such as the fit's source and
  // figures, survive a later save_field.
  f.info_json = text.str();
  *out = std::move(f);
  return true;
}

}  // namespace

// A null error is allowed: messages then go to a local string, so the code below can write to it
// without testing. On any false return *out is unchanged.
bool load_field(const std::string& dir, Field* out, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (out == nullptr) {
    *error = dir + ": no field to load into";
    return false;
  }
  try {
    return load_checked(dir, out, error);
  } catch (const std::bad_alloc&) {
    *error = dir + ": out of memory";
    return false;
  }
}

bool save_field(const Field& field, const std::string& dir, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  // The writes below use fixed counts, not the vectors' sizes, so a shorter array would be read
  // past its end.
  if (field.coefficients.size() != kCoefficientValues || field.delays.size() != kDelayValues ||
      field.band_frequencies.size() != 77) {
    *error = dir + ": field arrays have the wrong sizes";
    return false;
  }
  try {
    // Existing entries of info_json are kept and only the two set below are replaced, so
    // field.removed_delay wins over an older number in the text. Text that is not a JSON object is
    // dropped for an empty one.
    nlohmann::json info = nlohmann::json::parse(field.info_json, nullptr, false);
    if (info.is_discarded() || !info.is_object()) info = nlohmann::json::object();
    info["format_version"] = kFieldFormatVersion;
    info["removed_delay_samples"] = field.removed_delay;
    const std::string text = info.dump(2) + "\n";
    if (!write_doubles(dir, "field_coefficients.f64", field.coefficients.data(),
                       kCoefficientValues, error) ||
        !write_doubles(dir, "delay_coefficients.f64", field.delays.data(), kDelayValues, error) ||
        !write_doubles(dir, "delay_limits.f64", field.limits, 4, error) ||
        !write_doubles(dir, "band_frequencies.f64", field.band_frequencies.data(), 77, error) ||
        !write_doubles(dir, "reference_distance.f64", &field.reference_distance, 1, error))
      return false;
    const std::string path = join(dir, "field.json");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      *error = path + ": cannot create: " + std::strerror(errno);
      return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that short-circuiting cannot skip it after a short write.
    if (std::fclose(f) != 0 || !ok) {
      *error = path + ": write failed";
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = dir + ": out of memory";
    return false;
  }
}

// A cheap test for the presence of two files; their contents and the other four are checked only
// by load_field. As save_field writes field.json last, a first save that stops early is not taken
// for a field.
bool is_field_folder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_regular_file(join(dir, "field.json"), ec) &&
         fs::is_regular_file(join(dir, "field_coefficients.f64"), ec);
}

FieldValue evaluate_field(const Field& field, const double direction[3]) {
  FieldValue v{};
  const double r = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                             direction[2] * direction[2]);
  // The renderer turns a zero-length direction to straight ahead.
  double u[3] = {0.0, 1.0, 0.0};
  // Any length is accepted: (0, 2, 0) becomes (0, 1, 0). A NaN or infinite length also falls back
  // to straight ahead.
  if (r > 1e-15 && std::isfinite(r))
    for (int i = 0; i < 3; ++i) u[i] = direction[i] / r;
  double Y[kFieldCoefficients];
  sh_basis(u, Y);
  for (int e = 0; e < kFieldEars; ++e) {
    double tau = 0.0;
    for (int c = 0; c < kFieldCoefficients; ++c)
      tau += Y[c] * field.delays[static_cast<std::size_t>(2 * c + e)];
    // The harmonic sum can overshoot the measured range between directions: with limits 10 and 40,
    // a sum of -3 gives 10. fit_checked clamps its fitted delays the same way before it forms the
    // band targets, so without the clamp a response would be paired with a delay it was not fitted
    // for. A NaN sum gives the lower limit.
    v.delay[e] = std::fmin(std::fmax(tau, field.limits[2 * e]), field.limits[2 * e + 1]);
    for (int b = 0; b < 77; ++b) {
      std::complex<double> h = 0.0;
      for (int c = 0; c < kFieldCoefficients; ++c) {
        // Order is coefficient, ear, band, then real and imaginary part, matching what fit_checked
        // writes. For c = 1, e = 1, b = 3 the offset is 2 * ((1 * 2 + 1) * 77 + 3) = 468.
        const double* p = &field.coefficients[2 * ((static_cast<std::size_t>(c) * 2 + e) * 77 + b)];
        h += Y[c] * std::complex<double>(p[0], p[1]);
      }
      v.response[e][b] = h;
    }
  }
  return v;
}

const Field& default_field() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Initialisation of a function-local static is thread-safe, and if it throws, the next call
  // tries again.
  static const Field field = [] {
    const KernelSet& ks = default_kernel_set();
    const SphericalHeadField head = spherical_head(ks.band_frequencies);
    Field f;
    f.coefficients = head.coefficients;
    f.delays = head.delays;
    for (int i = 0; i < 4; ++i) f.limits[i] = head.limits[i];
    f.band_frequencies = ks.band_frequencies;
    f.reference_distance = 1.0;
    nlohmann::json info = {{"format_version", kFieldFormatVersion},
                           {"source", {{"file", "built-in rigid sphere"}, {"radius_m", 0.0875}}},
                           {"removed_delay_samples", 0.0}};
    f.info_json = info.dump(2) + "\n";
    return f;
  }();
  return field;
}

}  // namespace vell::host
