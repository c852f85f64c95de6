// The shared 64-band filter bank and 77-band hybrid split of the binaural
// engines written from their defining sums: direct modulation sums instead
// of the transform, every history as a plain list. Built from any kernel
// table holder with the members analysis_window, hybrid_matrix, entries,
// weights, synthesis_matrix and synthesis_window (std::vector each).
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace vell_test {

using cd = std::complex<double>;

// X[k] = q_k * sum_m u[m] c(k, m) + sum_m u[64 + m] c(k, m) for the 128
// windowed values u, with c(k, m) = exp(-i pi (2k+1)(2m+3) / 256) and q_k
// = i for even k, -i for odd k.
inline void modulate_direct(const double* u, cd* x) {
  for (int k = 0; k < 64; ++k) {
    cd y1 = 0.0, y2 = 0.0;
    for (int m = 0; m < 64; ++m) {
      const cd c = std::polar(1.0, -M_PI * (2 * k + 1) * (2 * m + 3) / 256.0);
      y1 += u[m] * c;
      y2 += u[64 + m] * c;
    }
    const cd q(0.0, (k % 2 == 0) ? 1.0 : -1.0);
    x[k] = q * y1 + y2;
  }
}

// Analysis of one signal: the 640-tap window over the last ten blocks, the
// modulation sums, the hybrid split of bands 0..2 over 13 slots and bands
// 3..63 delayed by six slots.
class AnalysisReference {
 public:
  template <typename Kernels>
  explicit AnalysisReference(const Kernels& k)
      : window_(k.analysis_window.data()), hybrid_(k.hybrid_matrix.data()) {}

  // The 64 filter-bank values of the next block (sample i at x[i * stride]).
  std::vector<cd> filter_bank(const double* x, std::size_t stride) {
    std::vector<double> block(64);
    for (int i = 0; i < 64; ++i) block[i] = x[i * stride];
    blocks_.push_back(block);
    const std::size_t t = blocks_.size() - 1;
    double u[128] = {};
    for (int i = 0; i < 64; ++i) {
      for (int j = 0; j < 10 && static_cast<std::size_t>(j) <= t; ++j) {
        (j % 2 == 0 ? u[i] : u[64 + i]) += blocks_[t - j][i] * window_[10 * i + j];
      }
    }
    std::vector<cd> X(64);
    modulate_direct(u, X.data());
    bank_.push_back(X);
    return X;
  }

  // The 77-band frame of the next block.
  std::vector<cd> slot(const double* x, std::size_t stride) {
    filter_bank(x, stride);
    const std::size_t t = bank_.size() - 1;
    std::vector<cd> frame(77);
    for (int s = 0; s < 16; ++s) {
      cd acc = 0.0;
      for (int tap = 0; tap <= 12 && static_cast<std::size_t>(tap) <= t; ++tap) {
        for (int b = 0; b < 3; ++b) {
          const cd h = bank_[t - tap][b];
          acc += h.real() * weight(2 * b, tap, s) + h.imag() * weight(2 * b + 1, tap, s);
        }
      }
      frame[s] = acc;
    }
    for (int c = 0; c < 61; ++c) frame[16 + c] = t >= 6 ? bank_[t - 6][3 + c] : 0.0;
    return frame;
  }

 private:
  cd weight(int plane, int tap, int s) const {
    const std::size_t i = 2 * static_cast<std::size_t>((13 * plane + tap) * 16 + s);
    return cd(hybrid_[i], hybrid_[i + 1]);
  }

  const double* window_;
  const double* hybrid_;
  std::vector<std::vector<double>> blocks_;  // every block, oldest first
  std::vector<std::vector<cd>> bank_;        // every filter-bank slot
};

// Synthesis of one ear: the synthesis list folds 77 bands into 64, the
// matrix makes 256 values, the window sums them over the last ten slots.
class SynthesisReference {
 public:
  template <typename Kernels>
  explicit SynthesisReference(const Kernels& k)
      : entries_(k.entries.data()),
        weights_(k.weights.data()),
        count_(k.weights.size()),
        matrix_(k.synthesis_matrix.data()),
        window_(k.synthesis_window.data()) {}

  std::vector<double> slot(const std::vector<cd>& frame) {
    std::vector<cd> q(64);
    for (std::size_t i = 0; i < count_; ++i) {
      const std::int16_t* f = &entries_[4 * i];
      const double v = weights_[i] * (f[1] == 0 ? frame[f[0]].real() : frame[f[0]].imag());
      q[f[2]] += (f[3] == 0) ? cd(v, 0.0) : cd(0.0, v);
    }
    std::vector<double> v(256);
    for (int r = 0; r < 256; ++r) {
      for (int l = 0; l < 64; ++l) {
        const double* s = matrix_ + 2 * (64 * r + l);
        v[r] += s[0] * q[l].real() + s[1] * q[l].imag();
      }
    }
    values_.push_back(v);
    const std::size_t t = values_.size() - 1;
    std::vector<double> y(64);
    for (int k = 0; k < 64; ++k) {
      for (int l = 0; l <= 9 && static_cast<std::size_t>(l) <= t; ++l) {
        for (int m = 0; m < 4; ++m) y[k] += window_[40 * k + 4 * l + m] * values_[t - l][4 * k + m];
      }
    }
    return y;
  }

 private:
  const std::int16_t* entries_;
  const double* weights_;
  std::size_t count_;
  const double* matrix_;
  const double* window_;
  std::vector<std::vector<double>> values_;  // every slot's 256 values
};

}  // namespace vell_test
