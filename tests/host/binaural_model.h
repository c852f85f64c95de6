// Test-only model of the binaural engines' filter-bank arithmetic, written as
// direct sums: analysis window and modulation, 13-tap hybrid split, 6-slot
// band delay, per-band complex ear weights, synthesis list, synthesis matrix
// and synthesis window. One input signal, two ears, no room.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "vellmix_host/kernel_set.h"

namespace kernels_test {

using cd = std::complex<double>;

// The sample histories, hybrid delays and synthesis histories all start at zero and carry over
// between calls, so one instance must receive the consecutive slots of one signal. Start another
// signal with a new instance.
class BinauralModel {
 public:
  explicit BinauralModel(const vell::host::KernelSet& ks) : ks_(ks) {
    for (int k = 0; k < 64; ++k)
      for (int m = 0; m < 64; ++m)
        mod_[k][m] = std::polar(1.0, -std::numbers::pi * (2 * k + 1) * (2 * m + 3) / 256.0);
  }

  // Per-band weights, [ear][band].
  void set_weights(const std::vector<cd>& ear0, const std::vector<cd>& ear1) {
    w_[0] = ear0;
    w_[1] = ear1;
  }

  // Hybrid band frame of the slot just analysed.
  const cd* bands() const { return band_; }

  // One slot: 64 input samples in, 64 samples per ear out.
  void slot(const double* in, double* ear0, double* ear1) {
    // Runs once for both ears, because every call advances the shared histories by one slot.
    analyse(in);
    double* outs[2] = {ear0, ear1};
    for (int e = 0; e < 2; ++e) {
      cd q[64] = {};
      // Each entry holds source band, source part, target band and target part, where part 0 is
      // real. For example {5, 1, 3, 0} adds weight times the imaginary part of weighted band 5 to
      // the real part of q[3].
      for (uint32_t n = 0; n < ks_.entry_count; ++n) {
        const int16_t* f = &ks_.entries[4 * n];
        const cd v = w_[e][f[0]] * band_[f[0]];
        const double part = f[1] == 0 ? v.real() : v.imag();
        if (f[3] == 0)
          q[f[2]] += cd(ks_.weights[n] * part, 0.0);
        else
          q[f[2]] += cd(0.0, ks_.weights[n] * part);
      }
      // Moves the oldest block first, so nothing is overwritten before it is copied.
      for (int a = 9; a > 0; --a) std::copy_n(syn_[e][a - 1], 256, syn_[e][a]);
      for (int r = 0; r < 256; ++r) {
        double v = 0.0;
        for (int l = 0; l < 64; ++l) {
          const double* s = &ks_.synthesis_matrix[2 * (64 * r + l)];
          v += s[0] * q[l].real() + s[1] * q[l].imag();
        }
        syn_[e][0][r] = v;
      }
      for (int k = 0; k < 64; ++k) {
        double y = 0.0;
        for (int l = 0; l < 10; ++l)
          for (int m = 0; m < 4; ++m)
            y += ks_.synthesis_window[40 * k + 4 * l + m] * syn_[e][l][4 * k + m];
        outs[e][k] = y;
      }
    }
  }

  // Analysis and hybrid split only.
  void analyse(const double* in) {
    for (int j = 9; j > 0; --j) std::copy_n(hist_[j - 1], 64, hist_[j]);
    for (int i = 0; i < 64; ++i) hist_[0][i] = in[i];
    double u[128];
    for (int i = 0; i < 64; ++i) {
      double a = 0.0, b = 0.0;
      // Even-aged slots fold into the first half of u, odd-aged ones into the second.
      for (int j = 0; j < 10; j += 2) a += hist_[j][i] * ks_.analysis_window[10 * i + j];
      for (int j = 1; j < 10; j += 2) b += hist_[j][i] * ks_.analysis_window[10 * i + j];
      u[i] = a;
      u[64 + i] = b;
    }
    cd x[64];
    for (int k = 0; k < 64; ++k) {
      cd y1 = 0.0, y2 = 0.0;
      for (int m = 0; m < 64; ++m) {
        y1 += u[m] * mod_[k][m];
        y2 += u[64 + m] * mod_[k][m];
      }
      // Moving m on by 64 multiplies mod_ by -i for even k and +i for odd k. Turning y1 by the
      // inverse therefore equals a 128-point modulation, up to a common phase.
      x[k] = cd(0.0, k % 2 == 0 ? 1.0 : -1.0) * y1 + y2;
    }
    for (int t = 12; t > 0; --t)
      for (int b = 0; b < 3; ++b) hyb_[t][b] = hyb_[t - 1][b];
    for (int b = 0; b < 3; ++b) hyb_[0][b] = x[b];
    // Real and imaginary inputs have separate complex coefficients, so the split need not be
    // complex-linear.
    for (int s = 0; s < 16; ++s) {
      cd h = 0.0;
      for (int t = 0; t < 13; ++t)
        for (int b = 0; b < 3; ++b) {
          h += hyb_[t][b].real() * g(2 * b, t, s) + hyb_[t][b].imag() * g(2 * b + 1, t, s);
        }
      band_[s] = h;
    }
    // Read before shifting: a row written at [5] in slot n comes out in slot n + 6, level with the
    // middle tap of the 13. Shifting first would lose one slot.
    for (int c = 0; c < 61; ++c) band_[16 + c] = delay_[0][c];
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 61; ++c) delay_[r][c] = delay_[r + 1][c];
    for (int c = 0; c < 61; ++c) delay_[5][c] = x[3 + c];
  }

 private:
  cd g(int plane, int tap, int s) const {
    // Plane 1, tap 2, s 3 gives (13 + 2) * 16 + 3 = 243, so doubles 486 and 487.
    const std::size_t i = static_cast<std::size_t>((13 * plane + tap) * 16 + s);
    return cd(ks_.hybrid_matrix[2 * i], ks_.hybrid_matrix[2 * i + 1]);
  }

  // Held by reference, so the set must outlive the model.
  const vell::host::KernelSet& ks_;
  cd mod_[64][64];
  std::vector<cd> w_[2] = {std::vector<cd>(77, 1.0), std::vector<cd>(77, 0.0)};
  double hist_[10][64] = {};
  cd hyb_[13][3] = {};
  cd delay_[6][61] = {};
  cd band_[77] = {};
  double syn_[2][10][256] = {};
};

// Runs a whole signal (a multiple of 64 samples) through the model.
inline void run_model(BinauralModel& m, const std::vector<double>& in, std::vector<double>* ear0,
                      std::vector<double>* ear1) {
  // Clears the outputs before reading the input, so neither may be the input vector.
  ear0->assign(in.size(), 0.0);
  ear1->assign(in.size(), 0.0);
  for (std::size_t s = 0; s + 64 <= in.size(); s += 64)
    m.slot(&in[s], &(*ear0)[s], &(*ear1)[s]);
}

}  // namespace kernels_test
