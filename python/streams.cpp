// The host library's streaming adapters and scene rendering in Python. The
// adapters take any number of frames per call and remove each engine's
// latency; render() is the scene renderer of `vellmix render`.
#include <pybind11/stl.h>

#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "common.h"
#include "engines.h"
#include "scene_render.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/ear_weights.h"
#include "vellmix_host/field.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/scene.h"
#include "vellmix_host/stream.h"

namespace vell::python {
namespace {

using host::StreamAdapter;

// A streaming adapter behind a mutex: process and the control calls of one
// adapter never overlap, different adapters run at once.
class Stream {
 public:
  // Takes over the adapter, which must not be null: the other methods use it without a check.
  explicit Stream(std::unique_ptr<StreamAdapter> s) : s_(std::move(s)) {}

  // Runs one call in three steps: the input is brought into planar float32 with the interpreter
  // lock held, the adapter works on plain pointers under m_, and arrange cuts the result to the
  // frames written, in the caller's arrangement.
  py::array process(py::handle input_obj) {
    const std::size_t in_ch = static_cast<std::size_t>(s_->input_channels());
    const std::size_t out_ch = static_cast<std::size_t>(s_->output_channels());
    const Signal in = signal_arg(input_obj, "input", in_ch);
    // Storage that engine_input may use for the converted input. It must live until the adapter
    // has run, because `base` can point into it.
    std::vector<float> scratch;
    const float* base = engine_input<float>(in, true, scratch);
    std::vector<const float*> in_planes(in_ch);
    // Channels lie one after the other, in.frames apart: with 1000 frames, channel 2 starts at
    // base + 2000.
    for (std::size_t c = 0; c < in_ch; ++c) in_planes[c] = base + c * in.frames;
    // Written straight into a planar result; interleaved callers get it
    // transposed into a new array.
    py::array_t<float> planar({static_cast<py::ssize_t>(out_ch), static_cast<py::ssize_t>(in.frames)});
    // Each output channel has room for as many frames as came in. That is enough because N input
    // frames in total give N - latency output frames, so the output count does not overtake the
    // input count. `written` may be smaller, even 0 while the latency fills up.
    std::vector<float*> out_planes(out_ch);
    for (std::size_t c = 0; c < out_ch; ++c) out_planes[c] = planar.mutable_data() + c * in.frames;
    const std::size_t written = unlocked(m_, [&] {
      return s_->process(in_planes.data(), in.frames, out_planes.data());
    });
    return arrange(planar, written, in.planar);
  }

  // Collects the remaining frames in chunks, because without a capacity the length is known only
  // once the adapter returns 0. With a capacity the caller can fetch the ring-out in several
  // calls, and an empty result from a capacity above 0 means nothing is left.
  py::array flush(py::handle capacity_obj, bool planar_out) {
    const std::size_t out_ch = static_cast<std::size_t>(s_->output_channels());
    std::vector<std::vector<float>> planes(out_ch);
    std::size_t total = 0;
    const bool bounded = !capacity_obj.is_none();
    const int64_t capacity = bounded ? capacity_obj.cast<int64_t>() : 0;
    // A negative number must be stopped here: cast to size_t below it would become a huge
    // capacity. A capacity of 0 is accepted and gives an empty array.
    if (bounded && capacity < 0) bad_value("capacity must not be negative");
    {
      // The interpreter lock is released before the mutex is taken. The other way round, a thread
      // waiting for m_ with the interpreter lock held could block the thread that holds m_ and
      // needs that lock to return. The two objects are destroyed in reverse order, so m_ is free
      // before the interpreter lock is taken back.
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(m_);
      constexpr std::size_t kChunk = 8192;
      std::vector<float*> ptrs(out_ch);
      for (;;) {
        // A capacity of 10000 asks for 8192 frames, then 1808, then 0, which ends the loop.
        // `total` stays at or below the capacity, so the unsigned subtraction cannot wrap.
        const std::size_t want =
            bounded ? std::min<std::size_t>(kChunk, static_cast<std::size_t>(capacity) - total) : kChunk;
        if (want == 0) break;
        // resize may move the vector's memory, so the pointers are taken anew in each round.
        // Writing starts at `total`, the end of the valid frames, so space left over from a short
        // chunk is used again.
        for (std::size_t c = 0; c < out_ch; ++c) {
          planes[c].resize(total + want);
          ptrs[c] = planes[c].data() + total;
        }
        const std::size_t n = s_->flush(ptrs.data(), want);
        total += n;
        // Only 0 ends the loop; a chunk shorter than asked for does not.
        if (n == 0) break;
      }
    }
    // The vectors may be longer than `total` after a short last chunk, so the exact size is set
    // here and only `total` frames of each channel are copied.
    py::array_t<float> planar({static_cast<py::ssize_t>(out_ch), static_cast<py::ssize_t>(total)});
    for (std::size_t c = 0; c < out_ch; ++c)
      std::memcpy(planar.mutable_data() + c * total, planes[c].data(), total * sizeof(float));
    return arrange(planar, total, planar_out);
  }

  // Takes the same mutex as process, so a reset from another thread waits until a running call has
  // finished.
  void reset() {
    unlocked(m_, [&] {
      s_->reset();
      return 0;
    });
  }

  // Runs `f` under m_ and returns its result, such as the flag that tells whether a queue had
  // room. `f` should use C++ data only: the bindings below convert their Python arguments before
  // they call this.
  template <class F>
  auto control(F&& f) {
    return unlocked(m_, [&] { return f(); });
  }

  // Returns the adapter without taking m_; calls that change it belong inside control().
  const StreamAdapter& adapter() const { return *s_; }
  StreamAdapter& adapter() { return *s_; }

 private:
  // The first `written` frames of a planar result: planar as a view of it,
  // interleaved as a new array.
  static py::array arrange(const py::array_t<float>& planar, std::size_t written, bool as_planar) {
    const py::ssize_t ch = planar.shape(0), frames = planar.shape(1);
    if (as_planar) {
      // With every frame written the array itself is returned. Otherwise the slice [:, :written]
      // is a view that keeps the whole buffer alive: 300 of 512 frames give shape (2, 300) for two
      // channels, with rows still 512 floats apart, so the result is not contiguous.
      if (static_cast<py::ssize_t>(written) == frames) return planar;
      const py::slice all{py::none(), py::none(), py::none()};
      const py::slice head(0, static_cast<py::ssize_t>(written), 1);
      return planar[py::make_tuple(all, head)];
    }
    py::array_t<float> inter({static_cast<py::ssize_t>(written), ch});
    float* o = inter.mutable_data();
    // The source steps by `frames`, the full width of the planar buffer, not by `written`. With 2
    // channels and 512 frames, frame 3 of channel 1 is read at 512 + 3 = 515 and stored at 3 * 2 +
    // 1 = 7.
    for (std::size_t i = 0; i < written; ++i)
      for (py::ssize_t c = 0; c < ch; ++c)
        o[static_cast<py::ssize_t>(i) * ch + c] = planar.data()[c * frames + static_cast<py::ssize_t>(i)];
    return inter;
  }

  std::unique_ptr<StreamAdapter> s_;
  // Held for each process, flush, reset and control call. It also makes the class impossible to
  // copy or move, so objects are handed to Python by unique_ptr.
  std::mutex m_;
};

// One Python class per adapter type.
template <class Adapter>
struct StreamOf : Stream {
  using Stream::Stream;
  // The cast is not checked at run time. The inherited constructor accepts any StreamAdapter, so
  // whoever creates a StreamOf must pass it an object of type Adapter, as the constructors in
  // register_streams do.
  Adapter& engine() { return static_cast<Adapter&>(adapter()); }
};
using DecoderPy = StreamOf<host::DecoderStream>;
using SpeakerPy = StreamOf<host::SpeakerStream>;
using BinauralPy = StreamOf<host::BinauralStream>;
using SofaPy = StreamOf<host::SofaStream>;

// Returns a reference into the Python object, not a copy. It outlives the local `ks` because
// something else holds the object: the caller's argument for the length of the call, or the static
// pointer for the default set. Do not keep the reference longer than that.
const host::KernelSet& kernel_set_arg(py::handle obj) {
  py::object ks = obj.is_none() ? default_kernel_set_object() : py::reinterpret_borrow<py::object>(obj);
  try {
    return ks.cast<const host::KernelSet&>();
  } catch (const py::cast_error&) {
    bad_value("kernels must be a vellmix.KernelSet or None");
  }
}

// Works as kernel_set_arg does, with the same limit on how long the reference may be used; None
// selects the shared built-in field.
const host::Field& field_arg(py::handle obj) {
  py::object f = obj.is_none() ? default_field_object() : py::reinterpret_borrow<py::object>(obj);
  try {
    return f.cast<const host::Field&>();
  } catch (const py::cast_error&) {
    bad_value("field must be a vellmix.Field or None");
  }
}

// The bindings take positions as signed numbers so that a negative one gets a clear ValueError;
// cast straight to unsigned, -1 would become 2^64 - 1, a position that is never reached.
uint64_t position_arg(int64_t position) {
  if (position < 0) bad_value("position must not be negative");
  return static_cast<uint64_t>(position);
}

template <class T>
void fill_or_copy(T* to, std::size_t n, py::handle obj, const char* name,
                  const std::vector<py::ssize_t>& shape, T fill) {
  // None sets all `n` values to `fill`; anything else must match `shape` exactly. The caller must
  // keep `n` equal to the product of `shape`, since the copy takes its length from the array and
  // not from `n`.
  if (obj.is_none()) {
    std::fill(to, to + n, fill);
    return;
  }
  auto a = fixed_arg<T>(obj, name, shape);
  std::copy(a.data(), a.data() + n, to);
}

template <class S>
void add_stream_common(py::class_<S>& c) {
  // The four adapter classes share these bindings. The template is applied to each class
  // separately because Stream itself is not registered with Python.
  c.def("process", [](S& s, py::handle in) { return s.process(in); }, py::arg("input"),
        "Consumes input frames ((channels, frames) planar or (frames, channels) "
        "interleaved, float32 or float64); returns the output frames ready so far "
        "(float32, same arrangement): after N input frames in total, N - latency.")
      .def("flush", [](S& s, py::handle cap, bool planar) { return s.flush(cap, planar); }, py::arg("capacity") = py::none(), py::kw_only(),
           py::arg("planar") = true,
           "After the last input: the frames still held back plus the ring-out "
           "(all of it, or at most capacity frames per call).")
      .def("reset", [](S& s) { s.reset(); }, "Back to silence at position 0; queued controls are dropped.")
      .def_property_readonly("input_channels", [](const S& s) { return s.adapter().input_channels(); })
      .def_property_readonly("output_channels", [](const S& s) { return s.adapter().output_channels(); })
      .def_property_readonly("latency", [](const S& s) { return s.adapter().latency(); },
                             "Frames by which the output count trails the input count.")
      .def_property_readonly("tail", [](const S& s) { return s.adapter().tail(); },
                             "Frames of ring-out that flush() adds after the last input frame.")
      .def_property_readonly("block", [](const S& s) { return s.adapter().block(); })
      .def_property_readonly("input_position", [](const S& s) { return s.adapter().input_position(); })
      .def_property_readonly("output_position", [](const S& s) { return s.adapter().output_position(); });
}

// Starts from the dry room and replaces only what the dict names, so a partial dict is valid. All
// shapes are checked here; the complex arrays are stored as doubles, real and imaginary part in
// turn.
host::BinauralRoom binaural_room_arg(py::handle obj) {
  host::BinauralRoom room = host::dry_binaural_room();
  if (obj.is_none()) return room;
  if (!py::isinstance<py::dict>(obj)) bad_value("room must be None or a dict of configure_room arguments");
  py::dict d = py::reinterpret_borrow<py::dict>(obj);
  // Makes a missing key and a key set to None the same, so callers can pass optional values
  // through.
  auto get = [&](const char* key) -> py::object {
    return d.contains(key) ? py::object(d[key]) : py::object(py::none());
  };
  // Without this check a misspelt key such as "late_gain" would be ignored and the room would
  // quietly lack that part. A new key must be added both to this list and to the code that reads
  // it.
  for (auto item : d) {
    static const char* known[] = {"allpass_delays", "allpass_coefficients", "room_delays", "feedback_matrix",
                                  "late_delay", "line_gains", "late_gains", "ear_gains", "tap_delays",
                                  "tap_gains", "tap_matrices", "tail_frames"};
    const std::string k = py::str(item.first).cast<std::string>();
    if (std::none_of(std::begin(known), std::end(known), [&](const char* n) { return k == n; }))
      bad_value("room: unknown key \"" + k + "\"");
  }
  // The numbers of allpasses and taps are not arguments of their own: they are the lengths of the
  // two delay arrays, and the companion arrays must match. Three tap_delays call for tap_gains of
  // shape (3, 64) and tap_matrices of shape (3, 4, 4).
  auto count_of = [&](const char* key) -> py::ssize_t {
    py::object o = get(key);
    return o.is_none() ? 0 : as_array(o, key).shape(0);
  };
  const py::ssize_t allpasses = count_of("allpass_delays"), taps = count_of("tap_delays");
  // With no allpass_delays, or an empty array, the dry room's allpasses stay as they are and the
  // coefficients are not looked at.
  if (allpasses) {
    auto a = fixed_arg<uint32_t>(get("allpass_delays"), "allpass_delays", {allpasses});
    room.allpass_delays.assign(a.data(), a.data() + allpasses);
    auto b = fixed_arg<double>(get("allpass_coefficients"), "allpass_coefficients", {allpasses});
    room.allpass_coefficients.assign(b.data(), b.data() + allpasses);
  }
  if (!get("room_delays").is_none()) {
    auto a = fixed_arg<uint32_t>(get("room_delays"), "room_delays", {4});
    std::copy(a.data(), a.data() + 4, room.room_delays);
  }
  if (!get("feedback_matrix").is_none()) {
    auto a = fixed_arg<double>(get("feedback_matrix"), "feedback_matrix", {4, 4});
    std::copy(a.data(), a.data() + 16, room.feedback_matrix);
  }
  if (!get("late_delay").is_none()) room.late_delay = get("late_delay").cast<uint32_t>();
  if (!get("line_gains").is_none()) {
    // 64 * 4 complex values are 512 doubles. The real late_gains of the same shape below give 256,
    // and the complex ear_gains give 2 * 64 * 4 * 2 = 1024.
    auto a = complex_arg(get("line_gains"), "line_gains", {64, 4});
    room.line_gains.assign(a.data(), a.data() + 512);
  }
  if (!get("late_gains").is_none()) {
    auto a = fixed_arg<double>(get("late_gains"), "late_gains", {64, 4});
    room.late_gains.assign(a.data(), a.data() + 256);
  }
  if (!get("ear_gains").is_none()) {
    auto a = complex_arg(get("ear_gains"), "ear_gains", {2, 64, 4});
    room.ear_gains.assign(a.data(), a.data() + 1024);
  }
  if (taps) {
    auto a = fixed_arg<uint32_t>(get("tap_delays"), "tap_delays", {taps});
    room.tap_delays.assign(a.data(), a.data() + taps);
    // The size depends on the number of taps here, so the length comes from the checked array and
    // not from a constant.
    auto g = complex_arg(get("tap_gains"), "tap_gains", {taps, 64});
    room.tap_gains.assign(g.data(), g.data() + g.size());
    auto m = fixed_arg<double>(get("tap_matrices"), "tap_matrices", {taps, 4, 4});
    room.tap_matrices.assign(m.data(), m.data() + m.size());
  }
  if (!get("tail_frames").is_none()) room.tail_frames = get("tail_frames").cast<std::size_t>();
  return room;
}

// ------------------------------------------------------------ rendering

py::array render(const std::string& scene_path, const std::string& target_name, py::handle field_obj,
                 py::handle room_obj, py::handle tail_obj) {
  // Checks the target, the scene, the field, the room and the tail in turn before any audio is
  // rendered. The command line's own error types are translated into ValueError on the way, so
  // Python callers do not meet them.
  cli::Target target;
  try {
    target = cli::parse_target(target_name);
  } catch (const cli::UsageError&) {
    bad_value("unknown target \"" + target_name + "\"; known: the layout names, binaural, sofa");
  }
  host::Scene scene;
  std::string error;
  bool ok;
  {
    py::gil_scoped_release release;
    ok = host::load_scene(scene_path, &scene, &error);
  }
  if (!ok) bad_value(scene_path + ": " + error);
  // An empty text means that the scene fits the target; otherwise the text says what does not fit,
  // and the path is put in front of it.
  const std::string fit =
      host::check_scene_inputs(scene, target.max_inputs(), target.lfe_counts(), target.name);
  if (!fit.empty()) bad_value(scene_path + ": " + fit);

  cli::RenderSetup setup;
  setup.target = target;
  // Binaural and sofa are both headphone targets and need a field; for a layout a given field is
  // refused instead of ignored.
  const bool headphones = target.kind != cli::TargetKind::kLayout;
  if (!headphones && !field_obj.is_none()) bad_value("field applies to the binaural and sofa targets only");
  // Only the address is stored. It stays valid for this call because the caller's argument, or the
  // shared default, keeps the Field alive.
  if (headphones) setup.field = &field_arg(field_obj);
  if (target.kind == cli::TargetKind::kSofa) {
    if (room_obj.is_none() || py::isinstance<py::str>(room_obj)) {
      // None and text take the same way through the command line's parser, with None read as
      // "default".
      const std::string text = room_obj.is_none() ? "default" : room_obj.cast<std::string>();
      try {
        setup.room = cli::parse_room(text);
      } catch (const cli::UsageError& e) {
        // Drops the first two characters of the message, the dashes of the command-line option, so
        // "--room ..." reads "room ..." for a keyword argument.
        bad_value(std::string(e.what()).substr(std::string("--").size()));
      }
      // "none" goes through parse_room like the other texts; this flag is what turns the room off,
      // and it also decides the default tail below.
      setup.room_on = text != "none";
    } else {
      try {
        // Casting to a value copies the room, so the render does not depend on the Python object
        // after this.
        setup.room = room_obj.cast<host::SofaRoom>();
      } catch (const py::cast_error&) {
        bad_value("room must be \"default\", \"none\", \"WxDxH\" or a vellmix.SofaRoom");
      }
    }
  } else if (!room_obj.is_none()) {
    bad_value("room applies to the sofa target only");
  }
  // -1 marks "not given". It cannot be mistaken for a caller's value, because the next line
  // refuses negative numbers.
  double tail = tail_obj.is_none() ? -1.0 : tail_obj.cast<double>();
  // The negated range test also refuses NaN, which would pass a plain test for "below 0 or above
  // 3600".
  if (!tail_obj.is_none() && !(tail >= 0.0 && tail <= 3600.0)) bad_value("tail must be 0 .. 3600 seconds");
  if (tail < 0)
    tail = target.kind == cli::TargetKind::kSofa && setup.room_on ? cli::room_decay_seconds(setup.room) : 0.0;
  // Seconds become frames at 48 kHz, rounded to the nearest: 0.5 gives 24000, and the upper limit
  // of 3600 gives 172800000.
  setup.tail_frames = static_cast<std::uint64_t>(std::llround(tail * 48000.0));

  std::vector<float> frames;  // interleaved
  int channels = 0;
  std::string file_error;  // a sound file that cannot be read: ValueError
  try {
    // The lock stays released for the whole render, so nothing in this block may touch a Python
    // object; that is why the samples go into a C++ vector and not straight into a numpy array.
    py::gil_scoped_release release;
    cli::SceneRenderer renderer(scene, setup);
    channels = renderer.channels();
    const auto ch = static_cast<std::size_t>(channels);
    // Reserving the announced total avoids repeated growth. It is not a limit: the loop runs until
    // next() returns 0.
    frames.reserve(static_cast<std::size_t>(renderer.total_frames()) * ch);
    std::vector<std::vector<float>> buf(ch, std::vector<float>(cli::SceneRenderer::kBlock));
    std::vector<float*> planes;
    // The pointers are collected after `buf` has its final size; adding channels later could move
    // the buffers' owners but would leave this list incomplete.
    for (auto& b : buf) planes.push_back(b.data());
    for (;;) {
      const std::size_t n = renderer.next(planes.data());
      if (n == 0) break;
      // Turns the planar block into interleaved order, one sample of each channel per frame. Only
      // the first `n` frames of the buffers are valid, which matters for a short last block.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < ch; ++c) frames.push_back(buf[c][i]);
    }
  } catch (const host::AudioError& e) {
    // Catches the error from the renderer's constructor as well as from next(). Frames rendered
    // before it are dropped, as the ValueError below is raised instead of returning a partial
    // result.
    file_error = e.what();
  }
  // Must come before the division below: if the constructor threw, `channels` is still 0.
  if (!file_error.empty()) bad_value(file_error);
  const auto n = static_cast<py::ssize_t>(frames.size() / static_cast<std::size_t>(channels));
  py::array_t<float> out({n, static_cast<py::ssize_t>(channels)});
  std::memcpy(out.mutable_data(), frames.data(), frames.size() * sizeof(float));
  return out;
}

}  // namespace

// Binds the four adapter classes and the two free functions. Each control method first turns its
// Python arguments into a C++ struct, with the interpreter lock held, and only then enters
// control(), so a faulty argument raises before the adapter is touched.
void register_streams(py::module_& m) {
  // --------------------------------------------------------- decoder
  py::class_<DecoderPy> dec(m, "DecoderStream", R"(Streaming object decoder.

Input: 6 channels, core channels 0..4 then the LFE; output: 16 channels, 0 the
LFE and 1 + i object i, aligned with the input (the 1217-frame lag removed).
Objects are off until set_side_info gives them side information.)");
  dec.def(py::init([](uint32_t threads, bool dc_filter, std::size_t capacity) {
            host::DecoderOptions o;
            o.threads = threads;
            o.dc_filter = dc_filter;
            o.side_info_capacity = capacity;
            return std::make_unique<DecoderPy>(std::make_unique<host::DecoderStream>(o));
          }),
          py::arg("threads") = 1, py::arg("dc_filter") = true, py::arg("side_info_capacity") = 16)
      .def("set_side_info",
           [](DecoderPy& s, int64_t frame, uint32_t object_mask, py::handle bands, py::handle dpoints,
              py::handle slope, py::handle offsets, py::handle matrix, double clipgain, float phase_new,
              float output_scale) {
             // `frame` counts decoder frames, not samples: frame 2 begins at input frame 3072.
             if (frame < 0) bad_value("frame must not be negative");
             // The struct carries a matrix of 3450 doubles, about 27 kB, so it is placed on the
             // heap and freed on return.
             auto info = std::make_unique<host::DecoderSideInfo>();
             info->object_mask = object_mask;
             // An argument left out gets its default for all 15 objects; it does not keep the
             // value of an earlier call. Each count must match its shape, as in 15 * 2 * 5 * 23 =
             // 3450 for the matrix.
             fill_or_copy<uint8_t>(info->parameter_bands, 15, bands, "parameter_bands", {15}, 1);
             fill_or_copy<uint8_t>(info->n_dpoints, 15, dpoints, "n_dpoints", {15}, 1);
             fill_or_copy<uint8_t>(info->slope_idx, 15, slope, "slope_idx", {15}, 0);
             fill_or_copy<uint8_t>(info->dpoint_offsets, 30, offsets, "dpoint_offsets", {15, 2}, 0);
             fill_or_copy<double>(info->matrix, 15 * 2 * 5 * 23, matrix, "matrix", {15, 2, 5, 23}, 0.0);
             info->clipgain = clipgain;
             info->phase_new = phase_new;
             info->output_scale = output_scale;
             return s.control([&] {
               return s.engine().set_side_info(static_cast<uint64_t>(frame), *info);
             });
           },
           py::arg("frame"), py::kw_only(), py::arg("object_mask") = 0,
           py::arg("parameter_bands") = py::none(), py::arg("n_dpoints") = py::none(),
           py::arg("slope_idx") = py::none(), py::arg("dpoint_offsets") = py::none(),
           py::arg("matrix") = py::none(), py::arg("clipgain") = 1.0, py::arg("phase_new") = 0.0625f,
           py::arg("output_scale") = 1.0f,
           "Side information from decoder frame `frame` (input frame 1536 * frame) on; "
           "False when the queue is full (process more input first).");
  add_stream_common(dec);

  // --------------------------------------------------------- speaker
  py::class_<SpeakerPy> spk(m, "SpeakerStream", R"(Streaming speaker renderer.

Input: 16 channels, 0 the LFE and 1 + o object o; output: the layout's
channels in its order. Objects are silent until the first event.)");
  spk.def(py::init([](py::handle layout, std::size_t capacity) {
            // An unknown layout raises ValueError here, before any stream is built.
            const uint32_t bits = layout_bitfield(layout);
            host::SpeakerOptions o;
            o.event_capacity = capacity;
            return std::make_unique<SpeakerPy>(std::make_unique<host::SpeakerStream>(bits, o));
          }),
          py::arg("layout"), py::arg("event_capacity") = 256)
      .def("add_event",
           [](SpeakerPy& s, int64_t position, py::handle coords, uint32_t ramp, py::handle regions,
              py::handle flags, py::handle gains) {
             host::SpeakerEvent e;
             e.position = position_arg(position);
             e.ramp = ramp;
             auto c = fixed_arg<uint16_t>(coords, "coordinates", {15, 3});
             std::vector<uint8_t> reg(15, 0), fl(15, 1);
             std::vector<double> g(15, 1.0);
             // An event describes all 15 objects at once. Regions, flags or gains left out go back
             // to 0, 1 and 1.0, so a caller who wants to keep an earlier gain must pass it again.
             fill_or_copy<uint8_t>(reg.data(), 15, regions, "regions", {15}, 0);
             fill_or_copy<uint8_t>(fl.data(), 15, flags, "elevation_flags", {15}, 1);
             fill_or_copy<double>(g.data(), 15, gains, "gains", {15}, 1.0);
             // The coordinates are read as a flat array, three per object: object 4 has x at index
             // 12, y at 13 and z at 14. Any non-zero flag counts as true.
             for (int o = 0; o < 15; ++o) {
               e.objects[o].x = c.data()[3 * o];
               e.objects[o].y = c.data()[3 * o + 1];
               e.objects[o].z = c.data()[3 * o + 2];
               e.objects[o].region = reg[static_cast<std::size_t>(o)];
               e.objects[o].elevation = fl[static_cast<std::size_t>(o)] != 0;
               e.objects[o].gain = g[static_cast<std::size_t>(o)];
             }
             return s.control([&] { return s.engine().add_event(e); });
           },
           py::arg("position"), py::arg("coordinates"), py::kw_only(), py::arg("ramp") = 0,
           py::arg("regions") = py::none(), py::arg("elevation_flags") = py::none(),
           py::arg("gains") = py::none(),
           "Every object's target from input frame `position` on: coordinates (15, 3) Q15, "
           "reached over `ramp` frames; False when the queue is full.");
  add_stream_common(spk);

  // --------------------------------------------------------- binaural
  py::class_<BinauralPy> bin(m, "BinauralStream", R"(Streaming binaural renderer.

Input: 16 object channels; output: left, right. kernels None is the host's
set; room None is dry (direct sound only), or a dict of configure_room's
arguments (plus tail_frames, the room's ring-out). Objects start silent.)");
  bin.def(py::init([](py::handle kernels, py::handle room, double output_gain, std::size_t capacity) {
            host::BinauralOptions o;
            o.output_gain = output_gain;
            o.update_capacity = capacity;
            // The room is converted into its own C++ struct first, so an error in the dict is
            // raised before the kernels are looked at.
            const host::BinauralRoom r = binaural_room_arg(room);
            return std::make_unique<BinauralPy>(
                std::make_unique<host::BinauralStream>(kernel_set_arg(kernels), r, o));
          }),
          py::arg("kernels") = py::none(), py::arg("room") = py::none(), py::kw_only(),
          py::arg("output_gain") = 1.0, py::arg("update_capacity") = 64)
      .def("set_object",
           [](BinauralPy& s, int64_t position, int object, py::handle weights, double room_send) {
             auto u = std::make_unique<host::BinauralObject>();
             // Each call concerns one object, unlike add_event of the speaker stream. The position
             // takes effect at a 512-frame block, so 1000 means 1024.
             u->position = position_arg(position);
             u->object = object;
             auto w = complex_arg(weights, "ear_weights", {2, 77});
             // The copy length is that of the member, which must match the checked argument: 2 *
             // 77 complex values are 308 doubles, or 2464 bytes.
             std::memcpy(static_cast<void*>(&u->ears[0][0]), w.data(), sizeof u->ears);
             u->room_send = room_send;
             return s.control([&] { return s.engine().set_object(*u); });
           },
           py::arg("position"), py::arg("object"), py::arg("ear_weights"), py::kw_only(),
           py::arg("room_send") = 0.0,
           "Ear weights (complex (2, 77)) and room send of one object from input frame "
           "`position` on (the first 512-frame block at or after it).");
  add_stream_common(bin);

  // ------------------------------------------------------------ SOFA
  py::class_<SofaPy> sofa(m, "SofaStream", R"(Streaming SOFA renderer.

Input: 16 source channels; output: left, right, aligned with the input.
kernels None is the host's set, field None the built-in head, room None the
default SofaRoom. Sources start ahead at gain 1; set each one used.)");
  sofa.def(py::init([](py::handle kernels, py::handle field, py::handle room, std::size_t capacity) {
             // None gives the default room, which is not the same as no room; in the binaural
             // stream None means dry. A given SofaRoom is copied, so changing it in Python later
             // does not reach this stream.
             const host::SofaRoom r = room.is_none() ? host::SofaRoom{} : room.cast<host::SofaRoom>();
             host::SofaOptions o;
             o.update_capacity = capacity;
             return std::make_unique<SofaPy>(std::make_unique<host::SofaStream>(
                 kernel_set_arg(kernels), field_arg(field), r, o));
           }),
           py::arg("kernels") = py::none(), py::arg("field") = py::none(), py::arg("room") = py::none(),
           py::kw_only(), py::arg("update_capacity") = 256)
      .def("set_source",
           [](SofaPy& s, int64_t position, int source, py::handle xyz, uint32_t distance_scale,
              double gain, bool active, bool lfe, bool smooth) {
             // Every field is written at each call. Arguments left out take their defaults, not
             // the source's present values: moving a source that had gain 0.5 without passing the
             // gain sets it to 1.0. A position of 100 takes effect at frame 128, the next multiple
             // of 64.
             host::SofaSource u;
             u.position = position_arg(position);
             u.source = source;
             auto p = fixed_arg<double>(xyz, "xyz", {3});
             std::copy(p.data(), p.data() + 3, u.xyz);
             u.distance_scale = distance_scale;
             u.gain = gain;
             u.active = active;
             u.lfe = lfe;
             u.smooth = smooth;
             return s.control([&] { return s.engine().set_source(u); });
           },
           py::arg("position"), py::arg("source"), py::arg("xyz"), py::kw_only(),
           py::arg("distance_scale") = 1, py::arg("gain") = 1.0, py::arg("active") = true,
           py::arg("lfe") = false, py::arg("smooth") = true,
           "Places a source (x right, y ahead, z up) from input frame `position` on (the "
           "64-frame boundary at or after it).");
  add_stream_common(sofa);

  m.def("ear_weights_from_field",
        [](py::handle field, py::handle direction, double gain) {
          auto d = fixed_arg<double>(direction, "direction", {3});
          // The array is created and the field looked up before the lock is released, since both
          // need Python. The host function then writes its 308 doubles straight into the array's
          // memory.
          py::array_t<std::complex<double>> w({2, 77});
          double delay = 0.0;
          const host::Field& f = field_arg(field);
          {
            py::gil_scoped_release release;
            delay = host::ear_weights_from_field(f, d.data(), gain,
                                                 reinterpret_cast<double*>(w.mutable_data()));
          }
          // The delay is returned beside the weights because they do not contain it; a caller who
          // needs the time difference between sources must apply it separately.
          return py::make_tuple(w, delay);
        },
        py::arg("field"), py::arg("direction"), py::arg("gain") = 1.0,
        "(ear weights complex (2, 77), delay left out in samples) of a source at `direction` "
        "(x right, y ahead, z up), for BinauralRenderer and BinauralStream.");

  m.def("render",
        [](py::handle scene, const std::string& target, py::handle field, py::handle room,
           py::handle tail) {
          // os.fspath accepts a str or a path object such as pathlib.Path and raises TypeError for
          // other types, so a number is not taken for a file name.
          const std::string path = py::str(py::module_::import("os").attr("fspath")(scene));
          return render(path, target, field, room, tail);
        },
        py::arg("scene"), py::arg("target"), py::kw_only(), py::arg("field") = py::none(),
        py::arg("room") = py::none(), py::arg("tail") = py::none(),
        R"(Renders a scene file as `vellmix render` does; returns (frames, channels) float32.

target is a layout name ("7.1.4"), "binaural" or "sofa"; field a vellmix.Field
(headphone targets; None the built-in head); room (sofa) "default", "none",
"WxDxH" or a vellmix.SofaRoom; tail seconds after the longest input (None: the
room's decay for sofa, else 0). Layout channels come in the renderer's order
(vellmix_core.h); a file written by `vellmix render` holds them in WAVE mask
order, which differs on 9.1.4 and 9.1.6 (`vellmix layouts` lists it).)");
}

}  // namespace vell::python
