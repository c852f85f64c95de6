// Channel analysis: input-gain ramp, front alignment delay, 64-band
// complex-modulated analysis filter bank (one 64-point FFT per slot).
#include <cstring>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

void Renderer::analysis_channel(int channel) {
  const float g_prev = gain_pair[0];
  const float g_new = gain_pair[1];
  const bool ramp = g_prev != g_new;
  const float step = (g_new - g_prev) * 0.00390625f;
  const float* pcm = pcm_ptr + channel * kFrameSamples;
  const auto& window = tables::kAnalysisWindow;
  const double* sn = modulation;
  const double* cs = modulation + 64;

  // History followed by the frame, so every slot's 640-sample window is a
  // contiguous view.
  double x[kHistory + kFrameSamples];
  std::memcpy(x, analysis_history[channel], sizeof(double) * kHistory);

  int delay_pos = front_delay_pos;
  for (int s = 0; s < kSlots; ++s) {
    float b[kSlotSamples];
    for (int i = 0; i < kSlotSamples; ++i) {
      const int n = kSlotSamples * s + i;
      const float g = (ramp && n <= 255) ? static_cast<float>(n) * step + g_prev : g_new;
      b[i] = g * pcm[n];
    }
    double* entering = x + kHistory + kSlotSamples * s;
    if (channel < 3) {
      float* block = front_delay[channel] + kSlotSamples * delay_pos;
      for (int i = 0; i < kSlotSamples; ++i) entering[i] = static_cast<double>(block[i]);
      std::memcpy(block, b, sizeof b);
      delay_pos = (delay_pos + 1) % kFrontDelayBlocks;
    } else {
      for (int i = 0; i < kSlotSamples; ++i) entering[i] = static_cast<double>(b[i]);
    }

    const double* w = x + kSlotSamples * s;  // 640 samples, oldest first
    double u[128];
    for (int n = 0; n < 128; ++n) {
      double acc = 0.0;
      for (int j = 0; j < 5; ++j) acc += window[static_cast<std::size_t>(n + 128 * j)] * w[n + 128 * j];
      u[n] = acc;
    }

    Complex y[64];
    for (int k = 0; k < 64; ++k) {
      const double a = sn[k];
      const double bb = cs[k];
      const double c = u[63 - k];
      const double d = u[127 - k];
      y[k] = {a * c - bb * d, a * d + bb * c};
    }
    fft64_forward(fft, y);
    Complex* spec = &channel_spectra[channel][0][0];
    constexpr double kScale = 1.0 / 64.0;
    for (int p = 0; p < 32; ++p) {
      spec[(2 * p) * kSlots + s] = {y[p].re * kScale, -y[p].im * kScale};
      spec[(2 * p + 1) * kSlots + s] = {y[63 - p].re * kScale, y[63 - p].im * kScale};
    }
  }
  std::memcpy(analysis_history[channel], x + kFrameSamples, sizeof(double) * kHistory);
}

}  // namespace vell
