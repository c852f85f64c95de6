// SimpleFreeFieldHRIR files through libmysofa. libmysofa has had
// memory-safety faults on malformed files, so every count it returns is
// checked against the array sizes before an element is read, and its own
// check (which refuses rotated listeners) is not used: the listener frame is
// rotated here.
#include <mysofa.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <soxr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "one_line.h"
#include "vellmix_host/sha256.h"
#include "vellmix_host/sofa.h"

namespace vell::host {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Both ends are allowed, and the same limits apply to the file's rate and to the caller's target
// rate.
constexpr double kMinRate = 1000.0, kMaxRate = 1536000.0;
// Bounds that keep a hostile header from asking for absurd memory.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 28;
// Limits the samples of one response, before and after resampling. kMaxValues limits the total
// over all measurements and both ears: 2^28 doubles take 2 GiB.
constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 20;

// Lets a unique_ptr release the data through libmysofa, also when one of the many checks in
// read_checked throws.
struct Closer {
  void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};

// A fault in the file: one line, prefixed with the file name by read_sofa.
struct Fault {
  std::string what;
};

std::string lower(const char* s) {
  std::string r = s != nullptr ? s : "";
  // tolower is undefined for negative values other than EOF, so bytes above 127 have to go through
  // unsigned char.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A missing attribute and one without a value both give an empty string, so callers treat the two
// alike. Names are compared with case.
std::string attribute(MYSOFA_ATTRIBUTE* list, const char* name) {
  // mysofa_getAttribute takes a non-const name but does not write it.
  for (MYSOFA_ATTRIBUTE* a = list; a != nullptr; a = a->next)
    if (a->name != nullptr && std::strcmp(a->name, name) == 0) return a->value != nullptr ? a->value : "";
  return {};
}

const char* mysofa_message(int err) {
  switch (err) {
    case MYSOFA_INVALID_FORMAT: return "not a valid SOFA file (libmysofa: invalid format, or dimensions that disagree)";
    case MYSOFA_UNSUPPORTED_FORMAT: return "not a SOFA file libmysofa can read (unsupported format)";
    case MYSOFA_NO_MEMORY: return "out of memory while reading";
    case MYSOFA_READ_ERROR: return "read error";
    case MYSOFA_INVALID_ATTRIBUTES: return "invalid SOFA attributes";
    case MYSOFA_INVALID_DIMENSIONS: return "invalid SOFA dimensions";
    case MYSOFA_INVALID_DIMENSION_LIST: return "invalid SOFA dimension list";
    // Also reached when libmysofa returns no data but reports no error.
    default: return "not a readable SOFA file";
  }
}

// Array `a` must hold `per` values, or `per * count` (one set per
// measurement); returns which (1 or count), or throws naming the variable.
std::size_t rows_of(const MYSOFA_ARRAY& a, const char* name, std::size_t per, std::size_t count,
                    bool optional) {
  // 0 tells the caller that the variable is absent and its own default applies.
  if (a.elements == 0 && optional) return 0;
  if (a.values == nullptr && a.elements != 0) throw Fault{std::string(name) + ": no values"};
  if (a.elements == per) return 1;
  // Multiplied in 64 bits so that a large count cannot wrap into a match. With per 3 and count
  // 100, 3 elements give 1, 300 give 100, and other sizes throw.
  if (count > 1 && static_cast<std::uint64_t>(a.elements) == static_cast<std::uint64_t>(per) * count)
    return count;
  throw Fault{std::string(name) + " has " + std::to_string(a.elements) + " values, expected " +
              std::to_string(per) + (count > 1 ? " or " + std::to_string(per * count) : "")};
}

// Point or direction of a SOFA coordinate variable in cartesian form
// (x ahead, y left, z up), following its Type attribute.
struct Coordinates {
  // Borrowed from the loaded file, so a Coordinates must not outlive the MYSOFA_HRTF it was built
  // from.
  const MYSOFA_ARRAY* array = nullptr;
  // 0 when the variable is absent, 1 when one triple serves all measurements, otherwise one triple
  // per measurement.
  std::size_t rows = 0;
  bool spherical = false;
  const char* name = "";

  Coordinates(const MYSOFA_ARRAY& a, const char* n, std::size_t count, bool optional)
      : array(&a), name(n) {
    rows = rows_of(a, n, 3, count, optional);
    if (rows == 0) return;
    // A missing Type is read as cartesian, and missing Units below as degrees.
    const std::string type = lower(attribute(a.attributes, "Type").c_str());
    if (type == "spherical") {
      spherical = true;
      const std::string units = lower(attribute(a.attributes, "Units").c_str());
      if (!units.empty() && units.find("rad") != std::string::npos)
        throw Fault{std::string(n) + ": spherical units in radians are not supported (degrees expected)"};
    } else if (!type.empty() && type != "cartesian") {
      throw Fault{std::string(n) + ": coordinate type '" + type + "' is neither cartesian nor spherical"};
    }
    // All values are checked once here, so at can use them without testing.
    for (unsigned i = 0; i < a.elements; ++i)
      if (!std::isfinite(a.values[i])) throw Fault{std::string(n) + ": value " + std::to_string(i) + " is not finite"};
  }

  // Must not be called while rows is 0, because there may be no values to point at. With one row,
  // m is ignored.
  void at(std::size_t m, double out[3]) const {
    const float* v = array->values + 3 * (rows == 1 ? 0 : m);
    if (!spherical) {
      for (int i = 0; i < 3; ++i) out[i] = static_cast<double>(v[i]);
      return;
    }
    // Spherical triples hold azimuth, elevation and radius: 90, 0, 2 becomes about (0, 2, 0), two
    // units to the left.
    const double az = static_cast<double>(v[0]) * kPi / 180.0, el = static_cast<double>(v[1]) * kPi / 180.0, r = static_cast<double>(v[2]);
    out[0] = r * std::cos(el) * std::cos(az);
    out[1] = r * std::cos(el) * std::sin(az);
    out[2] = r * std::sin(el);
  }
};

double norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Resamples one response with zero padding on both sides, so the resampler's
// ringing before the first sample is kept rather than cut.
bool resample(const double* in, std::size_t n, std::size_t pad, double in_rate, double out_rate,
              double* out, std::size_t out_len) {
  // The response sits between two stretches of pad zeros, so its first sample moves back by pad
  // input samples. read_checked records that shift in lead_in.
  std::vector<double> padded(n + 2 * pad, 0.0);
  std::memcpy(padded.data() + pad, in, n * sizeof(double));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  std::size_t done_in = 0, done_out = 0;
  const soxr_error_t e = soxr_oneshot(in_rate, out_rate, 1, padded.data(), padded.size(), &done_in,
                                      out, out_len, &done_out, &io, &q, nullptr);
  // soxr reports errors as a string; null means success.
  if (e != nullptr) return false;
  // The caller rounds the output length up, so the resampler may deliver fewer samples than
  // out_len. The rest is set to silence.
  for (std::size_t i = done_out; i < out_len; ++i) out[i] = 0.0;
  // Resampling keeps a signal's waveform; an impulse response must keep its
  // frequency response instead, which takes the rate ratio off its samples.
  const double scale = in_rate / out_rate;
  // Going from 48000 to 96000 Hz gives twice as many samples, so each is halved and their sum, the
  // gain at 0 Hz, stays the same.
  for (std::size_t i = 0; i < done_out && i < out_len; ++i) out[i] *= scale;
  return true;
}

// Loads, checks and converts one file, throwing a Fault at the first problem and assigning out
// only at the very end. Dimensions are settled before arrays are indexed, and sizes before memory
// is taken. A target_rate of 0 keeps the file's rate; read_sofa has already checked its range.
void read_checked(const std::string& path, double target_rate, HrirSet* out) {
  {
    // Opened once only to learn the reason from errno, which says more than libmysofa's error
    // code.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw Fault{std::string("cannot open: ") + std::strerror(errno)};
    std::fclose(f);
    std::error_code ec;
    // On Linux fopen can open a folder for reading, so a folder gets past the test above and needs
    // its own.
    if (std::filesystem::is_directory(path, ec)) throw Fault{"is a folder, not a SOFA file"};
  }
  int err = 0;
  std::unique_ptr<MYSOFA_HRTF, Closer> hrtf(mysofa_load(path.c_str(), &err));
  if (hrtf == nullptr || err != MYSOFA_OK) throw Fault{mysofa_message(err)};
  MYSOFA_HRTF& h = *hrtf;

  if (attribute(h.attributes, "Conventions") != "SOFA") throw Fault{"not a SOFA file (Conventions is not SOFA)"};
  const std::string conv = attribute(h.attributes, "SOFAConventions");
  if (conv != "SimpleFreeFieldHRIR")
    throw Fault{"convention '" + conv + "' is not supported (SimpleFreeFieldHRIR only)"};
  const std::string data_type = attribute(h.attributes, "DataType");
  // A missing DataType is let through; the size of Data.IR is still checked below.
  if (!data_type.empty() && data_type != "FIR")
    throw Fault{"DataType '" + data_type + "' is not supported (FIR only)"};

  if (h.C != 3) throw Fault{"coordinate dimension C is " + std::to_string(h.C) + ", expected 3"};
  if (h.R != 2) throw Fault{std::to_string(h.R) + " receivers, expected 2 (left and right ear)"};
  if (h.M == 0) throw Fault{"no measurements"};
  if (h.N == 0) throw Fault{"empty impulse responses (N is 0)"};
  if (h.N > kMaxLength) throw Fault{"impulse responses of " + std::to_string(h.N) + " samples are too long"};
  const std::size_t M = h.M, N = h.N;
  // N is at most 2^20 here and M fits in 32 bits, so the product stays below 2^53 and cannot wrap.
  const std::uint64_t ir_values = std::uint64_t{M} * 2 * N;
  if (ir_values > kMaxValues) throw Fault{"too many samples (" + std::to_string(ir_values) + ")"};
  if (h.DataIR.values == nullptr || h.DataIR.elements != ir_values)
    throw Fault{"Data.IR has " + std::to_string(h.DataIR.elements) + " values, but " +
                std::to_string(M) + " measurements x 2 receivers x " + std::to_string(N) +
                " samples are declared"};

  if (h.DataSamplingRate.values == nullptr || h.DataSamplingRate.elements == 0)
    throw Fault{"no Data.SamplingRate"};
  // The file may give one rate or several. They have to agree, because the set has a single
  // sample_rate and all responses share one length.
  const double rate = static_cast<double>(h.DataSamplingRate.values[0]);
  for (unsigned i = 0; i < h.DataSamplingRate.elements; ++i)
    if (h.DataSamplingRate.values[i] != h.DataSamplingRate.values[0])
      throw Fault{"Data.SamplingRate differs between measurements"};
  if (!(rate >= kMinRate && rate <= kMaxRate)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "sample rate %g Hz is outside %g..%g Hz", rate, kMinRate, kMaxRate);
    throw Fault{buf};
  }
  const double out_rate = target_rate > 0.0 ? target_rate : rate;
  // Dividing equal rates gives exactly 1.0, which is what the later comparisons with 1.0 rely on
  // to copy the samples instead of resampling them.
  const double ratio = out_rate / rate;

  const Coordinates source(h.SourcePosition, "SourcePosition", M, false);
  // One shared position would give all measurements the same direction. With a single measurement
  // one row is the right number.
  if (source.rows != M && M > 1) throw Fault{"SourcePosition has one position for " + std::to_string(M) + " measurements"};
  const Coordinates listener(h.ListenerPosition, "ListenerPosition", M, true);
  const Coordinates view(h.ListenerView, "ListenerView", M, true);
  const Coordinates up(h.ListenerUp, "ListenerUp", M, true);

  // Receivers: RCI (one set) or RCM (one per measurement, [r][c][m]); the
  // left ear is the one further along the listener's +y.
  const std::size_t rec_rows = rows_of(h.ReceiverPosition, "ReceiverPosition", 6, M, false);
  const std::string rec_type = lower(attribute(h.ReceiverPosition.attributes, "Type").c_str());
  for (unsigned i = 0; i < h.ReceiverPosition.elements; ++i)
    if (!std::isfinite(h.ReceiverPosition.values[i])) throw Fault{"ReceiverPosition: value is not finite"};
  double rec_y[2];
  for (int r = 0; r < 2; ++r) {
    // One set is indexed r * 3 + c. In the other layout the measurement runs fastest, so receiver
    // 1, y, with M of 100 is element 400. Only measurement 0 is read, and its left and right hold
    // for the whole file.
    double p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = rec_rows == 1 ? static_cast<double>(h.ReceiverPosition.values[3 * r + c])
                           : static_cast<double>(h.ReceiverPosition.values[(static_cast<std::size_t>(r) * 3 + c) * M]);
    // Only y is needed to tell the ears apart: azimuth 90 at radius 0.09 gives y 0.09. Types other
    // than spherical are read as cartesian.
    if (rec_type == "spherical") {
      const double az = p[0] * kPi / 180.0, el = p[1] * kPi / 180.0;
      rec_y[r] = p[2] * std::cos(el) * std::sin(az);
    } else {
      rec_y[r] = p[1];
    }
  }
  if (!(std::fabs(rec_y[0] - rec_y[1]) > 1e-6))
    throw Fault{"ReceiverPosition does not tell the left ear from the right (equal y)"};
  // The index of the left ear within the file. Output is stored left first, so all reads of
  // receiver data must go through this index.
  const int left = rec_y[0] > rec_y[1] ? 0 : 1;

  // Data.Delay: per file (IR, 2 values) or per measurement (MR).
  std::size_t delay_rows = 0;
  if (h.DataDelay.elements != 0) {
    if (h.DataDelay.values == nullptr) throw Fault{"Data.Delay: no values"};
    // With one measurement both accepted sizes are 2, and this branch takes it. Without any delays
    // delay_rows stays 0 and the set's delays stay zero.
    if (h.DataDelay.elements == 2) delay_rows = 1;
    else if (h.DataDelay.elements == std::uint64_t{M} * 2) delay_rows = M;
    else
      throw Fault{"Data.Delay has " + std::to_string(h.DataDelay.elements) + " values, expected 2 or " +
                  std::to_string(2 * M)};
    for (unsigned i = 0; i < h.DataDelay.elements; ++i)
      if (!std::isfinite(h.DataDelay.values[i]) || h.DataDelay.values[i] < 0.0f)
        throw Fault{"Data.Delay value " + std::to_string(i) + " is negative or not finite"};
  }

  HrirSet set;
  set.original_rate = rate;
  set.sample_rate = out_rate;
  set.count = M;
  std::size_t pad = 0;
  if (ratio != 1.0) {
    // Two milliseconds of silence on each side, in input samples: 88.2 rounds up to 89 at 44100
    // Hz.
    pad = static_cast<std::size_t>(std::ceil(0.002 * rate));
    // 256 samples at 44100 Hz with 89 on each side are 434, which become 472.4 at 48000 Hz and are
    // rounded up to 473. The limit is tested as a double, before the cast to an integer.
    const double len = std::ceil(static_cast<double>(N + 2 * pad) * ratio);
    if (!(len >= 1.0 && len <= static_cast<double>(kMaxLength)))
      throw Fault{"resampled impulse responses would be too long"};
    set.length = static_cast<std::size_t>(len);
    // Where the original first sample now lies, in output samples. It need not be whole: 89 at
    // 44100 Hz becomes about 96.87 at 48000 Hz.
    set.lead_in = static_cast<double>(pad) * ratio;
  } else {
    set.length = N;
  }
  const std::uint64_t out_values = std::uint64_t{M} * 2 * set.length;
  // Tested before the arrays below are sized, since upsampling can push a set over the limit that
  // its input kept.
  if (out_values > kMaxValues) throw Fault{"too many samples after resampling"};
  set.directions.resize(3 * M);
  set.distances.resize(M);
  set.ir.assign(static_cast<std::size_t>(out_values), 0.0);
  set.delays.assign(2 * M, 0.0);

  // Holds one response as doubles for the resampler and is reused for each ear and measurement.
  std::vector<double> one(N);
  for (std::size_t m = 0; m < M; ++m) {
    // Defaults for a file without listener variables: at the origin, facing +x, with +z up.
    double s[3], l[3] = {0.0, 0.0, 0.0}, x[3] = {1.0, 0.0, 0.0}, z[3] = {0.0, 0.0, 1.0};
    source.at(m, s);
    if (listener.rows != 0) listener.at(m, l);
    if (view.rows != 0) view.at(m, x);
    if (up.rows != 0) up.at(m, z);
    double rel[3] = {s[0] - l[0], s[1] - l[1], s[2] - l[2]};
    const double d = norm(rel);
    // The direction is rel divided by d, so a source at the listener has none.
    if (!(d > 1e-6)) throw Fault{"measurement " + std::to_string(m) + ": source position at the listener (origin)"};
    // Head frame from view and up: forward, up made orthogonal to it, left.
    const double nx = norm(x);
    if (!(nx > 1e-9)) throw Fault{"ListenerView is a zero vector"};
    for (double& v : x) v /= nx;
    // x is already a unit vector, so this takes the part along x out of z. View (1, 0, 0) and up
    // (1, 0, 1) give a dot of 1 and leave (0, 0, 1).
    const double dot = z[0] * x[0] + z[1] * x[1] + z[2] * x[2];
    for (int i = 0; i < 3; ++i) z[i] -= dot * x[i];
    const double nz = norm(z);
    if (!(nz > 1e-6)) throw Fault{"ListenerUp is zero or parallel to ListenerView"};
    for (double& v : z) v /= nz;
    // Up cross forward points left: (0, 0, 1) and (1, 0, 0) give (0, 1, 0). Swapping the factors
    // would mirror left and right.
    const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    const double fwd = (rel[0] * x[0] + rel[1] * x[1] + rel[2] * x[2]) / d;
    const double lft = (rel[0] * y[0] + rel[1] * y[1] + rel[2] * y[2]) / d;
    const double upc = (rel[0] * z[0] + rel[1] * z[1] + rel[2] * z[2]) / d;
    // The set uses other axes than SOFA, hence the sign and the new order. In the default frame a
    // source at (0, 2, 0) has lft 1 and is stored as (-1, 0, 0).
    set.directions[3 * m + 0] = -lft;  // +x right
    set.directions[3 * m + 1] = fwd;   // +y ahead
    set.directions[3 * m + 2] = upc;   // +z up
    set.distances[m] = d;

    for (int ear = 0; ear < 2; ++ear) {
      // ear is the output order, left then right; r is the matching receiver in the file. If the
      // file lists the right ear first, ear 0 reads receiver 1.
      const int r = ear == 0 ? left : 1 - left;
      // Data.IR runs by measurement, receiver, sample. The size check above guarantees N values
      // from here.
      const float* src = h.DataIR.values + (m * 2 + static_cast<std::size_t>(r)) * N;
      bool any = false;
      for (std::size_t n = 0; n < N; ++n) {
        if (!std::isfinite(src[n]))
          throw Fault{"measurement " + std::to_string(m) + ", " + (ear == 0 ? "left" : "right") +
                      " ear: sample " + std::to_string(n) + " is not finite"};
        one[n] = static_cast<double>(src[n]);
        any = any || src[n] != 0.0f;
      }
      if (!any)
        throw Fault{"measurement " + std::to_string(m) + ", " + (ear == 0 ? "left" : "right") +
                    " ear: impulse response is all zeros"};
      // The output steps by set.length, which differs from N once the response is padded and
      // resampled.
      double* dst = set.ir.data() + (m * 2 + static_cast<std::size_t>(ear)) * set.length;
      if (ratio == 1.0) {
        std::memcpy(dst, one.data(), N * sizeof(double));
      } else if (!resample(one.data(), N, pad, rate, out_rate, dst, set.length)) {
        throw Fault{"resampling failed"};
      }
      if (delay_rows != 0) {
        const std::size_t row = delay_rows == 1 ? 0 : m;
        // Read by file receiver and stored by ear, scaled to output samples: 10 at 48000 Hz become
        // 20 at 96000 Hz. The padding is not added here; lead_in holds it.
        set.delays[2 * m + static_cast<std::size_t>(ear)] =
            static_cast<double>(h.DataDelay.values[2 * row + static_cast<std::size_t>(r)]) * ratio;
      }
    }
  }
  set.source_name = std::filesystem::path(path).filename().string();
  // Reads the file again from its path; an empty result means that this failed.
  set.checksum = sha256_file(path);
  if (set.checksum.empty()) throw Fault{"cannot read for its checksum"};
  *out = std::move(set);
}

// The child's answer on the pipe: a status byte, then the set (ok) or the
// error text (not ok), each array as its length and its values.
class Writer {
 public:
  // Only borrows the descriptor and does not close it.
  explicit Writer(int fd) : fd_(fd) {}
  bool bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      // A pipe may take only part of the data, so the loop carries on from where the last write
      // stopped.
      const ssize_t w = ::write(fd_, c, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Raw bytes in native size and order are enough, because both ends of the pipe are the same
  // program after a fork.
  bool size(std::size_t v) { return bytes(&v, sizeof v); }
  bool number(double v) { return bytes(&v, sizeof v); }
  bool text(const std::string& t) { return size(t.size()) && bytes(t.data(), t.size()); }
  bool values(const std::vector<double>& v) {
    return size(v.size()) && bytes(v.data(), v.size() * sizeof(double));
  }

 private:
  int fd_;
};

// Takes the fields back in the order Writer sent them. It keeps a reference, so the string has to
// outlive it.
class Reader {
 public:
  explicit Reader(const std::string& data) : data_(data) {}
  bool bytes(void* p, std::size_t n) {
    // at_ never passes the end, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // n.
    if (n > data_.size() - at_) return false;
    std::memcpy(p, data_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool size(std::size_t* v) { return bytes(v, sizeof *v); }
  bool number(double* v) { return bytes(v, sizeof *v); }
  bool text(std::string* t) {
    std::size_t n = 0;
    if (!size(&n) || n > data_.size() - at_) return false;
    t->assign(data_, at_, n);
    at_ += n;
    return true;
  }
  bool values(std::vector<double>* v) {
    std::size_t n = 0;
    // Dividing the remaining bytes avoids the overflow that n * sizeof(double) could have. The
    // test precedes resize, so a false length cannot ask for more memory than was received.
    if (!size(&n) || n > (data_.size() - at_) / sizeof(double)) return false;
    v->resize(n);
    return bytes(v->data(), n * sizeof(double));
  }
  // Requires that nothing is left over, so trailing bytes make the answer broken.
  bool done() const { return at_ == data_.size(); }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

[[noreturn]] void child_read(int fd, const std::string& path, double target_rate) {
  ::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C and termination stop the reader at once, whatever the caller's
  // handlers do.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  HrirSet set;
  std::string error;
  // The overload without a deadline reads in this process; the other one would fork again.
  const bool ok = read_sofa(path, target_rate, &set, &error);
  Writer w(fd);
  const char status = ok ? 1 : 0;
  // With SIGPIPE ignored, a parent that has closed the pipe shows up as a failed write instead of
  // a signal.
  bool sent = w.bytes(&status, 1);
  if (ok) {
    // The fields carry no tags, so decode_answer has to read them in exactly this order.
    sent = sent && w.number(set.sample_rate) && w.number(set.original_rate) &&
           w.size(set.count) && w.size(set.length) && w.values(set.directions) &&
           w.values(set.distances) && w.values(set.ir) && w.values(set.delays) &&
           w.number(set.lead_in) && w.text(set.source_name) && w.text(set.checksum);
  } else {
    sent = sent && w.text(error);
  }
  // No exit handlers: they belong to the parent (and its leak check).
  ::_exit(sent ? 0 : 1);
}

// kError is a complete failure report with its text. kBroken means the bytes form no full answer;
// error is then left for the caller to fill.
enum class Answer { kSet, kError, kBroken };

Answer decode_answer(const std::string& data, HrirSet* out, std::string* error) {
  Reader r(data);
  char status = 0;
  // No data at all, as from a child that died before answering, is a broken answer.
  if (!r.bytes(&status, 1)) return Answer::kBroken;
  if (status == 0) {
    std::string text;
    if (!r.text(&text) || !r.done() || text.empty()) return Answer::kBroken;
    *error = one_line(text);
    return Answer::kError;
  }
  HrirSet set;
  // The chain stops at the first field that does not fit. done comes last, to make sure the whole
  // answer was used.
  const bool whole = r.number(&set.sample_rate) && r.number(&set.original_rate) &&
                     r.size(&set.count) && r.size(&set.length) && r.values(&set.directions) &&
                     r.values(&set.distances) && r.values(&set.ir) && r.values(&set.delays) &&
                     r.number(&set.lead_in) && r.text(&set.source_name) &&
                     r.text(&set.checksum) && r.done();
  // Sizes as the reader makes them (count is at most the bytes received).
  if (!whole || set.count == 0 || set.count > data.size() ||
      set.directions.size() != 3 * set.count || set.distances.size() != set.count ||
      set.delays.size() != 2 * set.count || set.length == 0 ||
      set.ir.size() % (2 * set.count) != 0 || set.ir.size() / (2 * set.count) != set.length)
    return Answer::kBroken;
  *out = std::move(set);
  return Answer::kSet;
}

// Runs libmysofa in a forked child, so a crash or an endless loop there does not take the caller
// along. The parent drains the pipe until it ends or the deadline passes, reaps the child, and
// only then judges: memory first, then deadline, signal and answer.
bool read_in_child(const std::string& path, double target_rate, HrirSet* out, std::string* error,
                   double deadline_seconds) {
  const std::string name = one_line(path);
  int fds[2];
  // Close-on-exec: a program another thread starts must not keep the pipe
  // open past the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = name + ": cannot start the SOFA reader: " + std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = name + ": cannot start the SOFA reader: " + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // A reader left behind by a caller that died would spin on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would not come. A parent id of
    // 1 shows that the child has already been adopted.
    if (::getppid() == 1) ::_exit(1);
    ::close(fds[0]);
    child_read(fds[1], path, target_rate);
  }
  ::close(fds[1]);

  using Clock = std::chrono::steady_clock;
  // A steady clock, so that setting the system time neither shortens nor stretches the wait.
  const auto end = Clock::now() + std::chrono::duration<double>(deadline_seconds);
  std::string data;
  bool late = false, short_of_memory = false;
  char buf[65536];
  // The pipe reports its end only when all write ends are closed. That is why the parent closed
  // its own copy above; the child's closes when it exits.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Adding 1 makes up for the cut to whole milliseconds, so poll does not wake just before the
    // deadline. The cap of 2^30 ms, about 12 days, fits an int; longer waits simply go round
    // again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the loop's clock decides
    const ssize_t n = ready < 0 ? -1 : ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the pipe, and a failed poll or read stops here too. Whether the answer is
    // complete is left to decode_answer.
    if (n <= 0) break;
    try {
      data.append(buf, static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      // Kept as a flag instead of leaving the function, since the child still has to be killed and
      // reaped.
      short_of_memory = true;
      break;
    }
  }
  ::close(fds[0]);
  // Has to come before waitpid, which would otherwise wait for as long as a stuck child runs.
  if (late || short_of_memory) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind, and starts over when a signal interrupts the
  // wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (short_of_memory) {
    *error = name + ": out of memory";
    return false;
  }
  if (late) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", deadline_seconds);
    *error = name + ": the SOFA reader gave no answer within " + secs +
             " s (a malformed file can make libmysofa loop)";
    return false;
  }
  // child_read restored the default action for these two, so they mean that someone stopped the
  // read, not that the file caused a crash.
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM)) {
    *error = name + ": reading interrupted";
    return false;
  }
  if (WIFSIGNALED(status)) {
    *error = name + ": the SOFA reader crashed on this file (libmysofa, signal " +
             std::to_string(WTERMSIG(status)) + ")";
    return false;
  }
  try {
    // The exit status is not consulted: a child that could not send everything leaves a short
    // answer, which decodes as kBroken.
    switch (decode_answer(data, out, error)) {
      case Answer::kSet:
        return true;
      case Answer::kError:
        return false;
      case Answer::kBroken:
        break;
    }
  } catch (const std::bad_alloc&) {
    *error = name + ": out of memory";
    return false;
  }
  *error = name + ": the SOFA reader ended without an answer";
  return false;
}

}  // namespace

bool read_sofa(const std::string& path, double target_rate, HrirSet* out, std::string* error,
               double deadline_seconds) {
  // Gives the code below a string to write to, so it need not test error for null each time.
  std::string scratch;
  if (error == nullptr) error = &scratch;
  // Zero, negative and NaN deadlines all fail this comparison and read in the calling process,
  // without the protection of a child.
  if (!(deadline_seconds > 0.0)) return read_sofa(path, target_rate, out, error);
  if (out == nullptr) {
    *error = path + ": nothing to read into";
    return false;
  }
  // Every allocation after the fork is caught where the child is still
  // reaped; the rest fail before the child exists.
  try {
    return read_in_child(path, target_rate, out, error, deadline_seconds);
  } catch (const std::bad_alloc&) {
    *error = path + ": out of memory";
  }
  return false;
}

// Reads in the calling process, with no time limit. Faults and lack of memory become false with a
// message, and out is left alone on failure.
bool read_sofa(const std::string& path, double target_rate, HrirSet* out, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (out == nullptr) {
    *error = path + ": nothing to read into";
    return false;
  }
  // 0 asks for the file's own rate. NaN fails all three comparisons and is refused.
  if (!(target_rate == 0.0 || (target_rate >= kMinRate && target_rate <= kMaxRate))) {
    *error = path + ": target sample rate out of range";
    return false;
  }
  try {
    read_checked(path, target_rate, out);
    return true;
  } catch (const Fault& f) {
    // Attribute values quoted in the message come from the file.
    *error = one_line(path + ": " + f.what);
  } catch (const std::bad_alloc&) {
    *error = path + ": out of memory";
  }
  return false;
}

}  // namespace vell::host
