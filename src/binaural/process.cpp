// One block of 512 frames: analysis and hybrid split of all objects side
// by side, ear and mono mixing, room, synthesis list, synthesis matrix and
// window per ear.
#include <cmath>

#include "binaural/renderer.h"
#include "common/lanes.h"

namespace vell::binaural {

static_assert(kObjects == kBankSignals, "the analysis bank holds every object");

namespace {

// L neighbouring bands from b0 at a time; the frame's L x L blocks of
// (band, object) are turned so that each vector holds one object's bands.
template <typename V>
[[gnu::always_inline]] inline void mix_bands(const double* frame, const MixWeights& weights,
                                             const double* sends, double (*ears)[2][kMixBands],
                                             double (*mono)[kMixBands]) {
  constexpr int L = kLanes<V>;
  for (int b0 = 0; b0 < kHybridBands; b0 += L) {
    V e0_re = {}, e0_im = {}, e1_re = {}, e1_im = {}, m_re = {}, m_im = {};
    for (int k0 = 0; k0 < kObjects; k0 += L) {
      V rows[L];
      double h_re[L][L];
      double h_im[L][L];
#pragma GCC unroll 4
      for (int i = 0; i < L; ++i) lanes_load(rows[i], frame + 2 * (b0 + i) * kObjects + k0);
      lanes_transpose(&h_re[0][0], L, rows);
#pragma GCC unroll 4
      for (int i = 0; i < L; ++i) lanes_load(rows[i], frame + (2 * (b0 + i) + 1) * kObjects + k0);
      lanes_transpose(&h_im[0][0], L, rows);
#pragma GCC unroll 4
      for (int j = 0; j < L; ++j) {
        const int k = k0 + j;
        V re, im, w0_re, w0_im, w1_re, w1_im, s;
        lanes_load(re, h_re[j]);
        lanes_load(im, h_im[j]);
        lanes_load(w0_re, weights.w[k][0][0] + b0);
        lanes_load(w0_im, weights.w[k][0][1] + b0);
        lanes_load(w1_re, weights.w[k][1][0] + b0);
        lanes_load(w1_im, weights.w[k][1][1] + b0);
        lanes_splat_from(s, sends + k);
        // i*h = (-im, re).
        const V minus_im = -im;
        e0_re += w0_re * re + w0_im * minus_im;
        e0_im += w0_re * im + w0_im * re;
        e1_re += w1_re * re + w1_im * minus_im;
        e1_im += w1_re * im + w1_im * re;
        m_re += s * re;
        m_im += s * im;
      }
    }
    lanes_store(ears[0][0] + b0, e0_re);
    lanes_store(ears[0][1] + b0, e0_im);
    lanes_store(ears[1][0] + b0, e1_re);
    lanes_store(ears[1][1] + b0, e1_im);
    lanes_store(mono[0] + b0, m_re);
    lanes_store(mono[1] + b0, m_im);
  }
}

void mix_bands_baseline(const double* frame, const MixWeights& weights, const double* sends,
                        double (*ears)[2][kMixBands], double (*mono)[kMixBands]) {
  mix_bands<Lanes2>(frame, weights, sends, ears, mono);
}

[[gnu::target("avx2")]] void mix_bands_avx2(const double* frame, const MixWeights& weights,
                                            const double* sends, double (*ears)[2][kMixBands],
                                            double (*mono)[kMixBands]) {
  mix_bands<Lanes4>(frame, weights, sends, ears, mono);
}

}  // namespace

void ear_mix(const double* frame, const MixWeights& weights, const double* sends,
             double (*ears)[2][kMixBands], double (*mono)[kMixBands],
             KernelLevel level) noexcept {
  if (level == KernelLevel::kAvx2) {
    mix_bands_avx2(frame, weights, sends, ears, mono);
  } else {
    mix_bands_baseline(frame, weights, sends, ears, mono);
  }
}

std::int32_t Renderer::process(const double* objects, const double* ear_weights,
                               const double* room_sends, double output_gain,
                               double* output) noexcept {
  if (!kernels_configured || !room_configured) {
    set_error(error, "binaural renderer is not configured");
    return -1;
  }
  if (objects == nullptr || ear_weights == nullptr || room_sends == nullptr ||
      output == nullptr || !std::isfinite(output_gain)) {
    set_error(error, "invalid binaural process arguments");
    return -1;
  }

  // The weights hold for the whole block: parts apart once, not per slot.
  for (int k = 0; k < kObjects; ++k) {
    for (int e = 0; e < kEars; ++e) {
      const double* w = ear_weights + 2 * (2 * k + e) * kHybridBands;
      for (int b = 0; b < kHybridBands; ++b) {
        mix_weights.w[k][e][0][b] = w[2 * b];
        mix_weights.w[k][e][1][b] = w[2 * b + 1];
      }
    }
  }

  Complex ear_frames[kSlotsPerBlock][kEars][kHybridBands];
  double ears[kEars][2][kMixBands];
  double mono[2][kMixBands];
  double room_out[kEars][2][kRoomBands];
  double samples[kSlotsPerBlock][kEars][kSlotSamples];

  for (int n = 0; n < kSlotsPerBlock; ++n) {
    const double* block = objects + static_cast<std::size_t>(kObjects) * kSlotSamples * n;
    band_analysis_bank_slot(tables, kernels, &analysis, block, bank_frame, level);
    ear_mix(bank_frame, mix_weights, room_sends, ears, mono, level);
    room_slot(room, &room_state, mono, room_out, level);
    // Bands 64..76 get no room; adding its zero keeps their bits as before.
    for (int e = 0; e < kEars; ++e) {
      for (int b = 0; b < kRoomBands; ++b) {
        ear_frames[n][e][b] = {ears[e][0][b] + room_out[e][0][b],
                               ears[e][1][b] + room_out[e][1][b]};
      }
      for (int b = kRoomBands; b < kHybridBands; ++b) {
        ear_frames[n][e][b] = {ears[e][0][b] + 0.0, ears[e][1][b] + 0.0};
      }
    }
  }

  // Synthesis needs nothing of later slots, so all eight slots of both ears
  // go through it together.
  band_synthesis_slots(kernels, synthesis, &ear_frames[0][0][0], kSlotsPerBlock,
                       &samples[0][0][0], level);
  for (int n = 0; n < kSlotsPerBlock; ++n) {
    for (int e = 0; e < kEars; ++e) {
      double* out = output + 2 * kSlotSamples * n + e;
      for (int i = 0; i < kSlotSamples; ++i) out[2 * i] = output_gain * samples[n][e][i];
    }
  }
  return 0;
}

}  // namespace vell::binaural
