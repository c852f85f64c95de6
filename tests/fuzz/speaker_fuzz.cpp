// Call sequences on the speaker renderer: arbitrary layouts, block counts
// and metadata events. Twin B sees only the calls A accepted.
#include <algorithm>

#include "fuzz_support.h"
#include "speaker/renderer.h"
#include "vellmix_core.h"

using namespace vell_fuzz;

namespace {

// The draw in LLVMFuzzerTestOneInput uses the fixed range 0 to 9, so a layout added here is not
// reached until that range grows too.
constexpr std::uint32_t kLayouts[] = {0x1, 0x7, 0xF, 0x1F, 0x40F, 0xA0F, 0x41F, 0xA1F, 0xA9F, 0xE9F};

// Arguments of one process call, reused between steps. null_arg picks one of the pointers pcm,
// offsets, ramps, coords and out (0 to 4) to pass as null; regions, elevation and gains have flags
// of their own because null is accepted for them even with events.
struct Call {
  std::uint32_t samples = 0;
  std::vector<float> pcm;
  std::uint32_t events = 0;
  std::vector<std::uint32_t> offsets, ramps;
  std::vector<std::uint16_t> coords;
  std::vector<std::uint8_t> regions, elevation;
  std::vector<double> gains;
  bool null_regions = false, null_elevation = false, null_gains = false;
  int null_arg = -1;
  bool ordinary_pcm = true, ordinary_gains = true;

  std::int32_t run(vell_speaker_renderer* h, double* out) const {
    return vell_speaker_renderer_process(
        h, null_arg == 0 ? nullptr : pcm.data(), samples, events,
        null_arg == 1 ? nullptr : offsets.data(), null_arg == 2 ? nullptr : ramps.data(),
        null_arg == 3 ? nullptr : coords.data(), null_regions ? nullptr : regions.data(),
        null_elevation ? nullptr : elevation.data(), null_gains ? nullptr : gains.data(),
        null_arg == 4 ? nullptr : out);
  }
};

void decode_call(FuzzedDataProvider& in, Call* c) {
  c->samples = 32 * in.ConsumeIntegralInRange<std::uint32_t>(0, 16);
  // Moves the count off the grid of 32, for example from 64 to 65 up to 95; such a call must be
  // refused.
  if (in.ConsumeIntegral<std::uint8_t>() == 0) c->samples += in.ConsumeIntegralInRange(1, 31);
  c->ordinary_pcm = true;
  c->ordinary_gains = true;
  c->pcm.assign(std::size_t{16} * c->samples, 0.0f);
  fill(c->pcm, in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegralInRange(0, 8) / 4.0);
  mutate(in, c->pcm, &c->ordinary_pcm);

  c->events = in.ConsumeIntegralInRange<std::uint32_t>(0, 6);
  const std::size_t n = c->events;
  c->offsets.resize(n);
  c->ramps.resize(n);
  // Each event describes 15 objects with three coordinates each, so object 2 of event 1 starts at
  // 45 + 6 = 51.
  c->coords.resize(45 * n);
  c->regions.resize(15 * n);
  c->elevation.resize(15 * n);
  c->gains.resize(15 * n);
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Nondecreasing offsets mostly; sometimes anything.
    if (in.ConsumeIntegral<std::uint8_t>() < 240) {
      // The running offset is clamped only when stored: with 64 samples, steps of 50 and 30 give
      // offsets 50 and 64. A wild offset does not move it, so the next plain one may lie before
      // the wild one.
      at += in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
      c->offsets[k] = std::min(at, c->samples);
    } else {
      c->offsets[k] = in.ConsumeIntegral<std::uint32_t>();
    }
    c->ramps[k] = pick_count(in, 600);
    // One event in 256 keeps raw values. The others get coordinates cut to 15 bits, regions 0 to 6
    // and elevation 0 or 1.
    const bool wild = in.ConsumeIntegral<std::uint8_t>() == 0;
    for (std::size_t o = 0; o < 15; ++o) {
      for (int d = 0; d < 3; ++d) {
        const std::uint16_t v = in.ConsumeIntegral<std::uint16_t>();
        c->coords[45 * k + 3 * o + d] = wild ? v : v & 0x7FFF;
      }
      const std::uint8_t r = in.ConsumeIntegral<std::uint8_t>();
      c->regions[15 * k + o] = wild ? r : r % 7;
      c->elevation[15 * k + o] = in.ConsumeIntegral<std::uint8_t>() & (wild ? 0xFF : 1);
    }
    for (std::size_t o = 0; o < 15; ++o) {
      c->gains[15 * k + o] = in.ConsumeBool() ? 1.0 : pick_double(in, &c->ordinary_gains);
    }
  }
  c->null_regions = in.ConsumeIntegral<std::uint8_t>() < 32;
  c->null_elevation = in.ConsumeIntegral<std::uint8_t>() < 32;
  c->null_gains = in.ConsumeIntegral<std::uint8_t>() < 32;
  // The gains drawn above are not passed when the pointer is null, so odd ones among them must not
  // excuse the output.
  if (c->null_gains) c->ordinary_gains = true;
  c->null_arg = in.ConsumeIntegral<std::uint8_t>() == 5 ? in.ConsumeIntegralInRange(0, 4) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_allocation_hook();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  note_engine_threads();
  FuzzedDataProvider in(data, size);
  // Layouts: a listed one mostly, any bitfield sometimes.
  std::uint32_t layout = kLayouts[in.ConsumeIntegralInRange(0, 9)];
  if (in.ConsumeIntegral<std::uint8_t>() == 0) layout = in.ConsumeIntegral<std::uint32_t>();
  const std::int32_t channels = vell_speaker_layout_channel_count(layout);
  vell_speaker_renderer* a =
      on_level<vell::speaker::Renderer>(vell_speaker_renderer_create(layout), baseline_a(data, size));
  // Creation must fail exactly for the layouts whose channel count is 0, which also keeps the
  // buffer sizes below from being computed for an invalid layout.
  FUZZ_CHECK((a == nullptr) == (channels == 0));
  FUZZ_CHECK(vell_speaker_renderer_reset(nullptr) == -1);
  FUZZ_CHECK(has_text(vell_speaker_renderer_last_error(nullptr)));
  if (a == nullptr) return 0;
  vell_speaker_renderer* b =
      on_level<vell::speaker::Renderer>(vell_speaker_renderer_create(layout), baseline_b(data, size));
  FUZZ_CHECK(b != nullptr);
  const bool has_lfe = (layout & 0x4u) != 0;

  bool gains_ordinary = true;  // every gain installed since the last reset
  Call c;
  std::vector<double> out_a, out_b;
  for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      FUZZ_CHECK(vell_speaker_renderer_reset(a) == 0);
      FUZZ_CHECK(vell_speaker_renderer_reset(b) == 0);
      FUZZ_CHECK(std::strcmp(vell_speaker_renderer_last_error(a), "") == 0);
      gains_ordinary = true;
      continue;
    }
    decode_call(in, &c);
    // Output is interleaved by channel, so its size depends on the layout, while the input has 16
    // channels for any layout.
    const std::size_t values = std::size_t{c.samples} * static_cast<std::size_t>(channels);
    // Never a null buffer, even for no frames.
    out_a.assign(std::max<std::size_t>(values, 1), 0.0);
    out_b.assign(out_a.size(), 0.0);
    fill_sentinel(out_a);
    std::int32_t rc;
    {
      // The scope ends right after the call on A, so the error text, the checks and the call on B
      // may allocate.
      NoAllocation none;
      rc = c.run(a, out_a.data());
    }
    // A refused call skips the gains_ordinary update as well, since its gains are taken not to be
    // installed.
    if (rc != 0) {
      FUZZ_CHECK(rc == -1);
      FUZZ_CHECK(has_text(vell_speaker_renderer_last_error(a)));
      FUZZ_CHECK(untouched(out_a));
      continue;
    }
    FUZZ_CHECK(std::strcmp(vell_speaker_renderer_last_error(a), "") == 0);
    // Metadata pointers may be null only when no event is read.
    FUZZ_CHECK(c.null_arg != 0 && c.null_arg != 4 && (c.null_arg == -1 || c.events == 0));
    FUZZ_CHECK(c.samples % 32 == 0);
    FUZZ_CHECK(c.run(b, out_b.data()) == 0);
    FUZZ_CHECK(same(out_a.data(), out_b.data(), values));
    // The LFE input passes through exactly.
    if (has_lfe) {
      for (std::uint32_t s = 0; s < c.samples; ++s) {
        // Input channel 0 must appear unchanged in output channel 3. Widening a float to double is
        // exact, so equality is the right test; NaN needs its own branch because it never equals
        // itself.
        const double lfe = static_cast<double>(c.pcm[16 * std::size_t{s}]);
        const double got = out_a[s * static_cast<std::size_t>(channels) + 3];
        FUZZ_CHECK(std::isnan(lfe) ? std::isnan(got) : got == lfe);
      }
    }
    // Gains last beyond the call that brought them, so one odd gain lifts the finite check until a
    // reset. A call without events installs none. Odd samples, by contrast, excuse only their own
    // call, so ordinary_pcm is not accumulated.
    gains_ordinary = gains_ordinary && (c.events == 0 || c.ordinary_gains);
    if (gains_ordinary && c.ordinary_pcm) FUZZ_CHECK(all_finite(out_a.data(), values));
  }
  // The layout is fixed at creation, so each input makes its own pair and must free both here.
  vell_speaker_renderer_destroy(a);
  vell_speaker_renderer_destroy(b);
  return 0;
}
