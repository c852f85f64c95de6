// One decoder frame: validation, stage order, LFE path.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {
namespace {

// Magnitude above the largest finite value, or unordered.
template <typename T>
bool not_finite(T v) {
  return !(std::fabs(v) <= std::numeric_limits<T>::max());
}

bool supported_band_count(std::uint8_t n) { return parameter_band_map(n) != nullptr; }

// LFE samples saturate to +-scale; inside the range they are scaled in float.
inline float clamp_lfe(double v, float s) {
  if (v < -1.0) return -s;
  if (v > 1.0) return s;
  const float f = static_cast<float>(v);
  return f * s;
}

inline float clamp_lfe(float v, float s) {
  if (v < -1.0f) return -s;
  if (v > 1.0f) return s;
  return v * s;
}

}  // namespace

std::int32_t Renderer::process(const float* pcm, const float* lfe, std::uint32_t object_mask,
                               const std::uint8_t* parameter_bands,
                               const std::uint8_t* n_dpoints_in,
                               const std::uint8_t* slope_idx_in,
                               const std::uint8_t* dpoint_offsets_in, const double* matrix_in,
                               double clipgain, float phase_new, float output_scale,
                               float* out) {
  clear_error(error);
  if (!pcm || !parameter_bands || !n_dpoints_in || !slope_idx_in || !dpoint_offsets_in ||
      !matrix_in || !out) {
    set_error(error, "null pointer passed to vell_renderer_process");
    return -1;
  }
  if (object_mask & ~kObjectMaskBits) {
    set_error(error, "object_mask contains an object index above 14");
    return -1;
  }
  if (not_finite(clipgain) || not_finite(phase_new) || not_finite(output_scale)) {
    set_error(error, "clipgain, phase_new, and output_scale must be finite");
    return -1;
  }
  for (int i = 0; i < kObjects; ++i) {
    if (!(object_mask & (1u << i))) continue;
    if (!supported_band_count(parameter_bands[i])) {
      set_error(error, "unsupported parameter-band count");
      return -1;
    }
    if (n_dpoints_in[i] != 1 && n_dpoints_in[i] != 2) {
      set_error(error, "n_dpoints must be 1 or 2");
      return -1;
    }
    if (slope_idx_in[i] > 1) {
      set_error(error, "slope_idx must be 0 or 1");
      return -1;
    }
  }

  std::memset(out, 0, sizeof(float) * kOutputPlanes * kFrameSamples);

  frame.pcm = pcm;
  frame.gain_pair[0] = state.input_gain_memory;
  frame.gain_pair[1] = phase_new;

  std::int32_t items[kObjects];
  for (int c = 0; c < kCoreChannels; ++c) items[c] = c;
  stage_objects = false;
  pool.run(run_item, this, items, kCoreChannels, true);
  state.front_delay_pos = (state.front_delay_pos + kSlots) % kFrontDelayBlocks;

  state.input_gain_memory = phase_new;

  surround_post();

  if (lfe) {
    const float s = output_scale;
    for (int i = 0; i < kLfeDelay; ++i) out[i] = clamp_lfe(state.lfe_delay[i], s);
    for (int i = 0; i < kFrameSamples - kLfeDelay; ++i) out[kLfeDelay + i] = clamp_lfe(lfe[i], s);
    for (int i = 0; i < kLfeDelay; ++i) {
      state.lfe_delay[i] = static_cast<double>(lfe[kFrameSamples - kLfeDelay + i]);
    }
  }

  int n = 0;
  for (int i = 0; i < kObjects; ++i) {
    if (object_mask & (1u << i)) items[n++] = i;
  }
  if (n == 0) return 0;

  stage_objects = true;
  frame.parameter_bands = parameter_bands;
  frame.n_dpoints = n_dpoints_in;
  frame.slope_idx = slope_idx_in;
  frame.dpoint_offsets = dpoint_offsets_in;
  frame.matrix = matrix_in;
  frame.clip_gain = clipgain;
  frame.out_scale = output_scale;
  frame.out = out;
  // A single object is not worth waking the workers for.
  pool.run(run_item, this, items, n, n >= 2);
  return 0;
}

void Renderer::object_item(int object) {
  upmix_object(object);
  synthesis_object(object, frame.clip_gain, frame.out_scale, frame.out);
}

}  // namespace vell
