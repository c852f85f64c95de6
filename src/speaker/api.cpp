// Exported entry points of the speaker renderer: handle check, then the
// renderer's own operation.
#include "speaker/renderer.h"
#include "vellmix_core.h"

// Gives C callers an opaque handle on the C++ renderer. The handle is the Renderer pointer itself
// under an empty struct type, so create and the cast helpers only reinterpret it and no wrapper is
// allocated. Each call that takes a handle tests it for null before casting, then hands over to
// the renderer. A handle starts at create and must not be used after destroy.
struct vell_speaker_renderer {};

namespace {
vell::speaker::Renderer* cast(vell_speaker_renderer* h) {
  return reinterpret_cast<vell::speaker::Renderer*>(h);
}
const vell::speaker::Renderer* cast(const vell_speaker_renderer* h) {
  return reinterpret_cast<const vell::speaker::Renderer*>(h);
}
}  // namespace

extern "C" {

// The bitfield must match a layout exactly: 0x7 gives 4, while 0x3 is not listed and gives 0.
VELL_API int32_t vell_speaker_layout_channel_count(uint32_t bitfield) {
  const vell::speaker_tables::LayoutRecord* rec = vell::speaker_tables::find_layout(bitfield);
  return rec != nullptr ? rec->channel_count : 0;
}

// Null is returned both for an unlisted bitfield and for a failed allocation.
VELL_API vell_speaker_renderer* vell_speaker_renderer_create(uint32_t bitfield) {
  return reinterpret_cast<vell_speaker_renderer*>(vell::speaker::Renderer::create(bitfield));
}

VELL_API void vell_speaker_renderer_destroy(vell_speaker_renderer* h) {
  if (h == nullptr) return;
  vell::speaker::Renderer::destroy(cast(h));
}

VELL_API int32_t vell_speaker_renderer_reset(vell_speaker_renderer* h) {
  if (h == nullptr) return -1;
  return cast(h)->reset();
}

VELL_API const char* vell_speaker_renderer_last_error(const vell_speaker_renderer* h) {
  if (h == nullptr) return "speaker renderer handle is null";
  return cast(h)->error;
}

VELL_API int32_t vell_speaker_renderer_process(vell_speaker_renderer* h, const float* pcm,
                                               uint32_t sample_count, uint32_t metadata_count,
                                               const uint32_t* offsets,
                                               const uint32_t* ramp_durations,
                                               const uint16_t* coordinates,
                                               const uint8_t* regions,
                                               const uint8_t* elevation_flags,
                                               const double* gains, double* out) {
  if (h == nullptr) return -1;
  return cast(h)->process(pcm, sample_count, metadata_count, offsets, ramp_durations,
                          coordinates, regions, elevation_flags, gains, out);
}

}  // extern "C"
