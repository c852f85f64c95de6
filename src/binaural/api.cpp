// Exported entry points of the binaural renderer: handle check, then the
// renderer's own operation.
#include "binaural/renderer.h"
#include "vellmix_core.h"

// Gives C callers an opaque handle to the C++ renderer and forwards each call to it. The struct
// stays empty because a handle is really a Renderer pointer under another type, so it must come
// from the create call here and is dead after destroy.
struct vell_binaural_renderer {};

namespace {
vell::binaural::Renderer* cast(vell_binaural_renderer* h) {
  return reinterpret_cast<vell::binaural::Renderer*>(h);
}
const vell::binaural::Renderer* cast(const vell_binaural_renderer* h) {
  return reinterpret_cast<const vell::binaural::Renderer*>(h);
}
}  // namespace

extern "C" {

// Returns null when the allocation fails; the error text for a null handle is then all a caller
// can read.
VELL_API vell_binaural_renderer* vell_binaural_renderer_create(void) {
  return reinterpret_cast<vell_binaural_renderer*>(vell::binaural::Renderer::create());
}

VELL_API void vell_binaural_renderer_destroy(vell_binaural_renderer* h) {
  if (h == nullptr) return;
  vell::binaural::Renderer::destroy(cast(h));
}

// Clears signal history and the stored error but keeps the installed kernels and room.
VELL_API int32_t vell_binaural_renderer_reset(vell_binaural_renderer* h) {
  if (h == nullptr) return -1;
  return cast(h)->reset();
}

VELL_API const char* vell_binaural_renderer_last_error(const vell_binaural_renderer* h) {
  if (h == nullptr) return "null binaural renderer handle";
  return cast(h)->error;
}

// Success also clears the signal history, so a kernel change cuts off any room tail still
// sounding.
VELL_API int32_t vell_binaural_renderer_configure_kernels(
    vell_binaural_renderer* h, const double* analysis_window, const double* hybrid_matrix,
    const int16_t* entries, const double* weights, uint32_t entry_count,
    const double* synthesis_matrix, const double* synthesis_window) {
  if (h == nullptr) return -1;
  return cast(h)->configure_kernels(analysis_window, hybrid_matrix, entries, weights,
                                    entry_count, synthesis_matrix, synthesis_window);
}

// The new room is built aside and swapped in last, so a rejected call leaves the old one in place.
// Allpass and tap arrays may be null when their count is 0. Complex tables hold (re, im) pairs:
// with 64 bands, tap 1 starts at tap_gains[128].
VELL_API int32_t vell_binaural_renderer_configure_room(
    vell_binaural_renderer* h, uint32_t band_count, uint32_t allpass_count,
    const uint32_t* allpass_delays, const double* allpass_coefficients,
    const uint32_t* room_delays, const double* feedback_matrix, uint32_t late_delay,
    const double* line_gains, const double* late_gains, const double* ear_gains,
    uint32_t tap_count, const uint32_t* tap_delays, const double* tap_gains,
    const double* tap_matrices) {
  if (h == nullptr) return -1;
  return cast(h)->configure_room(band_count, allpass_count, allpass_delays,
                                 allpass_coefficients, room_delays, feedback_matrix, late_delay,
                                 line_gains, late_gains, ear_gains, tap_count, tap_delays,
                                 tap_gains, tap_matrices);
}

// Only the handle is checked here; the other arguments pass through unchanged.
VELL_API int32_t vell_binaural_renderer_process(vell_binaural_renderer* h, const double* objects,
                                                const double* ear_weights,
                                                const double* room_sends, double output_gain,
                                                double* output) {
  if (h == nullptr) return -1;
  return cast(h)->process(objects, ear_weights, room_sends, output_gain, output);
}

}  // extern "C"
