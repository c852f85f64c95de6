// Object upmix: per-band real gains, interpolated over the frame, applied to
// the five core channels' filter-bank values. One band at a time, all five
// channels summed in order (starting from zero) while the values are in
// registers; each slot's gain is worked out once and shared by re and im.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {
namespace {

constexpr int kPairs = 2 * kSlots;  // re and im of every slot

// Interpolation weights t and 1 - t of every slot, for L-lane vectors of
// slots: in four-lane vectors the slots of a group of four sit in the
// order 0 2 1 3 (SlotLanes), so that in-lane unpacks give the re/im pairs 0 0 1 1 and
// 2 2 3 3 (see dup_pairs).
struct Ramp {
  double t[kSlots];
  double u[kSlots];
};

constexpr Ramp make_ramp(bool two_points, int lanes) {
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
    int at = k;
    if (lanes == 4) at = (k & ~3) + SlotLanes<Lanes4>::kLane[k & 3];
    r.t[at] = t;
    r.u[at] = 1.0 - t;
  }
  return r;
}

constexpr Ramp kRamp24[2] = {make_ramp(false, 2), make_ramp(false, 4)};
constexpr Ramp kRamp12[2] = {make_ramp(true, 2), make_ramp(true, 4)};

// Slot gains g (in the ramp's order) to the pair vectors of their slots.
[[gnu::always_inline]] inline void dup_pairs(const Lanes2& g, Lanes2& lo, Lanes2& hi) {
  lo = __builtin_shufflevector(g, g, 0, 2);
  hi = __builtin_shufflevector(g, g, 1, 3);
}

[[gnu::always_inline]] inline void dup_pairs(const Lanes4& g, Lanes4& lo, Lanes4& hi) {
  lo = __builtin_shufflevector(g, g, 0, 4, 2, 6);
  hi = __builtin_shufflevector(g, g, 1, 5, 3, 7);
}

template <typename V>
struct MaskOf;
template <>
struct MaskOf<Lanes2> {
  using type = long long __attribute__((vector_size(16)));
};
template <>
struct MaskOf<Lanes4> {
  using type = long long __attribute__((vector_size(32)));
};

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
  constexpr int kSlotVectors = kSlots / L;
  static_assert(kSlotVectors % 2 == 0, "the ramp halves split on whole vectors");
  constexpr int kVectors = kPairs / L;
  using M = typename MaskOf<V>::type;
  const Ramp& ramp = (a.dpoints == 2 ? kRamp12 : kRamp24)[L == 4 ? 1 : 0];
  // Steep gains: which of p, m0, m1 each pair takes, the same in every band
  // and channel. Offsets compare as unsigned: 24 and above never take effect.
  alignas(32) long long take_m0[kPairs];
  alignas(32) long long take_m1[kPairs];
  if (a.steep) {
    for (int k = 0; k < kSlots; ++k) {
      const unsigned uk = static_cast<unsigned>(k);
      take_m1[2 * k] = take_m1[2 * k + 1] = (a.dpoints == 2 && uk >= a.o1) ? -1 : 0;
      take_m0[2 * k] = take_m0[2 * k + 1] = uk >= a.o0 ? -1 : 0;
    }
  }
  // Gains of the last band worked out, as the products take them: a band
  // with the same parameter band and the same previous gains (bit for bit)
  // has the same gains, which is every band of a parameter band once the
  // gains have settled.
  alignas(32) double cache_lo[kSlotVectors][kCoreChannels][L] = {};
  alignas(32) double cache_hi[kSlotVectors][kCoreChannels][L] = {};
  double cache_from[kCoreChannels] = {};
  int cache_pb = -1;
  for (int b = 0; b < kBands; ++b) {
    const int pb = a.map[b];
    // Per channel: the gains the ramp runs between in each half (first
    // half from the previous gain p to m0, the second on to m0 with one
    // point or from m0 to m1 with two), or the steep gains.
    // The matrix values are looked up only where the gains are worked out.
    double to0[kCoreChannels];
    double from0[kCoreChannels];
    double to1[kCoreChannels];
    double from1[kCoreChannels];
    const double* x[kCoreChannels];
#pragma GCC unroll 5
    for (int c = 0; c < kCoreChannels; ++c) {
      from0[c] = a.previous[c][b];
      x[c] = &a.channels[c][b][0].re;
    }
    const auto look_up = [&] {
#pragma GCC unroll 5
      for (int c = 0; c < kCoreChannels; ++c) {
        const double m0 = a.m_obj[c * kMaxParameterBands + pb];
        const double m1 =
            a.dpoints == 2 ? a.m_obj[(kCoreChannels + c) * kMaxParameterBands + pb] : m0;
        to0[c] = m0;
        to1[c] = a.dpoints == 2 ? m1 : m0;
        from1[c] = a.dpoints == 2 ? m0 : from0[c];
      }
    };
    double* y = &a.dst[b][0].re;
    if (!a.steep) {
      // Per group of L slots: each slot's gain once per channel (or the
      // band before's, when `known`), and the sum over the channels, in
      // channel order from zero, in registers.
      const auto sums = [&](auto known) {
        constexpr bool kKnown = decltype(known)::value;
#pragma GCC unroll 12
        for (int j = 0; j < kSlotVectors; ++j) {
          const bool first = j < kSlotVectors / 2;
          V t;
          V u;
          if constexpr (!kKnown) {
            lanes_load(t, ramp.t + L * j);
            lanes_load(u, ramp.u + L * j);
          }
          V lo_sum = {};
          V hi_sum = {};
#pragma GCC unroll 5
          for (int c = 0; c < kCoreChannels; ++c) {
            V lo;
            V hi;
            if constexpr (kKnown) {
              lanes_load(lo, cache_lo[j][c]);
              lanes_load(hi, cache_hi[j][c]);
            } else {
              // Broadcast straight from memory: the gains were just stored
              // one double at a time, and a vector load of them waits for
              // those stores to drain.
              V to;
              V from;
              lanes_splat_from(to, first ? &to0[c] : &to1[c]);
              lanes_splat_from(from, first ? &from0[c] : &from1[c]);
              const V g = t * to + u * from;
              dup_pairs(g, lo, hi);
              lanes_store(cache_lo[j][c], lo);
              lanes_store(cache_hi[j][c], hi);
            }
            V xl;
            V xh;
            lanes_load(xl, x[c] + 2 * L * j);
            lanes_load(xh, x[c] + 2 * L * j + L);
            lo_sum = lo_sum + lo * xl;
            hi_sum = hi_sum + hi * xh;
          }
          lanes_store(y + 2 * L * j, lo_sum);
          lanes_store(y + 2 * L * j + L, hi_sum);
        }
      };
      // Bit patterns compared all at once, without a branch per channel.
      std::uint64_t differ = static_cast<std::uint64_t>(pb ^ cache_pb);
#pragma GCC unroll 5
      for (int c = 0; c < kCoreChannels; ++c) {
        std::uint64_t f;
        std::uint64_t k;
        std::memcpy(&f, &from0[c], sizeof f);
        std::memcpy(&k, &cache_from[c], sizeof k);
        differ |= f ^ k;
      }
      if (differ == 0) {
        sums(std::true_type{});
      } else {
        cache_pb = pb;
#pragma GCC unroll 5
        for (int c = 0; c < kCoreChannels; ++c) cache_from[c] = from0[c];
        look_up();
        sums(std::false_type{});
      }
      // The last slot's gain, the pair of the last lane.
#pragma GCC unroll 5
      for (int c = 0; c < kCoreChannels; ++c)
        a.previous[c][b] = cache_hi[kSlotVectors - 1][c][L - 1];
    } else {
      look_up();
#pragma GCC unroll 24
      for (int i = 0; i < kVectors; ++i) {
        M k0;
        M k1;
        std::memcpy(&k0, take_m0 + L * i, sizeof k0);
        std::memcpy(&k1, take_m1 + L * i, sizeof k1);
        V sum = {};
#pragma GCC unroll 5
        for (int c = 0; c < kCoreChannels; ++c) {
          V v0;
          V v1;
          V vp;
          lanes_splat(v0, to0[c]);
          lanes_splat(v1, to1[c]);
          lanes_splat(vp, from0[c]);
          const V g = k1 ? v1 : (k0 ? v0 : vp);
          V xv;
          lanes_load(xv, x[c] + L * i);
          sum = sum + g * xv;
        }
        lanes_store(y + L * i, sum);
      }
      for (int c = 0; c < kCoreChannels; ++c) {
        a.previous[c][b] =
            take_m1[kPairs - 1] ? to1[c] : (take_m0[kPairs - 1] ? to0[c] : from0[c]);
      }
    }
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
      state.objects[o].previous_gains,
      state.channel_spectra,
      state.objects[o].spectra};
  if (level == KernelLevel::kAvx2) {
    upmix_avx2(args);
  } else {
    upmix_baseline(args);
  }
}

}  // namespace vell
