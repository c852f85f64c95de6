// Surround post-processing: 10-slot delay and -90 degree rotation of the
// surround channels, with a band-0 DC filter along time.
#include "common/lanes.h"
#include "core/renderer.h"
#include "core/tables.h"

namespace vell {

namespace {

// Band-0 values the filter sees in a frame: the history, then the frame's.
constexpr int kFilterWindow = kBand0History + kSlots;
static_assert(kBand0History + 1 == tables::kDcFilterTapCount);

}  // namespace

void Renderer::surround_post() {
  surround_post_channel(0);
  surround_post_channel(1);
}

void Renderer::surround_post_channel(int q) {
  Complex (*spec)[kSlots] = state.channel_spectra[kFrontChannels + q];  // the surround pair
  // The delay is a ring of slots, oldest at `pos`: slot s leaves the one
  // that entered ten slots before it, rotated, and takes its place.
  Complex (*ring)[kBands] = state.surround_delay[q];
  const int pos = state.surround_delay_pos[q];
  Complex* hist = state.band0_history[q];

  Complex m[kFilterWindow];
  for (int k = 0; k < kBand0History; ++k) m[k] = hist[k];
  for (int s = 0; s < kSlots; ++s) m[kBand0History + s] = spec[0][s];

  // Each value moves as one 16-byte vector, as it is stored, and -i * d =
  // (d.im, -d.re) is a swap and an exact sign flip (an xor).
  for (int s = 0; s < kSlots; ++s) {
    Complex* d = ring[(pos + s) % kSurroundDelaySlots];
    for (int b = 0; b < kBands; ++b) {
      Lanes2 in;
      Lanes2 dv;
      lanes_load(in, &spec[b][s].re);
      lanes_load(dv, &d[b].re);
      Lanes2 rotated;
      lanes_times_minus_i(rotated, dv);
      lanes_store(&spec[b][s].re, rotated);
      lanes_store(&d[b].re, in);
    }
  }
  state.surround_delay_pos[q] = static_cast<std::uint8_t>((pos + kSlots) % kSurroundDelaySlots);

  if (dc_filter) {
    // Each slot's sum in tap order, several slots side by side (one per
    // lane, kGroup lanes at a time): one slot alone waits on its adds.
    const Complex* h = tables::kDcFilterTaps;
    double mr[kFilterWindow];
    double mi[kFilterWindow];
    for (int k = 0; k < kFilterWindow; ++k) {
      mr[k] = m[k].re;
      mi[k] = m[k].im;
    }
    constexpr int L = kLanes<Lanes2>;
    constexpr int kGroup = 4 * L;
    static_assert(kSlots % kGroup == 0);
    for (int s0 = 0; s0 < kSlots; s0 += kGroup) {
      Lanes2 re[kGroup / L] = {};
      Lanes2 im[kGroup / L] = {};
      for (int k = 0; k < tables::kDcFilterTapCount; ++k) {
        Lanes2 hr;
        Lanes2 hi;
        lanes_splat(hr, h[k].re);
        lanes_splat(hi, h[k].im);
#pragma GCC unroll 4
        for (int g = 0; g < kGroup / L; ++g) {
          Lanes2 xr;
          Lanes2 xi;
          lanes_load(xr, mr + s0 + L * g + k);
          lanes_load(xi, mi + s0 + L * g + k);
          re[g] = re[g] + (hr * xr - hi * xi);
          im[g] = im[g] + (hr * xi + hi * xr);
        }
      }
#pragma GCC unroll 4
      for (int g = 0; g < kGroup / L; ++g) {
        const Lanes2 r2 = 2.0 * re[g];
        const Lanes2 i2 = 2.0 * im[g];
        lanes_interleave(&spec[0][s0 + L * g], r2, i2);
      }
    }
  }
  for (int k = 0; k < kBand0History; ++k) hist[k] = m[kSlots + k];
}

}  // namespace vell
