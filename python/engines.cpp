// The four engines as Python classes. Every call checks shapes and dtypes
// first (ValueError), then runs the engine with the interpreter released;
// an engine refusal becomes EngineError with the engine's own text.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common.h"
#include "engines.h"
#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/spherical_head.h"

namespace vell::python {
namespace {

// Binds four native audio engines to Python, each through a class that owns one engine handle and
// one mutex. A process call turns its Python arguments into plain pointers while the interpreter
// is held, runs the engine through unlocked(), copies the engine's error text under the same lock,
// and then converts the output to the caller's dtype and layout. close() empties the handle, after
// which check_open() rejects further work. The binaural and SOFA engines take kernels and a room
// (SOFA also a field) before they render, and the constructors registered in register_engines()
// install defaults for these. Layout names and bitfields both resolve through one static table.
constexpr std::size_t kDecoderFrame = 1536;
constexpr std::size_t kBinauralBlock = 512;
// Published to Python as SofaRenderer.withheld_frames and not used in any arithmetic here:
// process() and finish() trim by the count the engine returns.
constexpr int kSofaWithheld = 961;

// close() leaves a null handle, so this turns a call on a closed object into ValueError before the
// null pointer can reach the engine. It runs first in the methods that use it, ahead of argument
// conversion.
void check_open(const void* h) {
  if (!h) throw py::value_error("the renderer is closed");
}

// ------------------------------------------------------------------ decoder

class Decoder {
 public:
  // A count of 0 or 1 leaves the engine at the thread count it was created with. The filter is
  // switched off without the mutex because no other thread can hold this object yet. If
  // set_threads() throws, h_ is already a complete member, so the engine is still destroyed.
  Decoder(uint32_t threads, bool dc_filter) : h_(vell_renderer_create()) {
    if (!h_) throw std::bad_alloc();
    if (!dc_filter) vell_renderer_set_dc_filter(h_.get(), 0);
    if (threads > 1) set_threads(threads);
  }

  // The converted arrays and scratch vectors are locals of this method, which keeps the pointers
  // taken from them valid until the engine call has returned. Argument checks come before the
  // lock, so a bad argument leaves the engine state untouched.
  py::array process(py::handle pcm_obj, py::handle lfe_obj, uint32_t object_mask,
                    py::handle bands_obj, py::handle dpoints_obj, py::handle slope_obj,
                    py::handle offsets_obj, py::handle matrix_obj, double clipgain,
                    float phase_new, float output_scale, py::handle out_obj) {
    check_open(h_.get());
    const Signal pcm = signal_arg(pcm_obj, "pcm", 5);
    if (pcm.frames != kDecoderFrame) bad_value("pcm must hold 1536 frames");
    std::vector<float> pcm_scratch, lfe_scratch;
    // The engine reads planar float32. Input of another kind is rearranged into pcm_scratch; for
    // interleaved pcm, frame 2 of channel 1 lands at index 1 * 1536 + 2 = 1538.
    const float* pcm_ptr = engine_input<float>(pcm, true, pcm_scratch);
    const float* lfe_ptr = nullptr;
    // Declared outside the block because lfe_ptr can point straight into this array's memory after
    // the temporary Signal is gone. If the caller passed a list, this is the sole owner of the
    // converted array.
    py::array lfe_keep;
    if (!lfe_obj.is_none()) {
      lfe_keep = as_array(lfe_obj, "lfe");
      if (lfe_keep.ndim() != 1 || lfe_keep.shape(0) != static_cast<py::ssize_t>(kDecoderFrame))
        bad_value("lfe must have shape (1536,), not " + shape_text(lfe_keep));
      if (!is_f32(lfe_keep) && !is_f64(lfe_keep))
        bad_value("lfe must be float32 or float64, not " + dtype_text(lfe_keep));
      // sample_at() needs two strides, so the vector is viewed as 1536 frames of one channel. With
      // a single channel, planar and interleaved are the same memory order, and contiguous float32
      // data can be used without a copy.
      Signal lfe{lfe_keep.reshape({static_cast<py::ssize_t>(kDecoderFrame), py::ssize_t{1}}),
                 false, kDecoderFrame, 1};
      lfe_ptr = engine_input<float>(lfe, false, lfe_scratch);
    }
    // Omitted side information becomes filled arrays, 1 for the first two and 0 for the other two,
    // so the engine gets a real pointer for each. Given values are range-checked before narrowing
    // to 8 bits: 256 raises ValueError instead of wrapping to 0.
    auto bands = side_info(bands_obj, "parameter_bands", 1, {15});
    auto dpoints = side_info(dpoints_obj, "n_dpoints", 1, {15});
    auto slope = side_info(slope_obj, "slope_idx", 0, {15});
    auto offsets = side_info(offsets_obj, "dpoint_offsets", 0, {15, 2});
    // A new array_t holds uninitialised memory, so the omitted case is only complete after the
    // memset below. That clears 15 * 2 * 5 * 23 = 3450 doubles, and all-zero bytes read as 0.0.
    auto matrix = matrix_obj.is_none()
                      ? py::array_t<double, py::array::c_style | py::array::forcecast>(
                            std::vector<py::ssize_t>{15, 2, 5, 23})
                      : fixed_arg<double>(matrix_obj, "matrix", {15, 2, 5, 23});
    if (matrix_obj.is_none()) std::memset(matrix.mutable_data(), 0, 15 * 2 * 5 * 23 * sizeof(double));
    // The output follows pcm's arrangement while the engine writes planar float32, so planar pcm
    // with a float32 `out`, or none, is written in place and other combinations go through
    // scratch. It is built before unlocked() because creating or checking arrays needs the
    // interpreter.
    SignalOutput<float> out(out_obj, "out", 16, kDecoderFrame, pcm.planar, true);
    float* out_ptr = out.write();
    std::string error;
    // The interpreter is released inside this lambda, so it may touch only C++ data; data() merely
    // reads a pointer from an array that is already held. The error text is copied before the
    // mutex is dropped, or another thread's call could replace it.
    const int rc = unlocked(m_, [&] {
      const int r = vell_renderer_process(h_.get(), pcm_ptr, lfe_ptr, object_mask, bands.data(),
                                          dpoints.data(), slope.data(), offsets.data(),
                                          matrix.data(), clipgain, phase_new, output_scale, out_ptr);
      if (r != 0) error = vell_renderer_last_error(h_.get());
      return r;
    });
    // Thrown after unlocked() has returned, when the interpreter is held again and the mutex is
    // free. Because finish() is skipped, a caller's `out` that needed conversion stays unchanged
    // on failure; one written in place holds whatever the engine left there.
    if (rc != 0) throw EngineFailure(error);
    return out.finish(kDecoderFrame);
  }

  // Takes the same mutex as process(), so a reset from another thread waits until a frame in
  // progress is done.
  void reset() {
    check_open(h_.get());
    unlocked(m_, [&] { return vell_renderer_reset(h_.get()); });
  }
  void set_dc_filter(bool on) {
    check_open(h_.get());
    unlocked(m_, [&] { return vell_renderer_set_dc_filter(h_.get(), on ? 1 : 0); });
  }
  // Serves both the constructor and the setter of the Python `threads` property, so a count the
  // engine refuses raises EngineError in either place.
  void set_threads(uint32_t threads) {
    check_open(h_.get());
    std::string error;
    const int rc = unlocked(m_, [&] {
      const int r = vell_renderer_set_threads(h_.get(), threads);
      if (r != 0) error = vell_renderer_last_error(h_.get());
      return r;
    });
    if (rc != 0) throw EngineFailure(error);
  }
  int threads() const { return vell_renderer_thread_count(h_.get()); }
  std::string last_error() const { return vell_renderer_last_error(h_.get()); }
  // Waiting for the mutex lets a running process() finish before the engine is destroyed under it.
  // A second close() finds a null pointer and does nothing.
  void close() {
    unlocked(m_, [&] {
      h_.reset();
      return 0;
    });
  }

 private:
  // Returns a C-contiguous uint8 array of exactly `shape`. For None it fills a new one with
  // `fill`; memset is enough because an element is one byte, so size() is also the byte count.
  // Other input goes through fixed_arg(), which demands the shape, an integer or bool dtype and
  // values 0 to 255.
  static py::array_t<uint8_t, py::array::c_style | py::array::forcecast> side_info(
      py::handle obj, const char* name, uint8_t fill, const std::vector<py::ssize_t>& shape) {
    if (obj.is_none()) {
      py::array_t<uint8_t, py::array::c_style | py::array::forcecast> a(shape);
      std::memset(a.mutable_data(), fill, static_cast<std::size_t>(a.size()));
      return a;
    }
    return fixed_arg<uint8_t>(obj, name, shape);
  }
  // Deleter for h_. unique_ptr does not call it for a null pointer, so destruction after close()
  // frees nothing twice.
  struct Free {
    void operator()(vell_renderer* h) const { vell_renderer_destroy(h); }
  };
  std::unique_ptr<vell_renderer, Free> h_;
  mutable std::mutex m_;
};

// --------------------------------------------------------- speaker renderer

struct LayoutInfo {
  // The strings are literals and the table is static, so a LayoutInfo reference stays valid for
  // the life of the module.
  const char* name;
  uint32_t bitfield;
  const char* channels;  // output channel order, space separated
};
constexpr std::array<LayoutInfo, 10> kLayouts = {{
    {"2.0", 0x1, "L R"},
    {"3.1", 0x7, "L R C LFE"},
    {"5.1", 0xF, "L R C LFE Ls Rs"},
    {"7.1", 0x1F, "L R C LFE Lb Rb Ls Rs"},
    {"5.1.2", 0x40F, "L R C LFE Ls Rs Ltm Rtm"},
    {"5.1.4", 0xA0F, "L R C LFE Ls Rs Ltf Rtf Ltb Rtb"},
    {"7.1.2", 0x41F, "L R C LFE Lb Rb Ls Rs Ltm Rtm"},
    {"7.1.4", 0xA1F, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb"},
    {"9.1.4", 0xA9F, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Lw Rw"},
    {"9.1.6", 0xE9F, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Ltm Rtm Lw Rw"},
}};

// Joins the names in table order for error messages, with the separator placed before every name
// but the first.
std::string layout_names() {
  std::string s;
  for (const LayoutInfo& l : kLayouts) s += (s.empty() ? "" : ", ") + std::string(l.name);
  return s;
}

// Accepts an exact name or the matching integer, so "7.1.4" and 2591 (0xA1F) give the same row.
// The result refers into kLayouts and may be kept. Every failed lookup ends in bad_value(), which
// does not return, so no fallback row is needed.
const LayoutInfo& find_layout(py::handle layout) {
  if (py::isinstance<py::str>(layout)) {
    const std::string name = layout.cast<std::string>();
    for (const LayoutInfo& l : kLayouts)
      if (name == l.name) return l;
    bad_value("unknown speaker layout \"" + name + "\"; known: " + layout_names());
  }
  // Python's bool is a subclass of int. Without the exclusion, True would equal 0x1 and quietly
  // select the 2.0 layout.
  if (py::isinstance<py::int_>(layout) && !py::isinstance<py::bool_>(layout)) {
    // The comparison is done between Python integers rather than after a cast to uint32_t, so a
    // negative or very large value simply matches nothing and gets the error below instead of a
    // conversion failure.
    const py::int_ value = py::reinterpret_borrow<py::int_>(layout);
    for (const LayoutInfo& l : kLayouts)
      if (value.equal(py::int_(l.bitfield))) return l;
    // Python's own hex() formats the value, so an integer of any size or sign can appear in the
    // message.
    bad_value("unknown speaker layout bitfield " + py::str(py::module_::import("builtins")
                                                               .attr("hex")(value))
                                                       .cast<std::string>() +
              "; known: " + layout_names());
  }
  bad_value("layout must be a name such as \"7.1.4\" or a speaker bitfield");
}

}  // namespace

// Placed between the two unnamed namespaces to give it external linkage, so code outside this
// source file can call it. It raises the same errors as find_layout().
uint32_t layout_bitfield(py::handle layout) { return find_layout(layout).bitfield; }

namespace {

class SpeakerRenderer {
 public:
  // find_layout() runs in the initialiser, so an unknown layout throws before an engine is
  // created. The handle needs the resolved bitfield and is therefore created in the body.
  explicit SpeakerRenderer(py::handle layout) : layout_(find_layout(layout)) {
    h_.reset(vell_speaker_renderer_create(layout_.bitfield));
    if (!h_) throw std::bad_alloc();
    // The width of the output array is taken from the engine, which keeps the buffer size in step
    // with what the engine writes for this bitfield.
    channels_ = static_cast<std::size_t>(vell_speaker_layout_channel_count(layout_.bitfield));
  }

  // Coordinates fix the number of events and the other metadata must match it. Omitted offsets and
  // ramps become zeros, while omitted regions, flags and gains are passed as null, which lets the
  // engine tell them from arrays of zeros.
  py::array process(py::handle pcm_obj, py::handle offsets_obj, py::handle ramps_obj,
                    py::handle coords_obj, py::handle regions_obj, py::handle flags_obj,
                    py::handle gains_obj, py::handle out_obj) {
    check_open(h_.get());
    const Signal pcm = signal_arg(pcm_obj, "pcm", 16);
    std::vector<float> pcm_scratch;
    const float* pcm_ptr = engine_input<float>(pcm, false, pcm_scratch);

    // Events: coordinates decide their number; the rest follow it.
    py::ssize_t events = 0;
    // Stays empty when no coordinates are given. Its data pointer is not used then, because
    // coord_ptr is null whenever events is 0.
    py::array_t<uint16_t, py::array::c_style | py::array::forcecast> coords;
    if (!coords_obj.is_none()) {
      py::array raw = as_array(coords_obj, "coordinates");
      if (raw.ndim() != 3) bad_value("coordinates must have shape (events, 15, 3), not " + shape_text(raw));
      // The first axis is free and sets the event count; fixed_arg() then enforces the 15 and the
      // 3. Shape (4, 15, 3) means four events, so offsets must be (4,) and gains (4, 15).
      events = raw.shape(0);
      coords = fixed_arg<uint16_t>(raw, "coordinates", {events, 15, 3});
    }
    // This covers both missing coordinates and an empty (0, 15, 3) array: in either case any other
    // metadata argument is refused rather than silently ignored.
    for (py::handle h : {offsets_obj, ramps_obj, regions_obj, flags_obj, gains_obj})
      if (events == 0 && !h.is_none())
        bad_value("metadata arrays need coordinates, which give the number of events");
    // Gives one uint32 per event. The fill is required because a new array_t is not initialised.
    auto per_event = [&](py::handle obj, const char* name) {
      if (obj.is_none()) {
        py::array_t<uint32_t, py::array::c_style | py::array::forcecast> a(events);
        std::fill(a.mutable_data(), a.mutable_data() + events, 0u);
        return a;
      }
      return fixed_arg<uint32_t>(obj, name, {events});
    };
    auto offsets = per_event(offsets_obj, "offsets");
    auto ramps = per_event(ramps_obj, "ramp_durations");
    // The optionals own the converted arrays until the engine call is over, and their empty state
    // becomes the null pointers below.
    std::optional<py::array_t<uint8_t, py::array::c_style | py::array::forcecast>> regions, flags;
    std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> gains;
    if (!regions_obj.is_none()) regions = fixed_arg<uint8_t>(regions_obj, "regions", {events, 15});
    if (!flags_obj.is_none())
      flags = fixed_arg<uint8_t>(flags_obj, "elevation_flags", {events, 15});
    if (!gains_obj.is_none()) gains = fixed_arg<double>(gains_obj, "gains", {events, 15});

    // The engine writes interleaved doubles. A float64 or omitted `out` with interleaved pcm is
    // filled directly; planar pcm or a float32 `out` goes through scratch and is converted in
    // finish().
    SignalOutput<double> out(out_obj, "out", channels_, pcm.frames, pcm.planar, false);
    double* out_ptr = out.write();
    const uint32_t* off_ptr = events ? offsets.data() : nullptr;
    const uint32_t* ramp_ptr = events ? ramps.data() : nullptr;
    const uint16_t* coord_ptr = events ? coords.data() : nullptr;
    const uint8_t* reg_ptr = regions ? regions->data() : nullptr;
    const uint8_t* flag_ptr = flags ? flags->data() : nullptr;
    const double* gain_ptr = gains ? gains->data() : nullptr;
    // Both counts are narrowed to uint32_t in the call below, so larger values must be stopped
    // first or the engine would see a truncated count.
    if (pcm.frames > UINT32_MAX || events > UINT32_MAX) bad_value("too many frames or events");
    std::string error;
    const int rc = unlocked(m_, [&] {
      const int r = vell_speaker_renderer_process(
          h_.get(), pcm_ptr, static_cast<uint32_t>(pcm.frames), static_cast<uint32_t>(events),
          off_ptr, ramp_ptr, coord_ptr, reg_ptr, flag_ptr, gain_ptr, out_ptr);
      if (r != 0) error = vell_speaker_renderer_last_error(h_.get());
      return r;
    });
    if (rc != 0) throw EngineFailure(error);
    return out.finish(pcm.frames);
  }

  void reset() {
    check_open(h_.get());
    unlocked(m_, [&] { return vell_speaker_renderer_reset(h_.get()); });
  }
  std::string last_error() const { return vell_speaker_renderer_last_error(h_.get()); }
  void close() {
    unlocked(m_, [&] {
      h_.reset();
      return 0;
    });
  }
  const LayoutInfo& layout() const { return layout_; }
  std::size_t channels() const { return channels_; }

 private:
  struct Free {
    void operator()(vell_speaker_renderer* h) const { vell_speaker_renderer_destroy(h); }
  };
  // Refers to a row of kLayouts, so it remains valid without a copy, and the layout of a renderer
  // cannot change after construction.
  const LayoutInfo& layout_;
  std::size_t channels_ = 0;
  std::unique_ptr<vell_speaker_renderer, Free> h_;
  mutable std::mutex m_;
};

// Splits on single spaces. At the last name find() gives npos, which min() clamps to the string
// length: for "L R" the second pass takes position 2 up to 3, then pos becomes 4 and the loop
// ends.
py::list channel_names(const LayoutInfo& l) {
  py::list names;
  std::string s = l.channels;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    const std::size_t end = std::min(s.find(' ', pos), s.size());
    names.append(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

// ------------------------------------------------------------ kernel sets

struct KernelArrays {
  // Owns the converted arrays, so a KernelArrays object must outlive the engine call that receives
  // its pointers.
  py::array_t<double, py::array::c_style | py::array::forcecast> analysis, hybrid, weights,
      synthesis, window;
  py::array_t<int16_t, py::array::c_style | py::array::forcecast> entries;
  uint32_t entry_count = 0;
};

// A kernel set: vellmix.KernelSet (host) or any object with its six
// attributes; None means the host's default set.
KernelArrays kernel_arrays(py::handle obj) {
  // For None the default object is fetched; otherwise the attributes are read by name, so an
  // object lacking one raises Python's AttributeError.
  py::object ks = obj.is_none() ? default_kernel_set_object() : py::reinterpret_borrow<py::object>(obj);
  KernelArrays k;
  k.analysis = fixed_arg<double>(ks.attr("analysis_window"), "analysis_window", {640});
  // fixed_arg() compares the number of dimensions too, so the matrices must arrive flat: a
  // two-dimensional array with 2496 values is refused.
  k.hybrid = fixed_arg<double>(ks.attr("hybrid_matrix"), "hybrid_matrix", {2496});
  py::array raw = as_array(ks.attr("entries"), "entries");
  if (raw.ndim() != 2 || raw.shape(1) != 4) bad_value("entries must have shape (count, 4), not " + shape_text(raw));
  // The row count is the one free size in the set. It is read from the raw array and required of
  // `weights` as well, so entry_count is valid for both pointers.
  k.entries = fixed_arg<int16_t>(raw, "entries", {raw.shape(0), 4});
  k.weights = fixed_arg<double>(ks.attr("weights"), "weights", {raw.shape(0)});
  k.synthesis = fixed_arg<double>(ks.attr("synthesis_matrix"), "synthesis_matrix", {32768});
  k.window = fixed_arg<double>(ks.attr("synthesis_window"), "synthesis_window", {2560});
  if (raw.shape(0) > UINT32_MAX) bad_value("too many synthesis entries");
  k.entry_count = static_cast<uint32_t>(raw.shape(0));
  return k;
}

// ------------------------------------------------------- binaural renderer

class BinauralRenderer {
 public:
  // Creates only the bare engine. The constructor registered for Python follows it with
  // configure_kernels() and configure_room().
  BinauralRenderer() : h_(vell_binaural_renderer_create()) {
    if (!h_) throw std::bad_alloc();
  }

  void configure_kernels(py::handle ks) {
    check_open(h_.get());
    const KernelArrays k = kernel_arrays(ks);
    call([&] {
      return vell_binaural_renderer_configure_kernels(h_.get(), k.analysis.data(), k.hybrid.data(),
                                                      k.entries.data(), k.weights.data(),
                                                      k.entry_count, k.synthesis.data(),
                                                      k.window.data());
    });
  }

  // The lengths of the two delay arrays decide how many all-pass stages and taps there are, and
  // the arrays belonging to them must match. A count of 0 sends null pointers for that group.
  void configure_room(py::handle allpass_delays_obj, py::handle allpass_coefficients_obj,
                      py::handle room_delays_obj, py::handle feedback_obj, uint32_t late_delay,
                      py::handle line_gains_obj, py::handle late_gains_obj, py::handle ear_gains_obj,
                      py::handle tap_delays_obj, py::handle tap_gains_obj,
                      py::handle tap_matrices_obj) {
    check_open(h_.get());
    // Reads only the first axis, after making sure there is one; a scalar has no axis to read. The
    // full shape is checked later, when the array is converted. Three tap delays, for instance,
    // require tap_gains of (3, 64) and tap_matrices of (3, 4, 4).
    auto count_of = [](py::handle obj, const char* name) -> py::ssize_t {
      if (obj.is_none()) return 0;
      py::array a = as_array(obj, name);
      if (a.ndim() < 1) bad_value(std::string(name) + " must be one-dimensional");
      return a.shape(0);
    };
    const py::ssize_t allpasses = count_of(allpass_delays_obj, "allpass_delays");
    const py::ssize_t taps = count_of(tap_delays_obj, "tap_delays");
    auto or_empty_u32 = [](py::handle obj, const char* name, py::ssize_t n) {
      return obj.is_none() ? py::array_t<uint32_t, py::array::c_style | py::array::forcecast>(n)
                           : fixed_arg<uint32_t>(obj, name, {n});
    };
    auto ap_delays = or_empty_u32(allpass_delays_obj, "allpass_delays", allpasses);
    // Coefficients are looked at only when there are all-pass delays. With delays present, leaving
    // the coefficients as None raises ValueError.
    auto ap_coefs = allpasses ? fixed_arg<double>(allpass_coefficients_obj, "allpass_coefficients", {allpasses})
                              : py::array_t<double, py::array::c_style | py::array::forcecast>(0);
    auto room_delays = fixed_arg<uint32_t>(room_delays_obj, "room_delays", {4});
    auto feedback = fixed_arg<double>(feedback_obj, "feedback_matrix", {4, 4});
    // complex_arg() accepts complex (64, 4) or real (64, 4, 2). Either way the engine gets 64 * 4
    // * 2 = 512 doubles, real part first.
    auto line_gains = complex_arg(line_gains_obj, "line_gains", {64, 4});
    auto late_gains = fixed_arg<double>(late_gains_obj, "late_gains", {64, 4});
    auto ear_gains = complex_arg(ear_gains_obj, "ear_gains", {2, 64, 4});
    auto tap_delays = or_empty_u32(tap_delays_obj, "tap_delays", taps);
    auto tap_gains = taps ? complex_arg(tap_gains_obj, "tap_gains", {taps, 64})
                          : py::array_t<double, py::array::c_style | py::array::forcecast>(0);
    auto tap_matrices = taps ? fixed_arg<double>(tap_matrices_obj, "tap_matrices", {taps, 4, 4})
                             : py::array_t<double, py::array::c_style | py::array::forcecast>(0);
    call([&] {
      return vell_binaural_renderer_configure_room(
          h_.get(), 64, static_cast<uint32_t>(allpasses), allpasses ? ap_delays.data() : nullptr,
          allpasses ? ap_coefs.data() : nullptr, room_delays.data(), feedback.data(), late_delay,
          line_gains.data(), late_gains.data(), ear_gains.data(), static_cast<uint32_t>(taps),
          taps ? tap_delays.data() : nullptr, taps ? tap_gains.data() : nullptr,
          taps ? tap_matrices.data() : nullptr);
    });
  }

  py::array process(py::handle objects_obj, py::handle weights_obj, py::handle sends_obj,
                    double output_gain, py::handle out_obj) {
    check_open(h_.get());
    const Signal objects = signal_arg(objects_obj, "objects", 16);
    if (objects.frames != kBinauralBlock) bad_value("objects must hold 512 frames");
    std::vector<double> scratch;
    const double* in = engine_input<double>(objects, false, scratch);
    // The weights have no default, so None raises ValueError. The engine receives 16 * 2 * 77
    // complex values as 4928 doubles.
    auto weights = complex_arg(weights_obj, "ear_weights", {16, 2, 77});
    // The sends exist even when omitted, as sixteen explicit zeros, so the engine always gets a
    // valid pointer here.
    py::array_t<double, py::array::c_style | py::array::forcecast> sends(16);
    if (sends_obj.is_none())
      std::fill(sends.mutable_data(), sends.mutable_data() + 16, 0.0);
    else
      sends = fixed_arg<double>(sends_obj, "room_sends", {16});
    SignalOutput<double> out(out_obj, "out", 2, kBinauralBlock, objects.planar, false);
    double* out_ptr = out.write();
    call([&] {
      return vell_binaural_renderer_process(h_.get(), in, weights.data(), sends.data(),
                                            output_gain, out_ptr);
    });
    return out.finish(kBinauralBlock);
  }

  void reset() {
    check_open(h_.get());
    unlocked(m_, [&] { return vell_binaural_renderer_reset(h_.get()); });
  }
  std::string last_error() const { return vell_binaural_renderer_last_error(h_.get()); }
  void close() {
    unlocked(m_, [&] {
      h_.reset();
      return 0;
    });
  }

 private:
  // Runs one engine call under the lock and turns any nonzero result into EngineFailure. The text
  // is fetched inside the lock, the throw happens outside it. The SOFA class has its own version
  // because there a positive result is a frame count.
  template <class F>
  void call(F&& f) {
    std::string error;
    const int rc = unlocked(m_, [&] {
      const int r = f();
      if (r != 0) error = vell_binaural_renderer_last_error(h_.get());
      return r;
    });
    if (rc != 0) throw EngineFailure(error);
  }
  struct Free {
    void operator()(vell_binaural_renderer* h) const { vell_binaural_renderer_destroy(h); }
  };
  std::unique_ptr<vell_binaural_renderer, Free> h_;
  mutable std::mutex m_;
};

// ---------------------------------------------------------- SOFA renderer

class SofaRenderer {
 public:
  SofaRenderer() : h_(vell_sofa_binaural_create()) {
    if (!h_) throw std::bad_alloc();
  }

  void configure_kernels(py::handle ks) {
    check_open(h_.get());
    const KernelArrays k = kernel_arrays(ks);
    call([&] {
      return vell_sofa_binaural_configure_kernels(h_.get(), k.analysis.data(), k.hybrid.data(),
                                                  k.entries.data(), k.weights.data(),
                                                  k.entry_count, k.synthesis.data(),
                                                  k.window.data());
    });
  }

  // Any object with the five attributes will do. They are all read and converted before call(),
  // since attribute access and casts need the interpreter, which call() releases.
  void configure_field(py::handle field) {
    check_open(h_.get());
    py::object f = field.is_none() ? default_field_object() : py::reinterpret_borrow<py::object>(field);
    auto coefficients = complex_arg(f.attr("coefficients"), "coefficients", {36, 2, 77});
    auto delays = fixed_arg<double>(f.attr("delays"), "delays", {36, 2});
    auto limits = fixed_arg<double>(f.attr("limits"), "limits", {4});
    auto bands = fixed_arg<double>(f.attr("band_frequencies"), "band_frequencies", {77});
    const double reference = f.attr("reference_distance").cast<double>();
    call([&] {
      return vell_sofa_binaural_configure_field(h_.get(), coefficients.data(), delays.data(),
                                                limits.data(), bands.data(), reference);
    });
  }

  void configure_room(py::handle size_obj, py::handle listener_obj, py::handle walls_obj,
                      py::handle line_lengths_obj, py::handle line_gains_obj,
                      double speed_of_sound, double damping, double late_output_gain,
                      py::handle allpass_lengths_obj, py::handle allpass_coefficients_obj,
                      bool reflections, bool late_reverberation) {
    check_open(h_.get());
    auto size = fixed_arg<double>(size_obj, "size", {3});
    auto listener = fixed_arg<double>(listener_obj, "listener", {3});
    auto walls = fixed_arg<double>(walls_obj, "wall_gains", {6});
    // An integer dtype is required here: a list such as [100, 200, 300, 400] passes, but the same
    // lengths as floats raise ValueError instead of being rounded.
    auto line_lengths = fixed_arg<uint32_t>(line_lengths_obj, "late_line_lengths", {4});
    auto line_gains = fixed_arg<double>(line_gains_obj, "late_line_gains", {4});
    auto ap_lengths = fixed_arg<uint32_t>(allpass_lengths_obj, "allpass_lengths", {2});
    auto ap_coefs = fixed_arg<double>(allpass_coefficients_obj, "allpass_coefficients", {2});
    call([&] {
      return vell_sofa_binaural_configure_room(
          h_.get(), size.data(), listener.data(), walls.data(), line_lengths.data(),
          line_gains.data(), speed_of_sound, damping, late_output_gain, ap_lengths.data(),
          ap_coefs.data(), reflections ? 1 : 0, late_reverberation ? 1 : 0);
    });
  }

  // Only the position's shape and type are checked here. The other values go to the engine as
  // given, and a refusal there raises EngineError.
  void set_source(uint32_t source, py::handle position_obj, uint32_t distance_scale, double gain,
                  bool active, bool lfe, bool smooth) {
    check_open(h_.get());
    auto position = fixed_arg<double>(position_obj, "position", {3});
    call([&] {
      return vell_sofa_binaural_set_source(h_.get(), source, position.data(), distance_scale, gain,
                                           active ? 1 : 0, lfe ? 1 : 0, smooth ? 1 : 0);
    });
  }

  // Input None means silence: the engine gets a null input pointer and `frames` sets the length.
  // The output is then interleaved, because there is no input arrangement to follow.
  py::array process(py::handle input_obj, py::handle frames_obj, double gain, py::handle out_obj) {
    check_open(h_.get());
    std::vector<double> scratch;
    const double* in = nullptr;
    std::size_t frames = 0;
    bool planar = false;
    if (input_obj.is_none()) {
      if (frames_obj.is_none()) bad_value("give input, or frames for silence");
      // Read as a signed value so that a negative count can be reported; converted directly to
      // size_t, -1 would become an enormous length.
      const auto n = frames_obj.cast<int64_t>();
      if (n < 0) bad_value("frames must not be negative");
      frames = static_cast<std::size_t>(n);
    } else {
      const Signal s = signal_arg(input_obj, "input", 16);
      // With input present, `frames` is redundant and accepted only if it agrees with the array.
      if (!frames_obj.is_none() && frames_obj.cast<int64_t>() != static_cast<int64_t>(s.frames))
        bad_value("frames differs from the input's frame count");
      in = engine_input<double>(s, false, scratch);
      frames = s.frames;
      planar = s.planar;
    }
    if (frames > UINT32_MAX) bad_value("too many frames");
    SignalOutput<double> out(out_obj, "out", 2, frames, planar, false);
    double* out_ptr = out.write();
    // A result of zero or more is the number of frames written, which may be less than `frames`.
    // The buffer is still sized for the full request.
    const int written = call([&] {
      return vell_sofa_binaural_process(h_.get(), in, static_cast<uint32_t>(frames), out_ptr, gain);
    });
    // Only the written frames are converted, then the result is cut to them. If 63 of 512 frames
    // were written, interleaved output has shape (63, 2) and planar (2, 63). With a caller's
    // `out`, the frames after those are not touched by the conversion.
    return trimmed(out.finish(static_cast<std::size_t>(written)), written, planar, out_obj);
  }

  // Works like process() without input or `out`: a new array is made for `frames` frames and
  // trimmed to the number the engine reports.
  py::array finish(uint32_t frames, bool planar) {
    check_open(h_.get());
    SignalOutput<double> out(py::none(), "out", 2, frames, planar, false);
    double* out_ptr = out.write();
    const int written =
        call([&] { return vell_sofa_binaural_finish(h_.get(), frames, out_ptr, frames); });
    return trimmed(out.finish(static_cast<std::size_t>(written)), written, planar, py::none());
  }

  void reset() {
    check_open(h_.get());
    unlocked(m_, [&] { return vell_sofa_binaural_reset(h_.get()); });
  }
  std::string last_error() const { return vell_sofa_binaural_last_error(h_.get()); }
  void close() {
    unlocked(m_, [&] {
      h_.reset();
      return 0;
    });
  }

 private:
  // The frames written: a view of the first `written` frames.
  static py::array trimmed(py::array a, int written, bool planar, py::handle) {
    // `all` is Python's [:] and `head` is [0:written], applied to the frame axis: the second for
    // planar, the first for interleaved. Basic slicing shares memory with the array and keeps it
    // alive, and written = 0 gives an empty array.
    const py::slice all{py::none(), py::none(), py::none()};
    const py::slice head(0, written, 1);
    return planar ? py::array(a[py::make_tuple(all, head)]) : py::array(a[py::make_tuple(head, all)]);
  }
  // Negative results are errors; anything else is returned, so process() and finish() can use it
  // as a frame count while the configure methods ignore it.
  template <class F>
  int call(F&& f) {
    std::string error;
    const int rc = unlocked(m_, [&] {
      const int r = f();
      if (r < 0) error = vell_sofa_binaural_last_error(h_.get());
      return r;
    });
    if (rc < 0) throw EngineFailure(error);
    return rc;
  }
  struct Free {
    void operator()(vell_sofa_binaural* h) const { vell_sofa_binaural_destroy(h); }
  };
  std::unique_ptr<vell_sofa_binaural, Free> h_;
  mutable std::mutex m_;
};

// Gives the engine classes one common set of lifecycle members; T must provide reset(),
// last_error() and close(). __exit__ closes the engine and returns None, so an exception raised
// inside a with block still propagates.
template <class T>
void add_lifecycle(py::class_<T>& c) {
  c.def("reset", &T::reset, "Back to silence; configuration is kept.")
      .def_property_readonly("last_error", &T::last_error, "The engine's last error text.")
      .def("close", &T::close, "Frees the engine now; later calls raise ValueError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](T& self, py::args) { self.close(); });
}

}  // namespace

// layout_channel_count needs no handle, so it is bound directly to the engine function and runs
// with the interpreter held and no mutex.
void register_engines(py::module_& m) {
  m.def("layout_channel_count", &vell_speaker_layout_channel_count, py::arg("bitfield"),
        "Output channels of a speaker layout bitfield; 0 when it is not one of the ten.");
  // Built from the same table that find_layout() searches, so every key and every value in it is a
  // valid `layout` argument. It is a separate copy: changing the dict in Python does not alter the
  // lookup.
  py::dict layouts;
  for (const LayoutInfo& l : kLayouts) layouts[l.name] = l.bitfield;
  m.attr("layouts") = layouts;

  py::class_<Decoder> dec(m, "Decoder", R"(Object decoder: one 1536-frame frame per process call.

pcm is (5, 1536) planar or (1536, 5) interleaved, float32 or float64; the
output has the same arrangement with 16 channels (0 the LFE, 1 + i object i),
float32, 1217 frames late. float32 planar C-contiguous input is read in place.)");
  // Everything after `lfe` must be passed by keyword, which keeps the long run of None defaults
  // from being mixed up by position.
  dec.def(py::init<uint32_t, bool>(), py::arg("threads") = 1, py::arg("dc_filter") = true)
      .def("process", &Decoder::process, py::arg("pcm"), py::arg("lfe") = py::none(), py::kw_only(),
           py::arg("object_mask") = 0, py::arg("parameter_bands") = py::none(),
           py::arg("n_dpoints") = py::none(), py::arg("slope_idx") = py::none(),
           py::arg("dpoint_offsets") = py::none(), py::arg("matrix") = py::none(),
           py::arg("clipgain") = 1.0, py::arg("phase_new") = 0.0625f,
           py::arg("output_scale") = 1.0f, py::arg("out") = py::none(),
           "Decodes one frame; side information as vell_renderer_process takes it.")
      .def("set_dc_filter", &Decoder::set_dc_filter, py::arg("enable"))
      .def_property("threads", &Decoder::threads, &Decoder::set_threads,
                    "Participants of a process call (caller + workers), 1..15.");
  add_lifecycle(dec);

  py::class_<SpeakerRenderer> spk(m, "SpeakerRenderer", R"(Speaker renderer for one layout.

layout is a name ("2.0", "3.1", "5.1", "7.1", "5.1.2", "5.1.4", "7.1.2",
"7.1.4", "9.1.4", "9.1.6") or its speaker bitfield. pcm is (frames, 16)
interleaved or (16, frames) planar (value 0 the LFE, 1 + o object o), frames a
multiple of 32; the output has the same arrangement with the layout's
channels, float64. float32 interleaved C-contiguous input is read in place.)");
  spk.def(py::init<py::handle>(), py::arg("layout"))
      .def("process", &SpeakerRenderer::process, py::arg("pcm"), py::kw_only(),
           py::arg("offsets") = py::none(), py::arg("ramp_durations") = py::none(),
           py::arg("coordinates") = py::none(), py::arg("regions") = py::none(),
           py::arg("elevation_flags") = py::none(), py::arg("gains") = py::none(),
           py::arg("out") = py::none(),
           "Renders pcm with metadata events: coordinates (events, 15, 3) Q15, offsets and "
           "ramp_durations (events,), regions, elevation_flags, gains (events, 15).")
      .def_property_readonly("layout", [](const SpeakerRenderer& r) { return r.layout().name; })
      .def_property_readonly("bitfield", [](const SpeakerRenderer& r) { return r.layout().bitfield; })
      .def_property_readonly("channels", &SpeakerRenderer::channels)
      .def_property_readonly("channel_names",
                             [](const SpeakerRenderer& r) { return channel_names(r.layout()); });
  add_lifecycle(spk);

  py::class_<BinauralRenderer> bin(m, "BinauralRenderer", R"(Binaural renderer, 512 frames per call.

Created with the host's default kernel set and a dry room (direct sound only);
configure_kernels and configure_room replace them. objects is (512, 16) or
(16, 512); ear_weights complex (16, 2, 77) [object][ear][hybrid band] or float64
(16, 2, 77, 2); the output has the input's arrangement with 2 ears, 961 frames
late with the default kernels. float64 interleaved C-contiguous input is read
in place.)");
  // Configures the engine fully before Python sees the object. If either step throws, the
  // unique_ptr destroys the half-built renderer and the constructor raises.
  bin.def(py::init([](py::handle kernels) {
            auto r = std::make_unique<BinauralRenderer>();
            r->configure_kernels(kernels);
            // The dry room is made of zero gains and a zero feedback matrix. Each array is filled
            // explicitly because array_t does not clear its memory.
            py::array_t<double> zeros16({4, 4});
            std::fill(zeros16.mutable_data(), zeros16.mutable_data() + 16, 0.0);
            // The trailing 2 uses the real-pair form that complex_arg() accepts, so `line` stands
            // for complex (64, 4) and `ear` for complex (2, 64, 4).
            py::array_t<double> line({64, 4, 2}), late({64, 4}), ear({2, 64, 4, 2});
            std::fill(line.mutable_data(), line.mutable_data() + line.size(), 0.0);
            std::fill(late.mutable_data(), late.mutable_data() + late.size(), 0.0);
            std::fill(ear.mutable_data(), ear.mutable_data() + ear.size(), 0.0);
            // The tuple of ones becomes an integer array of shape (4,) as room_delays requires.
            // The None arguments make the all-pass and tap counts 0.
            r->configure_room(py::none(), py::none(), py::make_tuple(1, 1, 1, 1), zeros16, 0, line,
                              late, ear, py::none(), py::none(), py::none());
            return r;
          }),
          py::arg("kernels") = py::none())
      .def("configure_kernels", &BinauralRenderer::configure_kernels, py::arg("kernels") = py::none())
      .def("configure_room", &BinauralRenderer::configure_room, py::kw_only(),
           py::arg("allpass_delays") = py::none(), py::arg("allpass_coefficients") = py::none(),
           py::arg("room_delays"), py::arg("feedback_matrix"), py::arg("late_delay") = 0,
           py::arg("line_gains"), py::arg("late_gains"), py::arg("ear_gains"),
           py::arg("tap_delays") = py::none(), py::arg("tap_gains") = py::none(),
           py::arg("tap_matrices") = py::none(),
           "Installs the parametric room (64 bands): line_gains complex (64, 4), late_gains "
           "(64, 4), ear_gains complex (2, 64, 4), per tap 64 complex gains and a 4 x 4 mix.")
      .def("process", &BinauralRenderer::process, py::arg("objects"), py::arg("ear_weights"),
           py::arg("room_sends") = py::none(), py::arg("output_gain") = 1.0,
           py::arg("out") = py::none());
  add_lifecycle(bin);

  py::class_<SofaRenderer> sofa(m, "SofaRenderer", R"(SOFA binaural renderer: 16 sources in a box room.

Created with the host's default kernel set, the built-in spherical head field
and the host's default room; the configure_ calls replace them, and every
configuration or reset forgets the sources. input is (frames, 16) or (16,
frames), frames 64..512 in steps of 64. The first 961 frames after a reset or
configuration are withheld, so early calls return fewer frames; finish()
drains the tail.)");
  // Installs kernels, field and room in turn, so the object has all three before its first use. An
  // exception in any of them frees the engine through the unique_ptr.
  sofa.def(py::init([](py::handle kernels, py::handle field) {
             auto r = std::make_unique<SofaRenderer>();
             r->configure_kernels(kernels);
             r->configure_field(field);
             // The default room is looked up when a renderer is constructed, so its values come
             // from the Python SofaRoom class and are not duplicated here.
             py::module_ self = py::module_::import("vellmix");
             py::object room = self.attr("SofaRoom")();
             r->configure_room(room.attr("size"), room.attr("listener"), room.attr("wall_gains"),
                               room.attr("late_line_lengths"), room.attr("late_line_gains"),
                               room.attr("speed_of_sound").cast<double>(),
                               room.attr("damping").cast<double>(),
                               room.attr("late_output_gain").cast<double>(),
                               room.attr("allpass_lengths"), room.attr("allpass_coefficients"),
                               room.attr("reflections").cast<bool>(),
                               room.attr("late_reverberation").cast<bool>());
             return r;
           }),
           py::arg("kernels") = py::none(), py::arg("field") = py::none())
      .def("configure_kernels", &SofaRenderer::configure_kernels, py::arg("kernels") = py::none())
      .def("configure_field", &SofaRenderer::configure_field, py::arg("field") = py::none(),
           "Installs a field (vellmix.Field or any object with coefficients, delays, limits, "
           "band_frequencies and reference_distance); None the built-in head.")
      .def("configure_room", &SofaRenderer::configure_room, py::kw_only(), py::arg("size"),
           py::arg("listener"), py::arg("wall_gains"), py::arg("late_line_lengths"),
           py::arg("late_line_gains"), py::arg("speed_of_sound"), py::arg("damping"),
           py::arg("late_output_gain"), py::arg("allpass_lengths"),
           py::arg("allpass_coefficients"), py::arg("reflections") = true,
           py::arg("late_reverberation") = true)
      .def("configure_room",
           [](SofaRenderer& r, py::object room) {
             // The overload above takes keywords only, so configure_room(room) does not match it
             // and pybind11 falls through to this one. The twelve attributes are unpacked into the
             // same method, which gives both forms the same checks.
             r.configure_room(room.attr("size"), room.attr("listener"), room.attr("wall_gains"),
                              room.attr("late_line_lengths"), room.attr("late_line_gains"),
                              room.attr("speed_of_sound").cast<double>(),
                              room.attr("damping").cast<double>(),
                              room.attr("late_output_gain").cast<double>(),
                              room.attr("allpass_lengths"), room.attr("allpass_coefficients"),
                              room.attr("reflections").cast<bool>(),
                              room.attr("late_reverberation").cast<bool>());
           },
           py::arg("room"), "Installs a vellmix.SofaRoom.")
      .def("set_source", &SofaRenderer::set_source, py::arg("source"), py::arg("position"),
           py::kw_only(), py::arg("distance_scale") = 1, py::arg("gain") = 1.0,
           py::arg("active") = true, py::arg("lfe") = false, py::arg("smooth") = true,
           "Places source 0..15 at position (x right, y ahead, z up) from the listener.")
      .def("process", &SofaRenderer::process, py::arg("input"), py::kw_only(),
           py::arg("frames") = py::none(), py::arg("gain") = 1.0, py::arg("out") = py::none(),
           "Renders; returns the frames written (fewer than given while withheld frames remain).")
      .def("finish", &SofaRenderer::finish, py::arg("frames"), py::kw_only(),
           py::arg("planar") = false, "Renders silence to drain the tails.")
      .def_property_readonly_static("withheld_frames", [](py::object) { return kSofaWithheld; });
  add_lifecycle(sofa);
}

}  // namespace vell::python
