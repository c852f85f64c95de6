// Call sequences on the object decoder. Handle A gets every call; twin B
// gets only the calls A accepted and stays single-threaded, so any frame
// the two render differently shows a failed call that changed state, or
// output that depends on the participant count. A runs the baseline
// kernels, B the best there are. Creating a handle under the sanitizers
// costs more than a frame, so the twins live across inputs: each input
// resets both and sets A's participants from its first byte, and a
// "recreate" step replaces A by a new handle, which must then render as
// the reset B does.
#include <array>

#include "core/renderer.h"
#include "fuzz_support.h"
#include "vellmix_core.h"

using namespace vell_fuzz;

namespace {

constexpr int kN = 1536;
constexpr int kObjects = 15;
constexpr std::size_t kMatrix = 15 * 2 * 5 * 23;

struct FrameArgs {
  std::vector<float> pcm = std::vector<float>(5 * kN);
  std::vector<float> lfe = std::vector<float>(kN);
  bool with_lfe = true;
  std::uint32_t mask = 0;
  std::array<std::uint8_t, 15> bands{}, dpoints{}, slope{};
  std::array<std::uint8_t, 30> offsets{};
  std::vector<double> matrix = std::vector<double>(kMatrix);
  double clipgain = 1.0;
  float phase_new = 0.0625f;
  float output_scale = 1.0f;
  int null_arg = -1;  // which pointer to pass as null, -1 none
  bool ordinary = true;

  std::int32_t run(vell_renderer* h, float* out) const {
    return vell_renderer_process(
        h, null_arg == 0 ? nullptr : pcm.data(), with_lfe ? lfe.data() : nullptr, mask,
        null_arg == 1 ? nullptr : bands.data(), null_arg == 2 ? nullptr : dpoints.data(),
        null_arg == 3 ? nullptr : slope.data(), null_arg == 4 ? nullptr : offsets.data(),
        null_arg == 5 ? nullptr : matrix.data(), clipgain, phase_new, output_scale,
        null_arg == 6 ? nullptr : out);
  }
};

void decode_frame(FuzzedDataProvider& in, FrameArgs* f) {
  static constexpr std::uint8_t kBands[] = {1, 3, 5, 7, 9, 12, 15, 23};
  f->mask = in.ConsumeIntegral<std::uint16_t>();
  if (in.ConsumeIntegral<std::uint8_t>() > 8) f->mask &= 0x7FFF;
  if (in.ConsumeIntegral<std::uint8_t>() == 0) f->mask |= 1u << in.ConsumeIntegralInRange(15, 31);
  for (int o = 0; o < kObjects; ++o) {
    const std::uint8_t b = in.ConsumeIntegral<std::uint8_t>();
    f->bands[o] = b < 248 ? kBands[b % 8] : b;
    const std::uint8_t d = in.ConsumeIntegral<std::uint8_t>();
    f->dpoints[o] = d < 250 ? 1 + (d & 1) : d;
    f->slope[o] = in.ConsumeIntegral<std::uint8_t>();
    if (f->slope[o] < 250) f->slope[o] &= 1;
    f->offsets[2 * o] = in.ConsumeIntegral<std::uint8_t>() % 40;
    f->offsets[2 * o + 1] = in.ConsumeIntegral<std::uint8_t>();
  }
  bool ok = true;
  fill(f->pcm, in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegralInRange(0, 8) / 4.0);
  mutate(in, f->pcm, &ok);
  f->with_lfe = in.ConsumeBool();
  fill(f->lfe, in.ConsumeIntegral<std::uint16_t>(), 1.5);
  mutate(in, f->lfe, &ok);
  fill(f->matrix, in.ConsumeIntegral<std::uint16_t>(), 1.0);
  mutate(in, f->matrix, &ok);
  f->clipgain = in.ConsumeBool() ? 1.0 : pick_double(in, &ok);
  f->phase_new = in.ConsumeBool() ? 0.0625f : pick_float(in, &ok);
  f->output_scale = in.ConsumeBool() ? 1.0f : pick_float(in, &ok);
  f->null_arg = in.ConsumeIntegral<std::uint8_t>() == 7 ? in.ConsumeIntegralInRange(0, 6) : -1;
  f->ordinary = ok;
}

void check_null_handle() {
  float out = 0.0f;
  FUZZ_CHECK(vell_renderer_reset(nullptr) == -1);
  FUZZ_CHECK(vell_renderer_set_dc_filter(nullptr, 1) == -1);
  FUZZ_CHECK(vell_renderer_set_threads(nullptr, 2) == -1);
  FUZZ_CHECK(vell_renderer_thread_count(nullptr) == 0);
  FUZZ_CHECK(has_text(vell_renderer_last_error(nullptr)));
  FUZZ_CHECK(vell_renderer_process(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, 1.0, 0.0625f, 1.0f, &out) == -1);
  vell_renderer_destroy(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_allocation_hook();
  return 0;
}

namespace {

struct Twins {
  vell_renderer* a = on_level<vell::Renderer>(vell_renderer_create(), true);
  vell_renderer* b = vell_renderer_create();
  std::uint32_t a_threads = 1;  // as last set, to start a pool only on a change
  std::vector<float> out_a = std::vector<float>(16 * kN), out_b = std::vector<float>(16 * kN);
  FrameArgs frame;
};

Twins& twins() {
  static Twins* t = new Twins();  // lives for the whole run
  return *t;
}

void set_a_threads(Twins& t, std::uint32_t n) {
  if (n == t.a_threads) return;
  FUZZ_CHECK(vell_renderer_set_threads(t.a, n) == 0);
  t.a_threads = n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  note_engine_threads();
  FuzzedDataProvider in(data, size);
  Twins& t = twins();
  FUZZ_CHECK(t.a != nullptr && t.b != nullptr);
  // Header: the state every input starts from.
  FUZZ_CHECK(vell_renderer_reset(t.a) == 0 && vell_renderer_reset(t.b) == 0);
  FUZZ_CHECK(vell_renderer_set_dc_filter(t.a, 1) == 0 && vell_renderer_set_dc_filter(t.b, 1) == 0);
  set_a_threads(t, in.ConsumeIntegralInRange<std::uint32_t>(1, 4));
  // History is ordinary while every frame since the last reset was.
  bool history_ordinary = true;
  std::vector<float>& out_a = t.out_a;
  std::vector<float>& out_b = t.out_b;
  FrameArgs& f = t.frame;

  for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0:
      case 1: {
        decode_frame(in, &f);
        fill_sentinel(out_a);
        std::int32_t rc;
        {
          NoAllocation none;
          rc = f.run(t.a, out_a.data());
        }
        if (rc != 0) {
          FUZZ_CHECK(rc == -1);
          FUZZ_CHECK(has_text(vell_renderer_last_error(t.a)));
          FUZZ_CHECK(untouched(out_a));
          break;
        }
        FUZZ_CHECK(std::strcmp(vell_renderer_last_error(t.a), "") == 0);
        FUZZ_CHECK(f.null_arg == -1);
        FUZZ_CHECK((f.mask & ~0x7FFFu) == 0);
        fill_sentinel(out_b);
        FUZZ_CHECK(f.run(t.b, out_b.data()) == 0);
        FUZZ_CHECK(same(out_a.data(), out_b.data(), out_a.size()));
        history_ordinary = history_ordinary && f.ordinary;
        if (history_ordinary) FUZZ_CHECK(all_finite(out_a.data(), out_a.size()));
        break;
      }
      case 2:
        FUZZ_CHECK(vell_renderer_reset(t.a) == 0);
        FUZZ_CHECK(vell_renderer_reset(t.b) == 0);
        history_ordinary = true;
        break;
      case 3: {
        const std::int32_t on = in.ConsumeIntegral<std::int32_t>();
        FUZZ_CHECK(vell_renderer_set_dc_filter(t.a, on) == 0);
        FUZZ_CHECK(vell_renderer_set_dc_filter(t.b, on) == 0);
        break;
      }
      case 4: {
        // Only A changes its participants: the output must not depend on them.
        std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        if (in.ConsumeIntegral<std::uint8_t>() == 0) n = in.ConsumeIntegral<std::uint32_t>();
        const std::string before = vell_renderer_last_error(t.a);
        FUZZ_CHECK(vell_renderer_set_threads(t.a, n) == 0);
        t.a_threads = n;
        FUZZ_CHECK(before == vell_renderer_last_error(t.a));
        const std::int32_t expect = n <= 1 ? 1 : n > 15 ? 15 : static_cast<std::int32_t>(n);
        FUZZ_CHECK(vell_renderer_thread_count(t.a) == expect);
        break;
      }
      case 5:
        check_null_handle();
        break;
      case 6: {
        // A new A (one participant, filter on) against B reset and filter on.
        vell_renderer_destroy(t.a);
        t.a = on_level<vell::Renderer>(vell_renderer_create(), true);
        FUZZ_CHECK(t.a != nullptr);
        t.a_threads = 1;
        FUZZ_CHECK(vell_renderer_thread_count(t.a) == 1);
        FUZZ_CHECK(std::strcmp(vell_renderer_last_error(t.a), "") == 0);
        FUZZ_CHECK(vell_renderer_reset(t.b) == 0 && vell_renderer_set_dc_filter(t.b, 1) == 0);
        history_ordinary = true;
        break;
      }
    }
  }
  return 0;
}
