// Object synthesis: 64-band complex-modulated synthesis filter bank with a
// nine-term running overlap-add, then scale and clip.
#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

void Renderer::synthesis_object(int object, double clipgain, float output_scale, float* out) {
  const double* W = tables::kQmf5Window;
  const double* sn = modulation;
  const double* cs = modulation + 64;
  const Complex (*spec)[kSlots] = object_spectra[object];
  double (*acc)[kBands] = synthesis_acc[object];
  float* plane = out + static_cast<std::size_t>(object + 1) * kFrameSamples;

  for (int s = 0; s < kSlots; ++s) {
    Complex z[64];
    for (int p = 0; p < 32; ++p) {
      const Complex e = spec[2 * p][s];
      const Complex od = spec[2 * p + 1][s];
      z[p] = {e.re, -e.im};
      z[63 - p] = od;
    }
    fft64_forward(fft, z);
    double v[128];
    for (int k = 0; k < 64; ++k) {
      const double a = 2.0 * cs[k];
      const double b = -2.0 * sn[k];
      v[k] = a * z[k].re - b * z[k].im;
      v[64 + k] = a * z[k].im + b * z[k].re;
    }
    // Running partial sums, one row per pending slot, vectorised over n.
    double r[64];
    for (int n = 0; n < 64; ++n) r[n] = 2.0 * (W[n] * v[n] + acc[0][n]);
    for (int j = 0; j < 8; ++j) {
      const double* w = W + 64 * (j + 1);
      const double* vv = v + 64 * ((j + 1) % 2);
      double* a = acc[j];
      const double* next = acc[j + 1];
      for (int n = 0; n < 64; ++n) a[n] = w[n] * vv[n] + next[n];
    }
    for (int n = 0; n < 64; ++n) acc[8][n] = W[576 + n] * v[n + 64];

    float* dst = plane + kSlotSamples * s;
    for (int n = 0; n < 64; ++n) {
      const double y = 16.0 * r[n];
      double res;
      if (y < -1.0) {
        res = -clipgain;
      } else if (y > 1.0) {
        res = clipgain;
      } else {
        res = y * clipgain;
      }
      const float f = static_cast<float>(res);
      dst[n] = f * output_scale;
    }
  }
}

}  // namespace vell
