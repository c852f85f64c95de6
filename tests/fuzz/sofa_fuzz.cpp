// Call sequences on the SOFA renderer. Installing a kernel set is slow under
// the sanitizers, so two handles stay configured across inputs: each input
// starts from the base kernel set (re-installed only after an input changed
// it), a field and a room picked by a short header, then spends the rest on
// sources, blocks, finish, reset and further configuration. Twin B sees only
// the calls A accepted; A runs the baseline kernels, B the best there are.
#include "fuzz_support.h"
#include "sofa/renderer.h"
#include "vellmix_core.h"

using namespace vell_fuzz;

namespace {

// Binds the configure call of this renderer to the shared argument set, so that kernels, field and
// room are all installed through install(handle).
struct Kernels : KernelArgs {
  std::int32_t install(vell_sofa_binaural* h) const { return KernelArgs::install(vell_sofa_binaural_configure_kernels, h); }
};

Kernels base_set() {
  Kernels k;
  base_kernels(&k, 1);
  return k;
}

// One set of arguments for configure_field. null_arg replaces a single pointer by null when it is
// 0 to 3, in argument order, and none at -1. ordinary goes to the helpers that pick odd values,
// which may clear it; output is checked for being finite only while it is set.
struct Field {
  std::vector<double> coefficients = std::vector<double>(11088);
  std::vector<double> delays = std::vector<double>(72);
  double limits[4] = {0.0, 100.0, 0.0, 100.0};
  std::vector<double> frequencies = std::vector<double>(77);
  double reference = 1.0;
  int null_arg = -1;
  bool ordinary = true;

  std::int32_t install(vell_sofa_binaural* h) const {
    return vell_sofa_binaural_configure_field(
        h, null_arg == 0 ? nullptr : coefficients.data(), null_arg == 1 ? nullptr : delays.data(),
        null_arg == 2 ? nullptr : limits, null_arg == 3 ? nullptr : frequencies.data(), reference);
  }
};

// Rewrites every member before mutating, so a Field reused from step to step carries nothing over
// from an earlier, possibly refused, one. With header set it stops at the plain values, which both
// handles must accept.
void decode_field(FuzzedDataProvider& in, Field* f, bool header) {
  f->ordinary = true;
  const std::uint32_t seed = in.ConsumeIntegral<std::uint8_t>();
  fill(f->coefficients, seed, 1.0);
  fill(f->delays, seed + 1, 20.0);
  f->delays[0] = f->delays[1] = 100.0;
  // Centres of 77 equal bands up to 24000: b = 0 gives about 155.8 and b = 76 about 23844.2.
  for (int b = 0; b < 77; ++b) f->frequencies[static_cast<std::size_t>(b)] = 24000.0 * (b + 0.5) / 77.0;
  static constexpr double kUpper[] = {0.0, 40.0, 100.0, 700.0};
  // The two delays of 100 set above lie over an upper limit of 0 or 40, exactly on 100 and well
  // under 700. The header must install in all four cases, so delays outside the limits have to be
  // accepted.
  const double upper = kUpper[in.ConsumeIntegralInRange(0, 3)];
  f->limits[0] = f->limits[2] = 0.0;
  f->limits[1] = f->limits[3] = upper;
  f->reference = 1.0;
  f->null_arg = -1;
  if (header) return;
  mutate(in, f->coefficients, &f->ordinary);
  mutate(in, f->delays, &f->ordinary);
  mutate(in, f->frequencies, &f->ordinary);
  // Taken for 16 of 256 byte values. The limits drawn here do not touch ordinary: a field accepted
  // with odd limits still owes finite output, unlike one with an odd reference.
  if (in.ConsumeIntegral<std::uint8_t>() < 16) {
    // Delay limits and distance anywhere, up to the largest ring.
    f->limits[in.ConsumeIntegralInRange(0, 3)] =
        in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 16400) : pick_double(in).value;
  }
  if (in.ConsumeIntegral<std::uint8_t>() < 16) f->reference = pick_double(in, &f->ordinary);
  // Once the data is used up the provider returns 0 for an unsigned byte, so comparing with 3
  // keeps exhausted inputs from passing a null every time.
  f->null_arg = in.ConsumeIntegral<std::uint8_t>() == 3 ? in.ConsumeIntegralInRange(0, 3) : -1;
}

// One set of arguments for configure_room, with defaults that decode_room restores first. null_arg
// 0 to 6 selects the pointer passed as null, in argument order: size, listener, walls, lines, line
// gains, allpasses, allpass gains.
struct Room {
  double size[3] = {6.0, 8.0, 3.0};
  double listener[3] = {2.0, 3.0, 1.5};
  double walls[6] = {0.9, 0.8, 0.7, 0.6, 0.5, 0.4};
  std::uint32_t lines[4] = {1013, 1237, 1459, 1601};
  double line_gains[4] = {0.8, 0.78, 0.76, 0.74};
  double speed = 343.3;
  double damping = 0.32;
  double late_gain = 0.22;
  std::uint32_t allpasses[2] = {142, 379};
  double allpass_gains[2] = {0.7, 0.6};
  std::int32_t reflections = 1, late = 1;
  int null_arg = -1;
  bool ordinary = true;

  std::int32_t install(vell_sofa_binaural* h) const {
    return vell_sofa_binaural_configure_room(
        h, null_arg == 0 ? nullptr : size, null_arg == 1 ? nullptr : listener,
        null_arg == 2 ? nullptr : walls, null_arg == 3 ? nullptr : lines,
        null_arg == 4 ? nullptr : line_gains, speed, damping, late_gain,
        null_arg == 5 ? nullptr : allpasses, null_arg == 6 ? nullptr : allpass_gains, reflections,
        late);
  }
};

void decode_room(FuzzedDataProvider& in, Room* r, bool header) {
  *r = Room{};
  // Sizes and positions in a plausible range, lines short enough to ring
  // within an input.
  for (double& v : r->size) v = in.ConsumeIntegralInRange(1, 40) / 2.0;
  // Eighths of the room size, both ends included: a height of 3.0 with a draw of 4 gives 1.5, and
  // draws of 0 or 8 put the listener on a wall, which the header still requires to be accepted.
  for (int i = 0; i < 3; ++i) r->listener[i] = r->size[i] * in.ConsumeIntegralInRange(0, 8) / 8.0;
  for (double& g : r->walls) g = in.ConsumeIntegralInRange(-16, 16) / 16.0;
  for (auto& n : r->lines) n = in.ConsumeIntegralInRange<std::uint32_t>(1, 600);
  // At most 15/16 = 0.9375 in magnitude, which stays below the bound of 1 tested at the end; the
  // walls above may reach exactly 1 or -1.
  for (double& g : r->line_gains) g = in.ConsumeIntegralInRange(-15, 15) / 16.0;
  for (auto& n : r->allpasses) n = in.ConsumeIntegralInRange<std::uint32_t>(1, 200);
  for (double& g : r->allpass_gains) g = in.ConsumeIntegralInRange(-15, 15) / 16.0;
  r->damping = in.ConsumeIntegralInRange(0, 15) / 16.0;
  r->reflections = in.ConsumeBool();
  r->late = in.ConsumeBool();
  if (header) return;
  // Then anything: the values users get wrong.
  const int edits = in.ConsumeIntegralInRange(0, 3);
  // Edits may hit the same value twice. The last one wins, but an ordinary flag cleared by an
  // earlier edit stays cleared.
  for (int i = 0; i < edits; ++i) {
    bool ok = true;
    const double v = pick_double(in, &ok);
    // Only walls, line gains, late gain and allpass gains pass ok on to the flag. Size, listener,
    // speed and damping do not, so if the renderer accepts an odd value there its output must
    // still be finite. The integer cases draw their own value and drop v.
    switch (in.ConsumeIntegralInRange(0, 11)) {
      case 0: r->size[in.ConsumeIntegralInRange(0, 2)] = v; break;
      case 1: r->listener[in.ConsumeIntegralInRange(0, 2)] = v; break;
      case 2: r->walls[in.ConsumeIntegralInRange(0, 5)] = v; r->ordinary &= ok; break;
      case 3: r->lines[in.ConsumeIntegralInRange(0, 3)] = in.ConsumeIntegralInRange(0, 1 << 16); break;
      case 4: r->line_gains[in.ConsumeIntegralInRange(0, 3)] = v; r->ordinary &= ok; break;
      case 5: r->speed = v; break;
      case 6: r->damping = v; break;
      case 7: r->late_gain = v; r->ordinary &= ok; break;
      case 8: r->allpasses[in.ConsumeIntegralInRange(0, 1)] = in.ConsumeIntegralInRange(0, 1 << 16); break;
      case 9: r->allpass_gains[in.ConsumeIntegralInRange(0, 1)] = v; r->ordinary &= ok; break;
      case 10: r->reflections = in.ConsumeIntegral<std::int32_t>(); break;
      case 11: r->late = in.ConsumeIntegral<std::int32_t>(); break;
    }
  }
  // Feedback and diffuser gains of 1 or more ring for ever or grow, by
  // arithmetic: the header asks for |g| < 1, and only then is output owed finite.
  for (double g : r->line_gains) r->ordinary &= std::fabs(g) < 1.0;
  // A NaN gain compares false here and in the loop above, so it clears the flag as well.
  for (double g : r->allpass_gains) r->ordinary &= std::fabs(g) < 1.0;
  r->null_arg = in.ConsumeIntegral<std::uint8_t>() == 3 ? in.ConsumeIntegralInRange(0, 6) : -1;
}

// Starts from a copy of the base set, mutates the tables, then cuts the entry list to a random
// length. Neither the cut nor the odd entries clear ordinary, so a set accepted with them still
// owes finite output.
void decode_kernels(FuzzedDataProvider& in, const Kernels& base, Kernels* k) {
  *k = base;
  k->ordinary = true;
  mutate(in, k->analysis, &k->ordinary);
  maybe_shape_hybrid(in, k->hybrid);
  mutate(in, k->hybrid, &k->ordinary);
  mutate(in, k->synthesis, &k->ordinary);
  mutate(in, k->window, &k->ordinary);
  mutate(in, k->weights, &k->ordinary);
  const std::uint32_t keep = in.ConsumeIntegralInRange<std::uint32_t>(0, k->count);
  k->count = keep;
  // An entry takes four values. The spare group here and the spare weight below keep both vectors
  // non-empty when keep is 0.
  k->entries.resize(4 * std::size_t{keep} + 4);
  k->weights.resize(keep + 1);
  const int edits = in.ConsumeIntegralInRange(0, 2);
  // The test on keep guards the index range: with keep at 0, 4 * keep - 1 would wrap to the
  // largest size_t. With keep = 2 the indices run from 0 to 7 and never reach the spare group.
  for (int i = 0; i < edits && keep > 0; ++i) {
    static constexpr std::int16_t kOdd[] = {-1, 63, 64, 76, 77, 9, -32768, 32767};
    k->entries[in.ConsumeIntegralInRange<std::size_t>(0, 4 * std::size_t{keep} - 1)] =
        kOdd[in.ConsumeIntegralInRange(0, 7)];
  }
  k->null_arg = in.ConsumeIntegral<std::uint8_t>() == 3 ? in.ConsumeIntegralInRange(0, 5) : -1;
}

// State that outlives an input: the two handles, the kernel set they start from, and whether they
// may have left it.
struct Twins {
  // A at the baseline kernels, B at the best the processor has.
  vell_sofa_binaural* a = on_level<vell::sofa_binaural::Renderer>(vell_sofa_binaural_create(), true);
  vell_sofa_binaural* b = vell_sofa_binaural_create();
  Kernels base = base_set();
  // Starts true so that the first input installs the base kernels, which no handle has yet at
  // creation.
  bool kernels_changed = true;
};

Twins& twins() {
  // Never deleted, so the handles are not destroyed at exit; the static pointer keeps them
  // reachable, and LeakSanitizer does not report them.
  static Twins* t = new Twins();  // lives for the whole run
  return *t;
}

// Calls on a null handle must return -1 and leave a text that can be read through a null handle
// too. Destroying null must simply return.
void check_null_handle() {
  double out[2] = {};
  const double p[3] = {0.0, 1.0, 0.0};
  FUZZ_CHECK(vell_sofa_binaural_reset(nullptr) == -1);
  FUZZ_CHECK(has_text(vell_sofa_binaural_last_error(nullptr)));
  FUZZ_CHECK(vell_sofa_binaural_set_source(nullptr, 0, p, 1, 1.0, 1, 0, 0) == -1);
  FUZZ_CHECK(vell_sofa_binaural_process(nullptr, nullptr, 64, out, 1.0) == -1);
  FUZZ_CHECK(vell_sofa_binaural_finish(nullptr, 64, out, 64) == -1);
  vell_sofa_binaural_destroy(nullptr);
}

// Frames written must fit the request, and nothing past them changes.
void check_written(std::int32_t frames, std::uint32_t requested, const std::vector<double>& out) {
  // The sign is tested first, since a negative count would turn into a huge one in the cast.
  FUZZ_CHECK(frames >= 0 && static_cast<std::uint32_t>(frames) <= requested);
  const double s = sentinel<double>();
  // Frames are two interleaved doubles, so 64 frames written means checking starts at index 128.
  // Comparing bytes also works for a sentinel that does not equal itself, such as a NaN.
  for (std::size_t i = 2 * static_cast<std::size_t>(frames); i < out.size(); ++i)
    FUZZ_CHECK(std::memcmp(&out[i], &s, sizeof s) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_allocation_hook();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  note_engine_threads();
  FuzzedDataProvider in(data, size);
  Twins& t = twins();
  vell_sofa_binaural* a = t.a;
  vell_sofa_binaural* b = t.b;
  FUZZ_CHECK(a != nullptr && b != nullptr);

  // Header: the base configuration of this input, on both handles.
  if (t.kernels_changed) {
    FUZZ_CHECK(t.base.install(a) == 0 && t.base.install(b) == 0);
    t.kernels_changed = false;
  }
  Field field;
  decode_field(in, &field, true);
  // This install also clears what the previous input left behind, since a successful configuration
  // forgets sources and history (see restart). That is why no reset is called between inputs.
  FUZZ_CHECK(field.install(a) == 0 && field.install(b) == 0);
  Room room;
  decode_room(in, &room, true);
  FUZZ_CHECK(room.install(a) == 0 && room.install(b) == 0);

  // Finite output is demanded only while all five hold. The first three describe the configuration
  // in force and survive a reset; the other two start afresh in restart.
  bool kernels_ordinary = true, field_ordinary = true, room_ordinary = true;
  bool sources_ordinary = true, history_ordinary = true;
  Kernels k;
  // Input holds 512 frames of 16 channels, the largest block accepted. The outputs hold 1024
  // stereo frames, leaving room behind a full block where a write too far shows.
  std::vector<double> input(512 * 16), out_a(1024 * 2), out_b(1024 * 2);
  auto restart = [&] {  // what a successful configuration or reset forgets
    sources_ordinary = true;
    history_ordinary = true;
  };

  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 15);
    if (op <= 2) {  // configuration
      std::int32_t rc;
      bool ordinary;
      if (op == 0) {
        // 8 of 256 values pass, and op 0 is itself one of 16, so evenly spread data tries a kernel
        // set about once in 512 steps.
        if (in.ConsumeIntegral<std::uint8_t>() >= 8) continue;  // slow; keep it rare
        decode_kernels(in, t.base, &k);
        // Set before the outcome is known, so the next input re-installs the base set even after a
        // refusal.
        t.kernels_changed = true;
        rc = k.install(a);
        if (rc == 0) FUZZ_CHECK(k.install(b) == 0);
        ordinary = k.ordinary;
      } else if (op == 1) {
        decode_field(in, &field, false);
        rc = field.install(a);
        if (rc == 0) FUZZ_CHECK(field.install(b) == 0);
        ordinary = field.ordinary;
      } else {
        decode_room(in, &room, false);
        rc = room.install(a);
        if (rc == 0) FUZZ_CHECK(room.install(b) == 0);
        ordinary = room.ordinary;
      }
      // A refusal skips the flag update and restart: the earlier configuration is taken to be
      // still in force, and later blocks are judged by its flags.
      if (rc != 0) {
        FUZZ_CHECK(rc == -1 && has_text(vell_sofa_binaural_last_error(a)));
        continue;
      }
      FUZZ_CHECK(std::strcmp(vell_sofa_binaural_last_error(a), "") == 0);
      (op == 0 ? kernels_ordinary : op == 1 ? field_ordinary : room_ordinary) = ordinary;
      restart();
    } else if (op <= 6) {  // sources
      bool ok = true;
      const std::uint32_t source = in.ConsumeIntegral<std::uint8_t>() < 250
                                       ? in.ConsumeIntegralInRange(0, 15)
                                       : in.ConsumeIntegral<std::uint32_t>();
      // Huge positions are owed finite output (paths that cannot be placed
      // are left out); NaN or infinite ones are not validated and propagate
      // into the path gains and the late send, as the header says.
      bool position_ok = true;
      const double p[3] = {pick_double(in, &position_ok), pick_double(in, &position_ok),
                           pick_double(in, &position_ok)};
      const bool position_finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
      const std::uint32_t scale = in.ConsumeIntegral<std::uint8_t>() < 250
                                      ? in.ConsumeIntegralInRange(0, 2)
                                      : in.ConsumeIntegral<std::uint32_t>();
      const double gain = in.ConsumeBool() ? 1.0 : pick_double(in, &ok);
      const std::uint32_t active = in.ConsumeIntegral<std::uint8_t>() < 230 ? 1 : in.ConsumeIntegral<std::uint8_t>();
      const std::uint32_t lfe = in.ConsumeIntegral<std::uint8_t>() < 30;
      const std::uint32_t smooth = in.ConsumeBool();
      const bool null_position = in.ConsumeIntegral<std::uint8_t>() == 3;
      const double* pp = null_position ? nullptr : p;
      std::int32_t rc;
      {
        NoAllocation none;  // moving a source is safe on an audio thread
        rc = vell_sofa_binaural_set_source(a, source, pp, scale, gain, active, lfe, smooth);
      }
      if (rc != 0) {
        FUZZ_CHECK(rc == -1 && has_text(vell_sofa_binaural_last_error(a)));
        continue;
      }
      // One direction only: whatever is accepted must have been in range. A refusal of arguments
      // in range is not reported.
      FUZZ_CHECK(source < 16 && scale <= 2 && !null_position);
      FUZZ_CHECK(vell_sofa_binaural_set_source(b, source, pp, scale, gain, active, lfe, smooth) == 0);
      // Once false this stays false until restart, even if the same source is later given plain
      // values.
      sources_ordinary = sources_ordinary && ok && (position_finite || null_position);
    } else if (op <= 12) {  // blocks
      std::uint32_t n = 64 * in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
      if (in.ConsumeIntegral<std::uint8_t>() == 0) n = pick_count(in, 1024);
      bool ok = true;
      fill(input, in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegralInRange(0, 8) / 4.0);
      mutate(in, input, &ok);
      const bool null_input = in.ConsumeIntegral<std::uint8_t>() < 20;
      // The gain scales this call's output only; the input enters the history.
      bool gain_ok = true;
      const double gain = in.ConsumeBool() ? 1.0 : pick_double(in, &gain_ok);
      const bool null_output = in.ConsumeIntegral<std::uint8_t>() == 3;
      // Input must hold n frames; larger requests fail before reading it.
      std::vector<double> big;
      const double* src = null_input ? nullptr : input.data();
      // The input buffer ends at 512 frames, so requests of 513 to 1024 get zeros of their own
      // size, 16384 doubles at 1024. They must still be refused, as the check after the call
      // demands.
      if (!null_input && n > 512 && n <= 1024) {
        big.assign(std::size_t{n} * 16, 0.0);
        src = big.data();
      }
      if (n > 1024 && !null_input) src = input.data();  // never read: the call must fail
      // Feeding the same block up to six times runs the state kept between calls, not just a first
      // block.
      const int repeat = in.ConsumeIntegralInRange(1, 6);
      for (int i = 0; i < repeat; ++i) {
        fill_sentinel(out_a);
        std::int32_t rc;
        {
          NoAllocation none;
          rc = vell_sofa_binaural_process(a, src, n, null_output ? nullptr : out_a.data(), gain);
        }
        if (rc < 0) {
          FUZZ_CHECK(rc == -1 && has_text(vell_sofa_binaural_last_error(a)));
          FUZZ_CHECK(untouched(out_a));
          break;
        }
        FUZZ_CHECK(n % 64 == 0 && n <= 512 && !null_output);
        check_written(rc, n, out_a);
        fill_sentinel(out_b);
        FUZZ_CHECK(vell_sofa_binaural_process(b, src, n, out_b.data(), gain) == rc);
        // Compares the whole buffers, sentinels included, so a write by B beyond its frames is
        // caught without a check_written of its own.
        FUZZ_CHECK(same(out_a.data(), out_b.data(), out_a.size()));
        // Updated only after an accepted call, since refused input is taken not to enter the
        // history. With a null input the mutated samples were not passed at all.
        history_ordinary = history_ordinary && (ok || null_input);
        if (kernels_ordinary && field_ordinary && room_ordinary && sources_ordinary &&
            history_ordinary && gain_ok)
          FUZZ_CHECK(all_finite(out_a.data(), 2 * static_cast<std::size_t>(rc)));
      }
    } else if (op == 13) {  // finish
      std::uint32_t n = 64 * in.ConsumeIntegralInRange<std::uint32_t>(1, 8);
      if (in.ConsumeIntegral<std::uint8_t>() == 0) n = pick_count(in, 1024);
      std::uint32_t capacity = n + in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
      if (in.ConsumeIntegral<std::uint8_t>() == 0) capacity = in.ConsumeIntegralInRange<std::uint32_t>(0, 1024);
      // The outputs hold 1024 frames. With n = 1000 and 40 extra, a capacity of 1040 would promise
      // room that does not exist.
      capacity = std::min<std::uint32_t>(capacity, 1024);
      fill_sentinel(out_a);
      std::int32_t rc;
      {
        NoAllocation none;
        rc = vell_sofa_binaural_finish(a, n, out_a.data(), capacity);
      }
      if (rc < 0) {
        FUZZ_CHECK(rc == -1 && has_text(vell_sofa_binaural_last_error(a)));
        FUZZ_CHECK(untouched(out_a));
        continue;
      }
      FUZZ_CHECK(n % 64 == 0 && n <= 512 && capacity >= n);
      check_written(rc, n, out_a);
      fill_sentinel(out_b);
      FUZZ_CHECK(vell_sofa_binaural_finish(b, n, out_b.data(), capacity) == rc);
      FUZZ_CHECK(same(out_a.data(), out_b.data(), out_a.size()));
      if (kernels_ordinary && field_ordinary && room_ordinary && sources_ordinary && history_ordinary)
        FUZZ_CHECK(all_finite(out_a.data(), 2 * static_cast<std::size_t>(rc)));
    } else if (op == 14) {
      // The configuration flags are left alone here, because a reset keeps the installed kernels,
      // field and room.
      FUZZ_CHECK(vell_sofa_binaural_reset(a) == 0 && vell_sofa_binaural_reset(b) == 0);
      FUZZ_CHECK(std::strcmp(vell_sofa_binaural_last_error(a), "") == 0);
      restart();
    } else {
      check_null_handle();
    }
  }
  return 0;
}
