// Call sequences on the binaural renderer: kernel sets and rooms with
// arbitrary counts, delays, bands and values, then blocks. Twin B sees only
// the calls A accepted; A runs the baseline kernels, B the best there are.
// Installing a kernel set is slow under the sanitizers, so the twins stay
// configured across inputs: each input starts from the base kernel set
// (re-installed only after an input changed it) and a room read from its
// header, both handles reset; a "fresh handle" step checks that a new
// handle refuses to render until it is configured.
#include "binaural/renderer.h"
#include "fuzz_support.h"
#include "vellmix_core.h"

using namespace vell_fuzz;

namespace {

// The tables, the count and the null choice come from KernelArgs; this type only supplies the
// binaural configure call that they are passed to.
struct Kernels : KernelArgs {
  std::int32_t install(vell_binaural_renderer* h) const { return KernelArgs::install(vell_binaural_renderer_configure_kernels, h); }
};

// The set every input starts from.
Kernels base_set() {
  Kernels k;
  base_kernels(&k, 0);
  return k;
}

void decode_kernels(FuzzedDataProvider& in, Kernels* k) {
  // The same object is decoded again in later steps, so the flag has to start true each time; one
  // odd set would otherwise switch off the finite-output check for the sets after it.
  k->ordinary = true;
  const std::uint32_t seed = in.ConsumeIntegral<std::uint16_t>();
  fill_tables(k, seed);
  mutate(in, k->analysis, &k->ordinary);
  maybe_shape_hybrid(in, k->hybrid);
  mutate(in, k->hybrid, &k->ordinary);
  mutate(in, k->synthesis, &k->ordinary);
  mutate(in, k->window, &k->ordinary);
  // Every hybrid band folded back in order, then trimmed or extended.
  fold_in_order(k, in.ConsumeIntegralInRange<std::uint32_t>(0, 200), seed + 4);
  const int edits = in.ConsumeIntegralInRange(0, 3);
  // The count test guards the range below: with count 0, 4 * 0 - 1 wraps to the largest size_t and
  // the index would land outside entries. With count 3 the index runs from 0 to 11.
  for (int i = 0; i < edits && k->count > 0; ++i) {
    static constexpr std::int16_t kOdd[] = {-1, 63, 64, 76, 77, 2, -32768, 32767};
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, 4 * std::size_t{k->count} - 1);
    k->entries[at] = kOdd[in.ConsumeIntegralInRange(0, 7)];
  }
  mutate(in, k->weights, &k->ordinary);
  // One byte value in 256 asks for a null pointer. Data that has run out reads as 0, which is not
  // 3, so a short input passes every pointer.
  k->null_arg = in.ConsumeIntegral<std::uint8_t>() == 3 ? in.ConsumeIntegralInRange(0, 5) : -1;
}

// Arguments of one room configuration. line, late and ear keep a fixed size whatever band_count
// says; the allpass and tap vectors are sized by decode_room. line holds a real and an imaginary
// value for each of 4 entries in each of 64 bands, which makes 512.
struct Room {
  std::uint32_t band_count = 64;
  std::vector<std::uint32_t> allpass_delays;
  std::vector<double> allpass_coefficients;
  std::uint32_t room_delays[4] = {};
  double feedback[16] = {};
  std::uint32_t late_delay = 0;
  std::vector<double> line = std::vector<double>(512), late = std::vector<double>(256),
                      ear = std::vector<double>(1024);
  std::vector<std::uint32_t> tap_delays;
  std::vector<double> tap_gains, tap_matrices;
  int null_arg = -1;
  bool ordinary = true;

  // Both counts are taken from the delay vectors, so the coefficient, gain and matrix vectors must
  // be sized to match before this runs. null_arg replaces one pointer and leaves the counts as
  // they are.
  std::int32_t install(vell_binaural_renderer* h) const {
    const auto n_ap = static_cast<std::uint32_t>(allpass_delays.size());
    const auto n_tap = static_cast<std::uint32_t>(tap_delays.size());
    return vell_binaural_renderer_configure_room(
        h, band_count, n_ap, null_arg == 0 ? nullptr : allpass_delays.data(),
        null_arg == 1 ? nullptr : allpass_coefficients.data(),
        null_arg == 2 ? nullptr : room_delays, null_arg == 3 ? nullptr : feedback, late_delay,
        null_arg == 4 ? nullptr : line.data(), null_arg == 5 ? nullptr : late.data(),
        null_arg == 6 ? nullptr : ear.data(), n_tap, null_arg == 7 ? nullptr : tap_delays.data(),
        null_arg == 8 ? nullptr : tap_gains.data(), null_arg == 9 ? nullptr : tap_matrices.data());
  }
};

// Whether the room's recursions die out, so that bounded input owes
// bounded output: every allpass coefficient below 1 in magnitude and, in
// every band j, a loop diag(G_j) F whose Frobenius norm (a bound on its
// spectral norm) is below 1. Rooms that fail this may grow without bound by
// arithmetic, not by a fault.
bool decays(const Room& r) {
  // Written as a negated less-than so that a NaN coefficient also fails; a plain >= 1.0 test would
  // let it through.
  for (double a : r.allpass_coefficients)
    if (!(std::fabs(a) < 1.0)) return false;
  // Squared length of each feedback row. It does not depend on the band, so it is computed once.
  // For the unedited matrix with g = 1 every entry is 0.5 or -0.5, and each row gives 4 * 0.25 =
  // 1.
  double rows[4] = {};
  for (int k = 0; k < 4; ++k)
    for (int m = 0; m < 4; ++m) rows[k] += r.feedback[4 * k + m] * r.feedback[4 * k + m];
  // Scaling row k by a complex gain multiplies its squared length by the squared magnitude of that
  // gain, so the sum is the squared Frobenius norm. The loop runs to 64 and not to band_count,
  // which may be any number; the last index is 2 * (4 * 63 + 3) + 1 = 511.
  for (std::size_t j = 0; j < 64; ++j) {
    double norm2 = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const double re = r.line[2 * (4 * j + k)], im = r.line[2 * (4 * j + k) + 1];
      norm2 += (re * re + im * im) * rows[k];
    }
    if (!(norm2 < 1.0)) return false;
  }
  return true;
}

// Delays: short usually; sometimes zero or so long that no memory could
// hold the line (the library must refuse before allocating).
std::uint32_t pick_delay(FuzzedDataProvider& in, std::uint32_t usual_max) {
  // Of 256 values, 240 give a usual delay, 8 give zero and 8 give at least 2^31. Exhausted data
  // gives kind 0 and so a delay of 1.
  const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
  if (kind < 240) return in.ConsumeIntegralInRange<std::uint32_t>(1, usual_max);
  if (kind < 248) return 0;
  return in.ConsumeIntegralInRange<std::uint32_t>(1u << 31, 0xFFFFFFFFu);
}

void decode_room(FuzzedDataProvider& in, Room* r) {
  r->ordinary = true;
  // Exhausted data reads as zero and takes the odd branch, so an empty input asks for 0 bands and
  // not 64.
  r->band_count = in.ConsumeIntegral<std::uint8_t>() == 0 ? in.ConsumeIntegral<std::uint32_t>() : 64;
  const int n_ap = in.ConsumeIntegralInRange(0, 4);
  r->allpass_delays.resize(static_cast<std::size_t>(n_ap));
  r->allpass_coefficients.resize(static_cast<std::size_t>(n_ap));
  for (int i = 0; i < n_ap; ++i) {
    r->allpass_delays[static_cast<std::size_t>(i)] = pick_delay(in, 12);
    // Sixteenths from -15 to 15 stay within 0.9375 in magnitude, so this branch always meets the
    // allpass condition in decays.
    r->allpass_coefficients[static_cast<std::size_t>(i)] =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(-15, 15) / 16.0 : pick_double(in, &r->ordinary);
  }
  for (auto& d : r->room_delays) d = in.ConsumeBool() ? 0 : pick_delay(in, 40);
  // A scaled orthogonal (Householder) feedback matrix, sometimes edited.
  const double g = in.ConsumeIntegralInRange(0, 18) / 16.0;
  // Diagonal entries become g / 2 and the others -g / 2, so each row has length g. The largest g,
  // 18 / 16, makes rows longer than 1, and decays then depends on how small the line gains are.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r->feedback[4 * i + j] = g * ((i == j ? 1.0 : 0.0) - 0.5);
  const int edits = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < edits; ++i) r->feedback[in.ConsumeIntegralInRange(0, 15)] = pick_double(in, &r->ordinary);
  r->late_delay = pick_count(in, 60);
  // One 16-bit seed serves all the tables of the room; the offsets added to it below give each
  // table a seed of its own.
  const std::uint32_t seed = in.ConsumeIntegral<std::uint16_t>();
  fill(r->line, seed, in.ConsumeIntegralInRange(1, 8) / 8.0);
  fill(r->late, seed + 1, 1.0);
  fill(r->ear, seed + 2, 1.0);
  mutate(in, r->line, &r->ordinary);
  mutate(in, r->late, &r->ordinary);
  mutate(in, r->ear, &r->ordinary);
  const int n_tap = in.ConsumeIntegralInRange(0, 3);
  r->tap_delays.resize(static_cast<std::size_t>(n_tap));
  for (auto& d : r->tap_delays) d = pick_count(in, 60);
  // Sized from the same n_tap as tap_delays, because install passes only that one count for all
  // three. With 3 taps this is 384 gains and 48 matrix values.
  r->tap_gains.assign(128 * static_cast<std::size_t>(n_tap), 0.0);
  r->tap_matrices.assign(16 * static_cast<std::size_t>(n_tap), 0.0);
  fill(r->tap_gains, seed + 3, 1.0);
  fill(r->tap_matrices, seed + 4, 0.5);
  mutate(in, r->tap_gains, &r->ordinary);
  mutate(in, r->tap_matrices, &r->ordinary);
  // Has to follow every edit of the feedback matrix, the line gains and the allpass coefficients,
  // since decays reads their final values.
  r->ordinary = r->ordinary && decays(*r);
  r->null_arg = in.ConsumeIntegral<std::uint8_t>() == 3 ? in.ConsumeIntegralInRange(0, 9) : -1;
}

// Arguments of one process call. The buffers have fixed sizes, and no lengths are passed with
// them.
struct Block {
  std::vector<double> objects = std::vector<double>(8192), weights = std::vector<double>(4928),
                      sends = std::vector<double>(16);
  double gain = 1.0;
  int null_arg = -1;
  bool ordinary = true;

  std::int32_t run(vell_binaural_renderer* h, double* out) const {
    return vell_binaural_renderer_process(h, null_arg == 0 ? nullptr : objects.data(),
                                          null_arg == 1 ? nullptr : weights.data(),
                                          null_arg == 2 ? nullptr : sends.data(), gain,
                                          null_arg == 3 ? nullptr : out);
  }
};

void decode_block(FuzzedDataProvider& in, Block* b) {
  b->ordinary = true;
  const std::uint32_t seed = in.ConsumeIntegral<std::uint16_t>();
  fill(b->objects, seed, in.ConsumeIntegralInRange(0, 8) / 4.0);
  fill(b->weights, seed + 1, 1.0);
  fill(b->sends, seed + 2, 1.0);
  mutate(in, b->objects, &b->ordinary);
  mutate(in, b->weights, &b->ordinary);
  mutate(in, b->sends, &b->ordinary);
  b->gain = in.ConsumeBool() ? 1.0 : pick_double(in, &b->ordinary);
  b->null_arg = in.ConsumeIntegral<std::uint8_t>() == 3 ? in.ConsumeIntegralInRange(0, 3) : -1;
}

// Each call that returns a status must give -1 for a null handle, the error text must still be
// readable, and destroy must simply return.
void check_null_handle() {
  double out = 0.0;
  FUZZ_CHECK(vell_binaural_renderer_reset(nullptr) == -1);
  FUZZ_CHECK(has_text(vell_binaural_renderer_last_error(nullptr)));
  FUZZ_CHECK(vell_binaural_renderer_configure_kernels(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      1, nullptr, nullptr) == -1);
  FUZZ_CHECK(vell_binaural_renderer_configure_room(nullptr, 64, 0, nullptr, nullptr, nullptr,
                                                   nullptr, 0, nullptr, nullptr, nullptr, 0,
                                                   nullptr, nullptr, nullptr) == -1);
  FUZZ_CHECK(vell_binaural_renderer_process(nullptr, nullptr, nullptr, nullptr, 1.0, &out) == -1);
  vell_binaural_renderer_destroy(nullptr);
}

}  // namespace

// libFuzzer calls this once before the first input, so the hook is in place before any render is
// measured.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_allocation_hook();
  return 0;
}

namespace {

struct Twins {
  vell_binaural_renderer* a =
      on_level<vell::binaural::Renderer>(vell_binaural_renderer_create(), true);
  vell_binaural_renderer* b = vell_binaural_renderer_create();
  Kernels base = base_set(), k;
  Room r;
  Block blk;
  std::vector<double> out_a = std::vector<double>(1024), out_b = std::vector<double>(1024);
  // Starts true so that the first input installs the base set on both new handles.
  bool kernels_changed = true;
};

Twins& twins() {
  static Twins* t = new Twins();  // lives for the whole run
  return *t;
}

// The block may be well formed or odd; an unconfigured handle must refuse it either way, leave the
// output alone and still accept a reset. out is borrowed from the caller and overwritten.
void check_fresh_handle(const Block& blk, std::vector<double>& out) {
  vell_binaural_renderer* h = vell_binaural_renderer_create();
  FUZZ_CHECK(h != nullptr);
  FUZZ_CHECK(std::strcmp(vell_binaural_renderer_last_error(h), "") == 0);
  fill_sentinel(out);
  FUZZ_CHECK(blk.run(h, out.data()) == -1);
  FUZZ_CHECK(has_text(vell_binaural_renderer_last_error(h)));
  FUZZ_CHECK(untouched(out));
  FUZZ_CHECK(vell_binaural_renderer_reset(h) == 0);
  vell_binaural_renderer_destroy(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  note_engine_threads();
  FuzzedDataProvider in(data, size);
  Twins& t = twins();
  vell_binaural_renderer* a = t.a;
  vell_binaural_renderer* b = t.b;
  FUZZ_CHECK(a != nullptr && b != nullptr);

  // Header: the base kernels and a room of this input, both handles reset.
  if (t.kernels_changed) {
    // base is kept apart from k, which the steps overwrite, so it can be installed again
    // unchanged.
    FUZZ_CHECK(t.base.install(a) == 0 && t.base.install(b) == 0);
    t.kernels_changed = false;
  }
  Kernels& k = t.k;
  Room& r = t.r;
  Block& blk = t.blk;
  std::vector<double>& out_a = t.out_a;
  std::vector<double>& out_b = t.out_b;
  bool kernels_ordinary = true, room_ordinary = true, history_ordinary = true;
  decode_room(in, &r);
  // B has not been given this room, so both handles still hold what they had. No block is rendered
  // before a later input installs a room on both.
  if (r.install(a) != 0) return 0;  // a header must give a room
  FUZZ_CHECK(r.install(b) == 0);
  room_ordinary = r.ordinary;
  FUZZ_CHECK(vell_binaural_renderer_reset(a) == 0 && vell_binaural_renderer_reset(b) == 0);

  // Without the test for remaining bytes, exhausted data would decode as operation 0 and install
  // kernel sets until the step limit.
  for (int step = 0; step < 14 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 7);
    if (op == 0 || op == 1) {
      const bool kernels = op == 0;
      if (kernels) {
        decode_kernels(in, &k);
      } else {
        decode_room(in, &r);
      }
      const std::int32_t rc = kernels ? k.install(a) : r.install(a);
      if (rc != 0) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(has_text(vell_binaural_renderer_last_error(a)));
        // B never hears of the refused call. If the refusal changed A after all, a later block
        // comparison shows it.
        continue;
      }
      FUZZ_CHECK(std::strcmp(vell_binaural_renderer_last_error(a), "") == 0);
      FUZZ_CHECK((kernels ? k.install(b) : r.install(b)) == 0);
      if (kernels) {
        // Set only for an accepted set: after a refusal the base set is still installed and the
        // next input need not pay for it again.
        t.kernels_changed = true;
        FUZZ_CHECK(k.null_arg == -1 && k.count > 0);
        kernels_ordinary = k.ordinary;
      } else {
        FUZZ_CHECK(r.band_count == 64);
        room_ordinary = r.ordinary;
      }
      // An accepted configuration is treated like a reset here: odd blocks rendered before it no
      // longer excuse output that is not finite.
      history_ordinary = true;
    } else if (op <= 4) {
      decode_block(in, &blk);
      fill_sentinel(out_a);
      std::int32_t rc;
      {
        // The scope ends right after A's render, so only that call is held to the rule against
        // allocating.
        NoAllocation none;
        rc = blk.run(a, out_a.data());
      }
      if (rc != 0) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(has_text(vell_binaural_renderer_last_error(a)));
        // A refused block must not write even part of its output.
        FUZZ_CHECK(untouched(out_a));
        continue;
      }
      FUZZ_CHECK(blk.null_arg == -1 && std::isfinite(blk.gain));
      fill_sentinel(out_b);
      FUZZ_CHECK(blk.run(b, out_b.data()) == 0);
      FUZZ_CHECK(same(out_a.data(), out_b.data(), out_a.size()));
      // One odd block can live on in the room's recursions, so it clears the flag for the blocks
      // after it too, until a reset or a new configuration.
      history_ordinary = history_ordinary && blk.ordinary;
      if (kernels_ordinary && room_ordinary && history_ordinary)
        FUZZ_CHECK(all_finite(out_a.data(), out_a.size()));
    } else if (op == 5) {
      FUZZ_CHECK(vell_binaural_renderer_reset(a) == 0);
      FUZZ_CHECK(vell_binaural_renderer_reset(b) == 0);
      FUZZ_CHECK(std::strcmp(vell_binaural_renderer_last_error(a), "") == 0);
      history_ordinary = true;
    } else if (op == 6) {
      if (in.ConsumeBool()) {
        check_null_handle();
      } else {
        decode_block(in, &blk);
        // Both blk and out_a are free to reuse here, since the steps that render decode their own
        // block first.
        check_fresh_handle(blk, out_a);
      }
    } else {
      // Several blocks of the same content, to let rooms ring.
      decode_block(in, &blk);
      const int n = in.ConsumeIntegralInRange(1, 8);  // 64 slots, past the usual delays
      for (int i = 0; i < n; ++i) {
        const std::int32_t rc = blk.run(a, out_a.data());
        // Unlike the single-block step, B also gets a call that A refuses, and the two must return
        // the same code.
        FUZZ_CHECK(blk.run(b, out_b.data()) == rc);
        // The same arguments would only be refused again, and there is no output to compare.
        if (rc != 0) break;
        FUZZ_CHECK(same(out_a.data(), out_b.data(), out_a.size()));
        history_ordinary = history_ordinary && blk.ordinary;
        if (kernels_ordinary && room_ordinary && history_ordinary)
          FUZZ_CHECK(all_finite(out_a.data(), out_a.size()));
      }
    }
  }
  return 0;
}
