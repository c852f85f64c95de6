// The host library in Python: kernel sets, head-related fields, SOFA files
// and the field fit, the box room of the SOFA renderer.
#include <pybind11/stl.h>

#include <complex>
#include <cstring>
#include <string>

#include "common.h"
#include "engines.h"
#include "vellmix_host/field.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/sofa.h"
#include "vellmix_host/stream.h"

namespace vell::python {
namespace {

using host::Field;
using host::KernelSet;

// A numpy view of a vector owned by the Python object `owner`.
template <class T>
py::array view(py::handle owner, std::vector<T>& v, std::vector<py::ssize_t> shape) {
  // Passing `owner` as the base makes numpy refer to the vector's own memory instead of copying
  // it, and keeps the Python object alive as long as the array. Nothing here compares `shape` with
  // v.size(), so the caller must give a shape whose product fits the vector, and the vector must
  // not be resized while an array is out. The arrays are writable: a value stored from Python
  // lands in the C++ object.
  return py::array_t<T>(shape, v.data(), owner);
}
py::array complex_view(py::handle owner, std::vector<double>& v, std::vector<py::ssize_t> shape) {
  // The vector holds real and imaginary parts in turn, the layout the standard guarantees for
  // std::complex<double>, so the cast needs no copy. `shape` counts complex values: {36, 2, 77}
  // spans 5544 of them, so `v` must hold 11088 doubles.
  return py::array_t<std::complex<double>>(shape, reinterpret_cast<std::complex<double>*>(v.data()),
                                           owner);
}

// Copies an array argument into a vector of exactly `count` values.
template <class T>
void assign(std::vector<T>& to, py::handle from, const char* name, std::vector<py::ssize_t> shape) {
  // The values are copied while `a` is still alive, so the vector does not depend on the Python
  // argument afterwards. assign replaces both the old contents and the old size.
  auto a = fixed_arg<T>(from, name, shape);
  to.assign(a.data(), a.data() + a.size());
}

void assign_complex(std::vector<double>& to, py::handle from, const char* name,
                    std::vector<py::ssize_t> shape) {
  // `shape` is in complex values, but the result is read as plain doubles, two for each value.
  // That is the form complex_view expects when it hands the vector back.
  auto a = complex_arg(from, name, shape);
  to.assign(a.data(), a.data() + a.size());
}

}  // namespace

// Builds the set at the first call and returns the same Python object from then on, so a change
// made through its array views is seen by each later caller. It touches Python objects and an
// unguarded static pointer, so call it with the interpreter lock held.
py::object default_kernel_set_object() {
  static py::object* set = nullptr;  // lives as long as the interpreter
  if (!set) {
    // The set is built in a local pointer first: on failure it is freed, `set` stays null, and the
    // next call tries again. pybind11 turns std::bad_alloc into MemoryError.
    auto ks = std::make_unique<KernelSet>();
    if (!host::build_kernel_set(ks.get())) throw std::bad_alloc();
    // Ownership moves into the Python object. The cast looks up the Python class of KernelSet, so
    // register_host must have run before. The py::object itself is never deleted, so no reference
    // is dropped after the interpreter has shut down.
    set = new py::object(py::cast(std::move(ks)));
  }
  return *set;
}

// Same scheme as default_kernel_set_object: one shared Field made at the first call and never
// freed, which needs the Field class to be registered and the interpreter lock to be held.
py::object default_field_object() {
  static py::object* field = nullptr;
  if (!field) field = new py::object(py::cast(std::make_unique<Field>(host::default_field())));
  return *field;
}

// Binds the host types and the functions that fill them. The getters that return arrays take the
// Python object `s`, not a C++ reference, because view needs it as the owner. The long file
// operations run without the interpreter lock, on C++ data only, and errors are raised once the
// lock is back.
void register_host(py::module_& m) {
  // No constructor is bound, so calling the class from Python cannot make a set. The fixed shapes
  // below must agree with the vector sizes KernelSet uses, since view does not check them.
  py::class_<KernelSet>(m, "KernelSet", R"(Filter banks of both binaural engines.

The arrays are views of the set's own memory. vellmix.default_kernel_set()
is the set the host library builds from the decoder's prototype.)")
      .def_property_readonly("analysis_window",
                             [](py::object s) { return view(s, s.cast<KernelSet&>().analysis_window, {640}); })
      .def_property_readonly("hybrid_matrix",
                             [](py::object s) { return view(s, s.cast<KernelSet&>().hybrid_matrix, {2496}); })
      .def_property_readonly("entries",
                             [](py::object s) {
                               // The row count is read from the set at each access, with four
                               // values per entry: an entry_count of 3 gives a (3, 4) array over
                               // the first 12 values.
                               auto& k = s.cast<KernelSet&>();
                               return view(s, k.entries, {static_cast<py::ssize_t>(k.entry_count), 4});
                             })
      .def_property_readonly("weights",
                             [](py::object s) {
                               // One weight per row of `entries`, so both arrays always have the
                               // same length.
                               auto& k = s.cast<KernelSet&>();
                               return view(s, k.weights, {static_cast<py::ssize_t>(k.entry_count)});
                             })
      .def_property_readonly("synthesis_matrix",
                             [](py::object s) { return view(s, s.cast<KernelSet&>().synthesis_matrix, {32768}); })
      .def_property_readonly("synthesis_window",
                             [](py::object s) { return view(s, s.cast<KernelSet&>().synthesis_window, {2560}); })
      .def_property_readonly("band_frequencies",
                             [](py::object s) { return view(s, s.cast<KernelSet&>().band_frequencies, {77}); },
                             "Centre frequency of each hybrid band, Hz (bands 0 and 1 negative).")
      .def_property_readonly_static("latency", [](py::object) { return host::kLatencySamples; },
                                    "Frames from input to output through the banks.")
      .def("write",
           [](const KernelSet& k, const std::string& dir) {
             std::string error;
             // The host library reports failure by a false result and a text; the text becomes a
             // RuntimeError in Python.
             if (!host::write_kernel_set(k, dir, &error)) throw std::runtime_error(error);
           },
           py::arg("folder"), "Writes the raw little-endian files into an existing folder.");
  m.def("default_kernel_set", &default_kernel_set_object, "The host library's kernel set.");

  py::class_<Field>(m, "Field", R"(Head-related field of the SOFA renderer.

coefficients complex (36, 2, 77) [coefficient][ear][band], delays (36, 2)
samples, limits (4,) = left lowest, highest, right lowest, highest delay,
band_frequencies (77,) Hz, reference_distance metres. Arrays are views.)")
      .def(py::init([](py::handle coefficients, py::handle delays, py::handle limits,
                       py::handle band_frequencies, double reference_distance) {
             // The field is filled through a unique_ptr, so an argument of the wrong shape frees
             // the half-filled object on the way out and Python never sees it.
             auto f = std::make_unique<Field>();
             assign_complex(f->coefficients, coefficients, "coefficients", {36, 2, 77});
             assign<double>(f->delays, delays, "delays", {36, 2});
             auto l = fixed_arg<double>(limits, "limits", {4});
             // `limits` is a plain array member, not a vector, hence the memcpy. Its size must
             // stay equal to the four doubles fetched one line earlier, or the copy would read
             // past them.
             std::memcpy(f->limits, l.data(), sizeof f->limits);
             assign<double>(f->band_frequencies, band_frequencies, "band_frequencies", {77});
             f->reference_distance = reference_distance;
             return f;
           }),
           py::arg("coefficients"), py::arg("delays"), py::arg("limits"),
           py::arg("band_frequencies"), py::arg("reference_distance") = 1.0)
      .def_property_readonly("coefficients",
                             [](py::object s) { return complex_view(s, s.cast<Field&>().coefficients, {36, 2, 77}); })
      .def_property_readonly("delays",
                             [](py::object s) { return view(s, s.cast<Field&>().delays, {36, 2}); })
      .def_property_readonly("limits",
                             [](py::object s) {
                               // view takes only vectors, so this array member is wrapped
                               // directly; `s` as the base again avoids a copy and keeps the field
                               // alive.
                               return py::array_t<double>({4}, s.cast<Field&>().limits, s);
                             })
      .def_property_readonly("band_frequencies",
                             [](py::object s) { return view(s, s.cast<Field&>().band_frequencies, {77}); })
      .def_readwrite("reference_distance", &Field::reference_distance)
      .def_property_readonly("info",
                             [](const Field& f) {
                               // The text is parsed again at each access, so editing the returned
                               // dict does not change the field.
                               return py::module_::import("json").attr("loads")(f.info_json);
                             },
                             "field.json as a dict: source, fit settings and figures.")
      .def("save",
           [](const Field& f, const std::string& dir) {
             std::string error;
             if (!host::save_field(f, dir, &error)) throw std::runtime_error(error);
           },
           py::arg("folder"), "Writes the field files into an existing folder.")
      .def("evaluate",
           [](const Field& f, py::handle direction) {
             auto d = fixed_arg<double>(direction, "direction", {3});
             const double* v = d.data();
             // The test is written as a negated "greater than" so that NaN is refused too: any
             // comparison with NaN is false. (0, 0, 0) sums to 0 and is refused, (0, 2, 0) sums to
             // 4 and passes; the length need not be 1.
             if (!(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 0.0))
               bad_value("direction must not be the origin");
             // Declared outside the block so that the result outlives it: the numpy array can be
             // made only after the interpreter lock is back.
             host::FieldValue value{};
             {
               py::gil_scoped_release release;
               // `v` points into `d`, which lives until the lambda returns, so the pointer holds
               // while the lock is released.
               value = host::evaluate_field(f, v);
             }
             py::array_t<std::complex<double>> response({2, 77});
             // Both sides must have the same size: a complex (2, 77) array holds 2 * 77 * 16 =
             // 2464 bytes.
             std::memcpy(response.mutable_data(), value.response, sizeof value.response);
             return py::make_tuple(response, py::make_tuple(value.delay[0], value.delay[1]));
           },
           py::arg("direction"),
           "(response complex (2, 77) per ear and band, (left delay, right delay) samples) at a "
           "direction (x right, y ahead, z up).");
  m.def("default_field", &default_field_object, "The built-in rigid-sphere head.");
  m.def("load_field",
        [](const std::string& dir) {
          // Until the load has succeeded the field belongs to this pointer, so a failed load frees
          // it and only a complete one is handed to Python.
          auto f = std::make_unique<Field>();
          std::string error;
          bool ok;
          {
            py::gil_scoped_release release;
            ok = host::load_field(dir, f.get(), &error);
          }
          // Checked after the inner block, whose end takes the interpreter lock back. load_field
          // gives ValueError, while save above gives RuntimeError.
          if (!ok) throw py::value_error(error);
          return f;
        },
        py::arg("folder"), "Reads and checks a field folder; ValueError names the faulty file.");

  // The scalar members are read-only, and no constructor is bound: a set comes from read_sofa.
  py::class_<host::HrirSet>(m, "HrirSet", "Measured head-related impulse responses of a SOFA file.")
      .def_readonly("sample_rate", &host::HrirSet::sample_rate)
      .def_readonly("original_rate", &host::HrirSet::original_rate)
      .def_readonly("count", &host::HrirSet::count)
      .def_readonly("length", &host::HrirSet::length)
      .def_readonly("source_name", &host::HrirSet::source_name)
      .def_readonly("checksum", &host::HrirSet::checksum)
      .def_property_readonly("directions",
                             [](py::object s) {
                               // One row of three values per measurement, in the same order as
                               // `distances`, `ir` and `delays`, which all have `count` as their
                               // first axis.
                               auto& h = s.cast<host::HrirSet&>();
                               return view(s, h.directions, {static_cast<py::ssize_t>(h.count), 3});
                             })
      .def_property_readonly("distances",
                             [](py::object s) {
                               auto& h = s.cast<host::HrirSet&>();
                               return view(s, h.distances, {static_cast<py::ssize_t>(h.count)});
                             })
      .def_property_readonly("ir",
                             [](py::object s) {
                               // Stored by measurement, then ear, then sample, so sample t of ear
                               // e of measurement i is at (2 * i + e) * length + t. With a length
                               // of 256, ear 1 of measurement 1 starts at 3 * 256 = 768.
                               auto& h = s.cast<host::HrirSet&>();
                               return view(s, h.ir,
                                           {static_cast<py::ssize_t>(h.count), 2,
                                            static_cast<py::ssize_t>(h.length)});
                             })
      .def_property_readonly("delays", [](py::object s) {
        auto& h = s.cast<host::HrirSet&>();
        return view(s, h.delays, {static_cast<py::ssize_t>(h.count), 2});
      });

  m.def("read_sofa",
        [](const std::string& path, double target_rate, double timeout) {
          auto set = std::make_unique<host::HrirSet>();
          std::string error;
          bool ok;
          {
            py::gil_scoped_release release;
            // The path is already a C++ string and the results go into C++ objects, so other
            // Python threads can run during the read, the resampling or the wait for the timeout.
            ok = host::read_sofa(path, target_rate, set.get(), &error, timeout);
          }
          if (!ok) throw py::value_error(error);
          return set;
        },
        py::arg("path"), py::arg("target_rate") = 48000.0, py::kw_only(), py::arg("timeout") = 0.0,
        "Reads a SimpleFreeFieldHRIR file (resampled to target_rate; 0 keeps the file's).\n"
        "timeout > 0 reads in a forked child stopped after that many seconds, so that a\n"
        "malformed file on which libmysofa loops or crashes raises ValueError instead.");

  m.def("sofa2field",
        [](const std::string& path, double holdout, bool diffuse_eq, double regularisation,
           double magnitude_above, uint32_t seed, double timeout) {
          // The options start from the host library's defaults and are then set from the
          // arguments, whose own defaults come from the same FitOptions{}. A new option needs an
          // argument here as well, or it stays at its default for Python callers.
          host::FitOptions options;
          options.holdout = holdout;
          options.diffuse_eq = diffuse_eq;
          options.regularisation = regularisation;
          options.magnitude_above = magnitude_above;
          options.seed = seed;
          auto set = std::make_unique<host::HrirSet>();
          auto field = std::make_unique<Field>();
          host::FitReport report;
          std::string error;
          bool ok;
          {
            py::gil_scoped_release release;
            // The fit runs only if the read succeeded, so it never sees a partly read set, and
            // `error` comes from the step that failed. The rate is fixed at 48000 here, unlike in
            // read_sofa.
            ok = host::read_sofa(path, 48000.0, set.get(), &error, timeout) &&
                 host::fit_field(*set, options, field.get(), &report, &error);
          }
          if (!ok) throw py::value_error(error);
          // The tuple takes over the field; the measured set is freed on return, so the Field
          // carries no reference to it.
          return py::make_tuple(std::move(field),
                                py::module_::import("json").attr("loads")(report.json));
        },
        // Defaults from the host library, so the module fits what `vellmix
        // sofa2field` fits.
        py::arg("path"), py::kw_only(), py::arg("holdout") = host::FitOptions{}.holdout,
        py::arg("diffuse_eq") = host::FitOptions{}.diffuse_eq,
        py::arg("regularisation") = host::FitOptions{}.regularisation,
        py::arg("magnitude_above") = host::FitOptions{}.magnitude_above,
        py::arg("seed") = host::FitOptions{}.seed, py::arg("timeout") = 0.0,
        "Fits an order-5 field to a SOFA file (at 48 kHz); returns (Field, report dict).\n"
        "timeout > 0 reads the file as read_sofa(timeout=) does.");

  // The box room; array members as tuples.
  using host::SofaRoom;
  // The array getters build a vector, which pybind11 turns into a new Python list at each access.
  // So room.size[0] = 5 changes only that list; to change the room, assign the whole member, as in
  // room.size = (5, 4, 3). The setter demands exactly the member's length.
  py::class_<SofaRoom>(m, "SofaRoom", R"(Box room of the SOFA renderer, the host library's defaults.

size and listener in metres (walls at 0 and at size), wall_gains x low, x high,
y low, y high, z low, z high, late lines and allpasses in samples.)")
      .def(py::init<>())
#define VELL_ROOM_ARRAY(member, n)                                                     \
  .def_property(                                                                       \
      #member, [](const SofaRoom& r) { return std::vector<std::decay_t<decltype(r.member[0])>>(r.member, r.member + n); }, \
      [](SofaRoom& r, py::handle v) {                                                  \
        using T = std::decay_t<decltype(r.member[0])>;                                 \
        auto a = fixed_arg<T>(v, #member, {n});                                        \
        std::copy(a.data(), a.data() + n, r.member);                                   \
      })
      VELL_ROOM_ARRAY(size, 3) VELL_ROOM_ARRAY(listener, 3) VELL_ROOM_ARRAY(wall_gains, 6)
      VELL_ROOM_ARRAY(late_line_lengths, 4) VELL_ROOM_ARRAY(late_line_gains, 4)
      VELL_ROOM_ARRAY(allpass_lengths, 2) VELL_ROOM_ARRAY(allpass_coefficients, 2)
#undef VELL_ROOM_ARRAY
      .def_readwrite("speed_of_sound", &SofaRoom::speed_of_sound)
      .def_readwrite("damping", &SofaRoom::damping)
      .def_readwrite("late_output_gain", &SofaRoom::late_output_gain)
      .def_readwrite("reflections", &SofaRoom::reflections)
      .def_readwrite("late_reverberation", &SofaRoom::late_reverberation);
}

}  // namespace vell::python
