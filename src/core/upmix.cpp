// Object upmix: per-band real gains, interpolated over the frame, applied to
// the five core channels' filter-bank values. One band at a time, all five
// channels summed in order (starting from zero) while the values are in
// registers; re and im share their slot's gain.
#include <cstring>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {
namespace {

constexpr int kPairs = 2 * kSlots;  // re and im of every slot

// Interpolation weights t and 1 - t, each repeated for re and im.
struct Ramp {
  double t[kPairs];
  double u[kPairs];
};

constexpr Ramp make_ramp(bool two_points) {
  Ramp r{};
  for (int k = 0; k < kSlots; ++k) {
    double t = 0.0;
    if (!two_points) {
      t = static_cast<double>(k + 1) / 24.0;
    } else if (k < 12) {
      t = static_cast<double>(k + 1) / 12.0;
    } else {
      t = static_cast<double>(k - 11) / 12.0;
    }
    r.t[2 * k] = r.t[2 * k + 1] = t;
    r.u[2 * k] = r.u[2 * k + 1] = 1.0 - t;
  }
  return r;
}

constexpr Ramp kRamp24 = make_ramp(false);
constexpr Ramp kRamp12 = make_ramp(true);

struct UpmixArgs {
  const std::uint8_t* map;
  int dpoints;
  bool steep;
  unsigned o0;
  unsigned o1;
  const double* m_obj;
  double (*previous)[kBands];
  const Complex (*channels)[kBands][kSlots];
  Complex (*dst)[kSlots];
};

template <typename V>
[[gnu::always_inline]] inline void upmix_frame(const UpmixArgs& a) {
  constexpr int L = sizeof(V) / sizeof(double);
  constexpr int kHalf = kPairs / 2;
  static_assert(kHalf % L == 0, "the ramp halves split on whole vectors");
  const Ramp& ramp = a.dpoints == 2 ? kRamp12 : kRamp24;
  constexpr int kVectors = kPairs / L;
  for (int b = 0; b < kBands; ++b) {
    const int pb = a.map[b];
    // The band's sum over the channels, in channel order, from zero.
    V acc[kVectors] = {};
    for (int c = 0; c < kCoreChannels; ++c) {
      const double m0 = a.m_obj[c * kMaxParameterBands + pb];
      const double m1 =
          a.dpoints == 2 ? a.m_obj[(kCoreChannels + c) * kMaxParameterBands + pb] : m0;
      const double p = a.previous[c][b];
      const double* x = &a.channels[c][b][0].re;
      if (!a.steep) {
        // First half from the previous gain to m0; the second half goes on
        // to m0 (one point) or from m0 to m1 (two points).
        V x0;
        V y0;
        V x1;
        V y1;
        lanes_splat(x0, m0);
        lanes_splat(y0, p);
        lanes_splat(x1, a.dpoints == 2 ? m1 : m0);
        lanes_splat(y1, a.dpoints == 2 ? m0 : p);
        V g;
#pragma GCC unroll 24
        for (int i = 0; i < kVectors; ++i) {
          V t;
          V u;
          V xv;
          lanes_load(t, ramp.t + L * i);
          lanes_load(u, ramp.u + L * i);
          lanes_load(xv, x + L * i);
          g = L * i < kHalf ? V{t * x0 + u * y0} : V{t * x1 + u * y1};
          acc[i] = acc[i] + g * xv;
        }
        a.previous[c][b] = g[L - 1];
      } else {
        // Offsets compare as unsigned: 24 and above never take effect.
        alignas(32) double gs[kPairs];
        for (int k = 0; k < kSlots; ++k) {
          const unsigned uk = static_cast<unsigned>(k);
          gs[2 * k] = gs[2 * k + 1] = (a.dpoints == 2 && uk >= a.o1) ? m1 : (uk >= a.o0 ? m0 : p);
        }
#pragma GCC unroll 24
        for (int i = 0; i < kVectors; ++i) {
          V g;
          V xv;
          lanes_load(g, gs + L * i);
          lanes_load(xv, x + L * i);
          acc[i] = acc[i] + g * xv;
        }
        a.previous[c][b] = gs[kPairs - 1];
      }
    }
    double* y = &a.dst[b][0].re;
#pragma GCC unroll 24
    for (int i = 0; i < kVectors; ++i) lanes_store(y + L * i, acc[i]);
  }
}

void upmix_baseline(const UpmixArgs& a) { upmix_frame<Lanes2>(a); }

[[gnu::target("avx2")]] void upmix_avx2(const UpmixArgs& a) { upmix_frame<Lanes4>(a); }

}  // namespace

void Renderer::upmix_object(int o) {
  const UpmixArgs args{
      parameter_band_map(frame.parameter_bands[o]),
      frame.n_dpoints[o],
      frame.slope_idx[o] == 1,
      frame.dpoint_offsets[2 * o],
      frame.dpoint_offsets[2 * o + 1],
      frame.matrix + static_cast<std::size_t>(o) * 2 * kCoreChannels * kMaxParameterBands,
      state.previous_gains[o],
      state.channel_spectra,
      state.object_spectra[o]};
  if (level == KernelLevel::kAvx2) {
    upmix_avx2(args);
  } else {
    upmix_baseline(args);
  }
}

}  // namespace vell
