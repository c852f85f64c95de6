// Builder kernel set and small drivers for running signals through the real
// binaural engines.
#pragma once
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "vellmix_host/kernel_set.h"
#include "vellmix_core.h"

namespace kernels_test {

// Built once, on the first call, by the lambda that initialises the static, then shared by every
// later caller. A failed build is recorded as a test failure against whichever test called first,
// and the set is still returned.
inline const vell::host::KernelSet& builder_set() {
  static const vell::host::KernelSet ks = [] {
    vell::host::KernelSet k;
    EXPECT_TRUE(vell::host::build_kernel_set(&k));
    return k;
  }();
  return ks;
}

// Binaural renderer with the builder's kernels and a room that adds nothing.
class BinauralRun {
 public:
  BinauralRun() : h_(vell_binaural_renderer_create()) {
    const auto& ks = builder_set();
    // The && chain stops at the first step that fails, so a null handle is never configured and
    // the room is not set up after a kernel failure; callers must check ok() before rendering.
    ok_ = h_ != nullptr &&
          vell_binaural_renderer_configure_kernels(
              h_, ks.analysis_window.data(), ks.hybrid_matrix.data(), ks.entries.data(),
              ks.weights.data(), ks.entry_count, ks.synthesis_matrix.data(),
              ks.synthesis_window.data()) == 0;
    const uint32_t room_delays[4] = {1, 1, 1, 1};
    const std::vector<double> feedback(16, 0.0), line(512, 0.0), late(256, 0.0), ear(1024, 0.0);
    ok_ = ok_ && vell_binaural_renderer_configure_room(
                     h_, 64, 0, nullptr, nullptr, room_delays, feedback.data(), 0, line.data(),
                     late.data(), ear.data(), 0, nullptr, nullptr, nullptr) == 0;
  }
  ~BinauralRun() { vell_binaural_renderer_destroy(h_); }
  // The destructor destroys h_, so a copied object would destroy the same renderer twice.
  BinauralRun(const BinauralRun&) = delete;
  BinauralRun& operator=(const BinauralRun&) = delete;

  bool ok() const { return ok_; }

  // ear_weights as passed to process: [object][ear][band] complex.
  static std::vector<double> weights_for_all(const std::vector<std::complex<double>>& ear0,
                                             const std::vector<std::complex<double>>& ear1) {
    // 4928 is 16 objects * 2 ears * 77 bands * 2 values (real, imaginary). Object 1, ear 1, band 0
    // starts at 2 * (3 * 77) = 462. All objects get the same pair of ears, so render may use any
    // of them.
    std::vector<double> w(4928, 0.0);
    for (int k = 0; k < 16; ++k)
      for (int b = 0; b < 77; ++b) {
        w[2 * ((2 * k + 0) * 77 + b)] = ear0[b].real();
        w[2 * ((2 * k + 0) * 77 + b) + 1] = ear0[b].imag();
        w[2 * ((2 * k + 1) * 77 + b)] = ear1[b].real();
        w[2 * ((2 * k + 1) * 77 + b) + 1] = ear1[b].imag();
      }
    return w;
  }

  // Renders `signal` (a multiple of 512 samples) on object `object`, with
  // zero room sends; returns the two ears de-interleaved.
  bool render(int object, const std::vector<double>& signal, const std::vector<double>& weights,
              std::vector<double>* ear0, std::vector<double>* ear1) {
    const std::vector<double> sends(16, 0.0);
    std::vector<double> objects(8192), out(1024);
    ear0->assign(signal.size(), 0.0);
    ear1->assign(signal.size(), 0.0);
    // Only whole blocks are processed; a remainder shorter than 512 would leave zeros at the end
    // of both ears. The renderer's latency is still in the output, and the caller trims it.
    for (std::size_t start = 0; start + 512 <= signal.size(); start += 512) {
      std::fill(objects.begin(), objects.end(), 0.0);
      // Objects are interleaved by frame, 16 values each: frame 3 of object 2 lands at index 50.
      for (std::size_t f = 0; f < 512; ++f) objects[16 * f + object] = signal[start + f];
      if (vell_binaural_renderer_process(h_, objects.data(), weights.data(), sends.data(), 1.0,
                                         out.data()) != 0)
        return false;
      for (std::size_t f = 0; f < 512; ++f) {
        (*ear0)[start + f] = out[2 * f];
        (*ear1)[start + f] = out[2 * f + 1];
      }
    }
    return true;
  }

 private:
  vell_binaural_renderer* h_;
  bool ok_ = false;
};

}  // namespace kernels_test
