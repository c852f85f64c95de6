// One decoder frame: validation, stage order, LFE path.
#include <cmath>
#include <cstring>
#include <limits>

#include "common/lanes.h"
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

// The same, four samples at a time: both bounds compared, the scaled value
// made for every lane, and the bound taken where a comparison held (the
// two never both hold; a NaN takes neither). Doubles come as two pairs,
// the vector width every x86-64 has.
using Floats4 = FloatLanes<Lanes4>::type;
using Floats2 = FloatLanes<Lanes2>::type;
using Mask4 = int __attribute__((vector_size(16)));
using Mask2 = long long __attribute__((vector_size(16)));

struct Doubles4 {
  Lanes2 lo;
  Lanes2 hi;
};

inline Floats4 clamp_lfe4(Floats4 v, Floats4 s) {
  const Mask4 below = v < -1.0f;
  const Mask4 above = v > 1.0f;
  const Floats4 scaled = v * s;
  return below ? -s : (above ? s : scaled);
}

// The 64-bit lane masks of two pairs as one 32-bit lane mask of four.
inline Mask4 narrow(Mask2 lo, Mask2 hi) {
  Mask4 l;
  Mask4 h;
  std::memcpy(&l, &lo, sizeof l);
  std::memcpy(&h, &hi, sizeof h);
  return __builtin_shufflevector(l, h, 0, 2, 4, 6);
}

inline Floats4 clamp_lfe4(Doubles4 v, Floats4 s) {
  const Mask4 below = narrow(v.lo < -1.0, v.hi < -1.0);
  const Mask4 above = narrow(v.lo > 1.0, v.hi > 1.0);
  const Floats2 f_lo = __builtin_convertvector(v.lo, Floats2);
  const Floats2 f_hi = __builtin_convertvector(v.hi, Floats2);
  const Floats4 scaled = __builtin_shufflevector(f_lo, f_hi, 0, 1, 2, 3) * s;
  return below ? -s : (above ? s : scaled);
}

// out[i] = clamp_lfe(in[i], s) for i < n.
template <typename T, typename Wide>
void clamp_lfe_run(float* out, const T* in, int n, float s) {
  const Floats4 s4 = {s, s, s, s};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    Wide v;
    std::memcpy(&v, in + i, sizeof v);
    const Floats4 r = clamp_lfe4(v, s4);
    std::memcpy(out + i, &r, sizeof r);
  }
  for (; i < n; ++i) out[i] = clamp_lfe(in[i], s);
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

  frame.pcm = pcm;
  frame.gain_pair[0] = state.input_gain_memory;
  frame.gain_pair[1] = phase_new;
  frame.lfe = lfe;
  frame.object_mask = object_mask;
  frame.parameter_bands = parameter_bands;
  frame.n_dpoints = n_dpoints_in;
  frame.slope_idx = slope_idx_in;
  frame.dpoint_offsets = dpoint_offsets_in;
  frame.matrix = matrix_in;
  frame.clip_gain = clipgain;
  frame.out_scale = output_scale;
  frame.out = out;

  // Every first-stage item, the long ones (whole surround channels) first.
  std::int32_t channel_items[kFrontChannels * 2 + (kCoreChannels - kFrontChannels) + 1];
  int m = 0;
  for (int c = kFrontChannels; c < kCoreChannels; ++c) channel_items[m++] = 2 * c;
  for (int c = 0; c < kFrontChannels; ++c) {
    channel_items[m++] = 2 * c;
    channel_items[m++] = 2 * c + 1;
  }
  // Active objects in index order; each stays with the participant that
  // ran it last, where its state is. The LFE plane last, with the objects
  // when there are any.
  std::int32_t objects[kObjects + 1];
  int n = 0;
  for (int i = 0; i < kObjects; ++i) {
    if (object_mask & (1u << i)) objects[n++] = i;
  }
  if (n > 0) {
    objects[n++] = kLfeItem;
  } else {
    channel_items[m++] = kLfeItem;
  }
  // With several cores the channel spectra are what the stages pay for
  // most: the first stage's stores must first take each line back from
  // every core that read it in the frame before, and each participant's
  // first object fetches the three quarters it did not write. Both are
  // bound by the misses a core keeps in flight times the core-to-core
  // latency. Analysing a channel again costs about four times what
  // fetching it does, so the spectra are made once and shared.
  const WorkerPool::Stage stages[2] = {
      {run_channel_item, this, channel_items, m, item_owner[0]},
      {run_object_item, this, objects, n, item_owner[1]}};
  pool.run(stages, n > 0 ? 2 : 1, true);

  state.front_delay_pos = (state.front_delay_pos + kSlots) % kFrontDelayBlocks;
  for (int c = 0; c < kFrontChannels; ++c) state.front_delay_side[c] ^= 1;
  state.input_gain_memory = phase_new;
  return 0;
}

// The LFE plane, and the planes of objects not in the mask: silent.
void Renderer::lfe_item() {
  float* out = frame.out;
  const float* lfe = frame.lfe;
  if (lfe) {
    const float s = frame.out_scale;
    clamp_lfe_run<double, Doubles4>(out, state.lfe_delay, kLfeDelay, s);
    clamp_lfe_run<float, Floats4>(out + kLfeDelay, lfe, kFrameSamples - kLfeDelay, s);
    const float* tail = lfe + (kFrameSamples - kLfeDelay);
    int i = 0;
    for (; i + 4 <= kLfeDelay; i += 4) {
      Floats4 f;
      std::memcpy(&f, tail + i, sizeof f);
      const Lanes2 lo = __builtin_convertvector(Floats2{f[0], f[1]}, Lanes2);
      const Lanes2 hi = __builtin_convertvector(Floats2{f[2], f[3]}, Lanes2);
      std::memcpy(state.lfe_delay + i, &lo, sizeof lo);
      std::memcpy(state.lfe_delay + i + 2, &hi, sizeof hi);
    }
    for (; i < kLfeDelay; ++i) state.lfe_delay[i] = static_cast<double>(tail[i]);
  } else {
    std::memset(out, 0, sizeof(float) * kFrameSamples);
  }
  for (int o = 0; o < kObjects; ++o) {
    if (!(frame.object_mask & (1u << o))) {
      std::memset(out + static_cast<std::size_t>(o + 1) * kFrameSamples, 0,
                  sizeof(float) * kFrameSamples);
    }
  }
}

void Renderer::object_item(int object) {
  upmix_object(object);
  synthesis_object(object, frame.clip_gain, frame.out_scale, frame.out);
}

}  // namespace vell
