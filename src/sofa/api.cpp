// Exported SOFA binaural renderer calls: handle check, then one call into the renderer.
#include "sofa/renderer.h"
#include "vellmix_core.h"

using vell::sofa_binaural::Renderer;

namespace {

// The handle is the Renderer's own address under another pointer type, so the cast allocates
// nothing and keeps no table. A null handle stays null through it, which is why the calls below
// test the handle before they use the result.
Renderer* cast(vell_sofa_binaural* h) { return reinterpret_cast<Renderer*>(h); }
// Overload for const handles, so that a read-only call reaches the renderer without casting const
// away.
const Renderer* cast(const vell_sofa_binaural* h) { return reinterpret_cast<const Renderer*>(h); }

}  // namespace

extern "C" {

VELL_API vell_sofa_binaural* vell_sofa_binaural_create(void) {
  // Ownership passes to the caller, who gives the handle back through the destroy call rather than
  // free or delete.
  return reinterpret_cast<vell_sofa_binaural*>(Renderer::create());
}

VELL_API void vell_sofa_binaural_destroy(vell_sofa_binaural* h) {
  // Null is a no-op, as with free. The handle arrives by value, so the caller's own copy is not
  // cleared.
  if (h != nullptr) Renderer::destroy(cast(h));
}

VELL_API int32_t vell_sofa_binaural_reset(vell_sofa_binaural* h) {
  // With a null handle there is no renderer to store an error text in, so -1 is the whole report;
  // otherwise the renderer's result is returned unchanged.
  if (h == nullptr) return -1;
  return cast(h)->reset();
}

VELL_API const char* vell_sofa_binaural_last_error(const vell_sofa_binaural* h) {
  // A string literal lives as long as the library is loaded, so this answer needs no renderer
  // behind it.
  if (h == nullptr) return "null handle";
  // No copy is made here: the text belongs to the renderer, so a caller must be done with it
  // before destroying the handle.
  return cast(h)->error;
}

VELL_API int32_t vell_sofa_binaural_configure_kernels(
    vell_sofa_binaural* h, const double* analysis_window, const double* hybrid_matrix,
    const int16_t* entries, const double* weights, uint32_t entry_count,
    const double* synthesis_matrix, const double* synthesis_window) {
  if (h == nullptr) return -1;
  // Five of these arguments are const double*, so swapping two of them would still compile; keep
  // the order in step with the declaration.
  return cast(h)->configure_kernels(analysis_window, hybrid_matrix, entries, weights,
                                     entry_count, synthesis_matrix, synthesis_window);
}

VELL_API int32_t vell_sofa_binaural_configure_field(vell_sofa_binaural* h,
                                                    const double* field_coefficients,
                                                    const double* delay_coefficients,
                                                    const double* delay_limits,
                                                    const double* band_frequencies,
                                                    double reference_distance) {
  if (h == nullptr) return -1;
  return cast(h)->configure_field(field_coefficients, delay_coefficients, delay_limits,
                                   band_frequencies, reference_distance);
}

VELL_API int32_t vell_sofa_binaural_configure_room(
    vell_sofa_binaural* h, const double* room_size, const double* listener_position,
    const double* wall_gains, const uint32_t* late_line_lengths, const double* late_line_gains,
    double speed_of_sound, double damping, double late_output_gain,
    const uint32_t* allpass_lengths, const double* allpass_coefficients,
    int32_t reflections_enabled, int32_t late_reverberation_enabled) {
  if (h == nullptr) return -1;
  return cast(h)->configure_room(room_size, listener_position, wall_gains, late_line_lengths,
                                  late_line_gains, speed_of_sound, damping, late_output_gain,
                                  allpass_lengths, allpass_coefficients, reflections_enabled,
                                  late_reverberation_enabled);
}

VELL_API int32_t vell_sofa_binaural_set_source(vell_sofa_binaural* h, uint32_t source,
                                               const double* position, uint32_t distance_scale,
                                               double gain, uint32_t active, uint32_t lfe,
                                               uint32_t smooth) {
  if (h == nullptr) return -1;
  // The flags are plain uint32_t and are not reduced to 0 or 1 here: a 2 is handed on as 2.
  return cast(h)->set_source(source, position, distance_scale, gain, active, lfe, smooth);
}

VELL_API int32_t vell_sofa_binaural_process(vell_sofa_binaural* h, const double* input,
                                            uint32_t sample_count, double* output, double gain) {
  if (h == nullptr) return -1;
  return cast(h)->process(input, sample_count, output, gain);
}

VELL_API int32_t vell_sofa_binaural_finish(vell_sofa_binaural* h, uint32_t sample_count,
                                           double* output, uint32_t capacity) {
  if (h == nullptr) return -1;
  return cast(h)->finish(sample_count, output, capacity);
}

}  // extern "C"
