// Exported entry points of the object decoder: handle check, then one call
// into the renderer.
#include "core/renderer.h"
#include "vellmix_core.h"

// A handle is really the address of a Renderer; this empty type only gives C callers a distinct
// pointer, so nothing may be read through it as a vell_renderer.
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
  // Any nonzero value, negative ones included, turns the filter on. A reset keeps the setting,
  // since it touches only state and error.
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
  // For a real handle the text lives inside it: the next process call clears it and destroy frees
  // it, so a caller must copy what it wants to keep.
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
  // Only lfe may be null, which silences plane 0. out takes 16 planes of 1536 floats, 24576 in
  // all, with object o in plane o + 1.
  return cast(h)->process(pcm, lfe, object_mask, parameter_bands, n_dpoints, slope_idx,
                          dpoint_offsets, matrix, clipgain, phase_new, output_scale, out);
}

}  // extern "C"
