// Object-decoder handle: life cycle and exported entry points.
#include <cmath>
#include <cstring>
#include <new>

#include "core/renderer.h"
#include "vellmix_core.h"

namespace vell {

Renderer* Renderer::create() {
  void* mem = ::operator new(sizeof(Renderer), std::align_val_t{64}, std::nothrow);
  if (!mem) return nullptr;
  // Construction cannot throw: every member is trivially or noexcept built.
  Renderer* r = new (mem) Renderer();
  fft64_init(&r->fft);
  r->level = kernel_level();
  r->modulation[0] = 0.0;
  r->modulation[64] = 0.5;
  for (int i = 1; i < 64; ++i) {
    double s = 0.0;
    double c = 0.0;
    ::sincos((static_cast<double>(i) * M_PI) * (1.0 / 128.0), &s, &c);
    r->modulation[i] = 0.5 * s;
    r->modulation[64 + i] = 0.5 * c;
  }
  r->reset();
  return r;
}

void Renderer::destroy(Renderer* r) {
  r->stop_workers();
  r->~Renderer();
  ::operator delete(r, std::align_val_t{64});
}

void Renderer::reset() {
  std::memset(analysis_history, 0, sizeof analysis_history);
  std::memset(front_delay, 0, sizeof front_delay);
  std::memset(surround_delay, 0, sizeof surround_delay);
  std::memset(band0_history, 0, sizeof band0_history);
  std::memset(lfe_delay, 0, sizeof lfe_delay);
  std::memset(previous_gains, 0, sizeof previous_gains);
  std::memset(synthesis_acc, 0, sizeof synthesis_acc);
  std::memset(channel_spectra, 0, sizeof channel_spectra);
  std::memset(object_spectra, 0, sizeof object_spectra);
  front_delay_pos = 0;
  clear_error(error);
  input_gain_memory = 0.0625f;
}

}  // namespace vell

struct vell_renderer {};

namespace {
vell::Renderer* cast(vell_renderer* h) { return reinterpret_cast<vell::Renderer*>(h); }
const vell::Renderer* cast(const vell_renderer* h) {
  return reinterpret_cast<const vell::Renderer*>(h);
}
}  // namespace

extern "C" {

VELL_API vell_renderer* vell_renderer_create(void) {
  return reinterpret_cast<vell_renderer*>(vell::Renderer::create());
}

VELL_API void vell_renderer_destroy(vell_renderer* h) {
  if (!h) return;
  vell::Renderer::destroy(cast(h));
}

VELL_API int32_t vell_renderer_reset(vell_renderer* h) {
  if (!h) return -1;
  cast(h)->reset();
  return 0;
}

VELL_API int32_t vell_renderer_set_dc_filter(vell_renderer* h, int32_t enable) {
  if (!h) return -1;
  cast(h)->dc_filter = enable != 0;
  return 0;
}

VELL_API int32_t vell_renderer_set_threads(vell_renderer* h, uint32_t threads) {
  if (!h) return -1;
  return cast(h)->set_threads(threads);
}

VELL_API int32_t vell_renderer_thread_count(const vell_renderer* h) {
  if (!h) return 0;
  return cast(h)->thread_count();
}

VELL_API const char* vell_renderer_last_error(const vell_renderer* h) {
  if (!h) return "null renderer handle";
  return cast(h)->error;
}

VELL_API int32_t vell_renderer_process(vell_renderer* h, const float* pcm, const float* lfe,
                                       uint32_t object_mask, const uint8_t* parameter_bands,
                                       const uint8_t* n_dpoints, const uint8_t* slope_idx,
                                       const uint8_t* dpoint_offsets, const double* matrix,
                                       double clipgain, float phase_new, float output_scale,
                                       float* out) {
  if (!h) return -1;
  return cast(h)->process(pcm, lfe, object_mask, parameter_bands, n_dpoints, slope_idx,
                          dpoint_offsets, matrix, clipgain, phase_new, output_scale, out);
}

}  // extern "C"
