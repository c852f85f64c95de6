// Helpers shared by the module's files: numpy argument checks, the layout
// of multichannel arrays, engine errors, and running engine calls with the
// interpreter released.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::python {

namespace py = pybind11;

// An engine refused a call; becomes vellmix.EngineError carrying the
// engine's last_error text.
struct EngineFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void bad_value(const std::string& text) { throw py::value_error(text); }

inline std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d) s += ", ";
    s += std::to_string(a.shape(d));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

inline std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Any object numpy can take as an array; lists and tuples become new arrays.
inline py::array as_array(py::handle obj, const char* name) {
  if (obj.is_none()) bad_value(std::string(name) + " must be an array, not None");
  py::array a = py::array::ensure(obj);
  if (!a) bad_value(std::string(name) + " must be an array");
  return a;
}

inline bool is_f32(const py::array& a) { return a.dtype().is(py::dtype::of<float>()); }
inline bool is_f64(const py::array& a) { return a.dtype().is(py::dtype::of<double>()); }
inline bool is_c_contiguous(const py::array& a) {
  return (a.flags() & py::array::c_style) != 0;
}

// A multichannel signal: (frames, channels) interleaved or (channels,
// frames) planar, float32 or float64. A (channels, channels) array counts
// as interleaved.
struct Signal {
  py::array array;
  bool planar = false;
  std::size_t frames = 0;
  std::size_t channels = 0;
};

inline Signal signal_arg(py::handle obj, const char* name, std::size_t channels) {
  Signal s;
  s.array = as_array(obj, name);
  s.channels = channels;
  const py::array& a = s.array;
  if (!is_f32(a) && !is_f64(a))
    bad_value(std::string(name) + " must be float32 or float64, not " + dtype_text(a));
  const auto c = static_cast<py::ssize_t>(channels);
  if (a.ndim() == 2 && a.shape(1) == c) {
    s.frames = static_cast<std::size_t>(a.shape(0));
  } else if (a.ndim() == 2 && a.shape(0) == c) {
    s.planar = true;
    s.frames = static_cast<std::size_t>(a.shape(1));
  } else {
    bad_value(std::string(name) + " must have shape (frames, " + std::to_string(channels) +
              ") or (" + std::to_string(channels) + ", frames), not " + shape_text(a));
  }
  return s;
}

// Sample (frame i, channel c) of a signal, any strides and either dtype.
inline double sample_at(const Signal& s, std::size_t i, std::size_t c) {
  const py::array& a = s.array;
  const std::size_t r = s.planar ? c : i, k = s.planar ? i : c;
  const char* p = static_cast<const char*>(a.data()) + static_cast<py::ssize_t>(r) * a.strides(0) +
                  static_cast<py::ssize_t>(k) * a.strides(1);
  if (is_f32(a)) return static_cast<double>(*reinterpret_cast<const float*>(p));
  return *reinterpret_cast<const double*>(p);
}

// The signal as the engine reads it: T samples, planar or interleaved. A
// C-contiguous array of that dtype and layout is used in place; anything else
// is converted once into `scratch`.
template <class T>
const T* engine_input(const Signal& s, bool engine_planar, std::vector<T>& scratch) {
  const bool same_type = std::is_same_v<T, float> ? is_f32(s.array) : is_f64(s.array);
  if (same_type && s.planar == engine_planar && is_c_contiguous(s.array))
    return static_cast<const T*>(s.array.data());
  scratch.resize(s.frames * s.channels);
  for (std::size_t i = 0; i < s.frames; ++i)
    for (std::size_t c = 0; c < s.channels; ++c)
      scratch[engine_planar ? c * s.frames + i : i * s.channels + c] =
          static_cast<T>(sample_at(s, i, c));
  return scratch.data();
}

// Where an engine writes a signal of `channels` x `frames` (layout as the
// caller's input, `planar`): the caller's `out` array when given (checked),
// else a new array of T. write() points the engine at the array itself when
// dtype and layout allow, else at scratch that finish() converts back.
template <class T>
class SignalOutput {
 public:
  SignalOutput(py::handle out, const char* name, std::size_t channels, std::size_t frames,
               bool planar, bool engine_planar)
      : channels_(channels), frames_(frames), planar_(planar), engine_planar_(engine_planar) {
    const std::vector<py::ssize_t> shape =
        planar ? std::vector<py::ssize_t>{static_cast<py::ssize_t>(channels),
                                          static_cast<py::ssize_t>(frames)}
               : std::vector<py::ssize_t>{static_cast<py::ssize_t>(frames),
                                          static_cast<py::ssize_t>(channels)};
    if (out.is_none()) {
      array_ = py::array_t<T>(shape);
    } else {
      if (!py::isinstance<py::array>(out)) bad_value(std::string(name) + " must be a numpy array");
      array_ = py::reinterpret_borrow<py::array>(out);
      if (!is_f32(array_) && !is_f64(array_))
        bad_value(std::string(name) + " must be float32 or float64, not " + dtype_text(array_));
      if (array_.ndim() != 2 || array_.shape(0) != shape[0] || array_.shape(1) != shape[1])
        bad_value(std::string(name) + " must have shape (" + std::to_string(shape[0]) + ", " +
                  std::to_string(shape[1]) + "), not " + shape_text(array_));
      if (!is_c_contiguous(array_)) bad_value(std::string(name) + " must be C-contiguous");
      if (!array_.writeable()) bad_value(std::string(name) + " must be writeable");
    }
    const bool same_type = std::is_same_v<T, float> ? is_f32(array_) : is_f64(array_);
    direct_ = same_type && planar == engine_planar;
    if (!direct_) scratch_.resize(channels * frames);
  }

  T* write() { return direct_ ? static_cast<T*>(array_.mutable_data()) : scratch_.data(); }

  // Converts scratch into the array; `written` frames (the rest untouched).
  py::array finish(std::size_t written) {
    if (!direct_) {
      char* base = static_cast<char*>(array_.mutable_data());
      const bool f32 = is_f32(array_);
      for (std::size_t i = 0; i < written; ++i)
        for (std::size_t c = 0; c < channels_; ++c) {
          const T v = scratch_[engine_planar_ ? c * frames_ + i : i * channels_ + c];
          const std::size_t r = planar_ ? c : i, k = planar_ ? i : c;
          char* p = base + static_cast<py::ssize_t>(r) * array_.strides(0) +
                    static_cast<py::ssize_t>(k) * array_.strides(1);
          if (f32)
            *reinterpret_cast<float*>(p) = static_cast<float>(v);
          else
            *reinterpret_cast<double*>(p) = static_cast<double>(v);
        }
    }
    return array_;
  }

 private:
  std::size_t channels_, frames_;
  bool planar_, engine_planar_;
  bool direct_ = false;
  py::array array_;
  std::vector<T> scratch_;
};

// A small array of exactly `count` values of T (after conversion from any
// numeric dtype) with the given shape, or an error naming the argument.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> fixed_arg(
    py::handle obj, const char* name, const std::vector<py::ssize_t>& shape) {
  py::array raw = as_array(obj, name);
  bool ok = raw.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t d = 0; ok && d < shape.size(); ++d)
    ok = raw.shape(static_cast<py::ssize_t>(d)) == shape[d];
  if (!ok) {
    std::string want = "(";
    for (std::size_t d = 0; d < shape.size(); ++d)
      want += (d ? ", " : "") + std::to_string(shape[d]);
    bad_value(std::string(name) + " must have shape " + want + (shape.size() == 1 ? ",)" : ")") +
              ", not " + shape_text(raw));
  }
  const char kind = raw.dtype().kind();
  if constexpr (std::is_integral_v<T>) {
    if (kind != 'i' && kind != 'u' && kind != 'b')
      bad_value(std::string(name) + " must hold integers, not " + dtype_text(raw));
    // Range check before the narrowing conversion.
    auto wide = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(raw);
    if (!wide) bad_value(std::string(name) + " does not fit 64-bit integers");
    const int64_t* v = wide.data();
    for (py::ssize_t i = 0; i < wide.size(); ++i)
      if (v[i] < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v[i] > static_cast<int64_t>(std::numeric_limits<T>::max()))
        bad_value(std::string(name) + " value " + std::to_string(v[i]) + " is out of range");
  } else {
    if (kind != 'f' && kind != 'i' && kind != 'u')
      bad_value(std::string(name) + " must hold real numbers, not " + dtype_text(raw));
  }
  return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(raw);
}

// Complex tables: complex128 of `shape`, or float64 of shape + (2,).
inline py::array_t<double, py::array::c_style | py::array::forcecast> complex_arg(
    py::handle obj, const char* name, std::vector<py::ssize_t> shape) {
  py::array raw = as_array(obj, name);
  if (raw.dtype().kind() == 'c') {
    auto c = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(raw);
    bool ok = c && c.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t d = 0; ok && d < shape.size(); ++d)
      ok = c.shape(static_cast<py::ssize_t>(d)) == shape[d];
    if (!ok) {
      std::string want = "(";
      for (std::size_t d = 0; d < shape.size(); ++d)
        want += (d ? ", " : "") + std::to_string(shape[d]);
      bad_value(std::string(name) + " must have shape " + want +
                (shape.size() == 1 ? ",)" : ")") + ", not " + shape_text(raw));
    }
    // A complex128 array is already pairs of doubles, real part first.
    std::vector<py::ssize_t> pairs = shape;
    pairs.push_back(2);
    return py::array_t<double, py::array::c_style | py::array::forcecast>(
        pairs, reinterpret_cast<const double*>(c.data()), c);
  }
  shape.push_back(2);
  return fixed_arg<double>(obj, name, shape);
}

// Runs f with the interpreter released and the handle's mutex held, so
// Python threads can render on different handles at once while one handle
// never sees two calls together.
template <class F>
auto unlocked(std::mutex& m, F&& f) {
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(m);
  return f();
}

}  // namespace vell::python
