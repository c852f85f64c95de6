// Channel analysis: input-gain ramp, front alignment delay, 64-band
// complex-modulated analysis filter bank (one 64-point FFT per slot). The
// input stage runs over the whole frame first; the window sums and
// transforms then take several slots at a time, one slot per vector lane.
#include <cstring>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {
namespace {

struct AnalysisArgs {
  const Fft64Tables* fft;
  const double* modulation;
  const double* x;  // history followed by the frame
  Complex* spec;    // [band][slot]
};

template <typename V>
[[gnu::always_inline]] inline void analysis_transforms(const AnalysisArgs& a) {
  constexpr int L = sizeof(V) / sizeof(double);
  const double* window = tables::kAnalysisWindow.data();
  const double* sn = a.modulation;
  const double* cs = a.modulation + 64;
  for (int s0 = 0; s0 < kSlots; s0 += L) {
    // Window sums of L slots for L positions at a time, then turned so that
    // each position holds one slot per lane.
    alignas(32) double ut[128 * L];  // [n][slot]
    for (int n = 0; n < 128; n += L) {
      V c[5];
#pragma GCC unroll 5
      for (int j = 0; j < 5; ++j) lanes_load(c[j], window + n + 128 * j);
      V sums[L];
#pragma GCC unroll 4
      for (int l = 0; l < L; ++l) {
        const double* w = a.x + kSlotSamples * (s0 + l) + n;  // 640 samples, oldest first
        V acc = {};
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
          V x;
          lanes_load(x, w + 128 * j);
          acc = acc + c[j] * x;
        }
        sums[l] = acc;
      }
      lanes_transpose(ut + L * n, L, sums);
    }
    // Pre-twiddled values go straight to their bit-reversed places.
    const std::uint8_t* rev = a.fft->bitrev;
    V yr[64];
    V yi[64];
    for (int k = 0; k < 64; ++k) {
      V s;
      V c;
      lanes_splat(s, sn[k]);
      lanes_splat(c, cs[k]);
      V lo;
      V hi;
      lanes_load(lo, ut + L * (63 - k));
      lanes_load(hi, ut + L * (127 - k));
      yr[rev[k]] = s * lo - c * hi;
      yi[rev[k]] = s * hi + c * lo;
    }
    fft64_stages_lanes(*a.fft, yr, yi);
    V scale;
    lanes_splat(scale, 1.0 / 64.0);
    for (int p = 0; p < 32; ++p) {
      lanes_interleave(a.spec + (2 * p) * kSlots + s0, V{yr[p] * scale}, V{-yi[p] * scale});
      lanes_interleave(a.spec + (2 * p + 1) * kSlots + s0, V{yr[63 - p] * scale},
                       V{yi[63 - p] * scale});
    }
  }
}

void analysis_baseline(const AnalysisArgs& a) { analysis_transforms<Lanes2>(a); }

[[gnu::target("avx2")]] void analysis_avx2(const AnalysisArgs& a) {
  analysis_transforms<Lanes4>(a);
}

}  // namespace

void Renderer::analysis_channel(int channel) {
  const float g_prev = frame.gain_pair[0];
  const float g_new = frame.gain_pair[1];
  const bool ramp = g_prev != g_new;
  // 1 / kGainRampSamples is exact (a power of two).
  const float step = (g_new - g_prev) * (1.0f / kGainRampSamples);
  const float* pcm = frame.pcm + channel * kFrameSamples;

  // History followed by the frame, so every slot's 640-sample window is a
  // contiguous view.
  alignas(32) double x[kHistory + kFrameSamples];
  std::memcpy(x, state.analysis_history[channel], sizeof(double) * kHistory);

  // Input gain over the whole frame, four samples at a time; the ramp
  // covers the first kGainRampSamples samples, so every group lies wholly
  // on one side.
  using Floats = float __attribute__((vector_size(16)));
  alignas(16) float scaled[kFrameSamples];
  const Floats flat = {g_new, g_new, g_new, g_new};
  for (int n = 0; n < kFrameSamples; n += 4) {
    Floats g = flat;
    if (ramp && n < kGainRampSamples) {
      for (int i = 0; i < 4; ++i) g[i] = static_cast<float>(n + i) * step + g_prev;
    }
    Floats v;
    std::memcpy(&v, pcm + n, sizeof v);
    v = g * v;
    std::memcpy(scaled + n, &v, sizeof v);
  }

  int delay_pos = state.front_delay_pos;
  for (int s = 0; s < kSlots; ++s) {
    const float* b = scaled + kSlotSamples * s;
    double* entering = x + kHistory + kSlotSamples * s;
    if (channel < kFrontChannels) {
      float* block = state.front_delay[channel] + kSlotSamples * delay_pos;
      for (int i = 0; i < kSlotSamples; ++i) entering[i] = static_cast<double>(block[i]);
      std::memcpy(block, b, sizeof(float) * kSlotSamples);
      delay_pos = (delay_pos + 1) % kFrontDelayBlocks;
    } else {
      for (int i = 0; i < kSlotSamples; ++i) entering[i] = static_cast<double>(b[i]);
    }
  }

  const AnalysisArgs args{&fft, modulation, x, &state.channel_spectra[channel][0][0]};
  if (level == KernelLevel::kAvx2) {
    analysis_avx2(args);
  } else {
    analysis_baseline(args);
  }
  std::memcpy(state.analysis_history[channel], x + kFrameSamples, sizeof(double) * kHistory);
}

}  // namespace vell
