// Parametric room: allpass diffusers into a four-line feedback delay
// network, read at a late delay and at caller taps, mixed to the ears.
// Runs once per slot on hybrid bands 0..63. Every stage works band by band,
// so one pass over vectors of bands does the whole slot, each lane running
// the plain complex sums of its band: a product g*v as
// (g.re*v.re - g.im*v.im, g.re*v.im + g.im*v.re), sums in the order below.
#include "binaural/renderer.h"
#include "common/lanes.h"

namespace vell::binaural {

namespace {

// Real and imaginary parts of one vector of bands.
template <typename V>
struct Parts {
  V re;
  V im;
};

template <typename V>
[[gnu::always_inline]] inline Parts<V> load_parts(const double* row, int j) {
  Parts<V> p;
  lanes_load(p.re, row + j);
  lanes_load(p.im, row + kRoomBands + j);
  return p;
}

template <typename V>
[[gnu::always_inline]] inline void store_parts(double* row, int j, const Parts<V>& p) {
  lanes_store(row + j, p.re);
  lanes_store(row + kRoomBands + j, p.im);
}

// g * v, g from split tables at g_re, g_im.
template <typename V>
[[gnu::always_inline]] inline Parts<V> cmul(const double* g_re, const double* g_im, int j,
                                            const Parts<V>& v) {
  V gr, gi;
  lanes_load(gr, g_re + j);
  lanes_load(gi, g_im + j);
  return {gr * v.re - gi * v.im, gr * v.im + gi * v.re};
}

constexpr std::size_t kRow = kRoomLineRow;

// `delayed` are the four lines' rows read by the network, `late` the late
// row, `out` this slot's row; taps and allpasses come as row pointers.
template <typename V>
[[gnu::always_inline]] inline void room_bands(const RoomConfig& room, const double* const* delayed,
                                              const double* late, double* out,
                                              double* const* allpass_rows,
                                              const double* const* tap_rows,
                                              const double (*mono)[kMixBands],
                                              double (*ears)[2][kRoomBands]) {
  constexpr int L = kLanes<V>;
  const std::size_t allpasses = room.allpass_delays.size();
  const std::size_t taps = room.tap_delays.size();
  const double* tap_gains = line_start(room.tap_gains);
  V scale;
  lanes_splat(scale, kRoomInputScale);
  for (int j = 0; j < kRoomBands; j += L) {
    Parts<V> x;
    lanes_load(x.re, mono[0] + j);
    lanes_load(x.im, mono[1] + j);
    x.re = x.re * scale;
    x.im = x.im * scale;

    // Allpass chain, each (a + z^-d) / (1 + a z^-d), in slots.
    for (std::size_t i = 0; i < allpasses; ++i) {
      V a;
      lanes_splat_from(a, room.allpass_coefficients.data() + i);
      double* row = allpass_rows[i];
      const Parts<V> v = load_parts<V>(row, j);
      const Parts<V> c = {x.re - a * v.re, x.im - a * v.im};
      store_parts(row, j, c);
      x = {a * c.re + v.re, a * c.im + v.im};
    }

    // Feedback network: u[k] = x + sum_m F[k][m] * line m delayed.
    Parts<V> s[kLines];
#pragma GCC unroll 4
    for (int m = 0; m < kLines; ++m) s[m] = load_parts<V>(delayed[m] + 2 * kRoomBands * m, j);
    // The late row is read before this slot's row is written: they may be
    // the same row.
    Parts<V> late_v[kLines];
#pragma GCC unroll 4
    for (int k = 0; k < kLines; ++k) late_v[k] = load_parts<V>(late + 2 * kRoomBands * k, j);
#pragma GCC unroll 4
    for (int k = 0; k < kLines; ++k) {
      Parts<V> acc = x;
#pragma GCC unroll 4
      for (int m = 0; m < kLines; ++m) {
        V f;
        lanes_splat_from(f, room.feedback + kLines * k + m);
        acc.re += f * s[m].re;
        acc.im += f * s[m].im;
      }
      store_parts(out + 2 * kRoomBands * k, j,
                  cmul(room.line_gains[0][k], room.line_gains[1][k], j, acc));
    }

    // Taps read after the write, so delay 0 sees this slot's values:
    // E[k] += TG * sum_m P[k][m] * line m, tap after tap.
    Parts<V> e[kLines] = {};
    for (std::size_t i = 0; i < taps; ++i) {
      const double* row = tap_rows[i];
      const double* p = room.tap_matrices.data() + kLines * kLines * i;
      const double* tg = tap_gains + 2 * kRoomBands * i;
      Parts<V> v[kLines];
#pragma GCC unroll 4
      for (int m = 0; m < kLines; ++m) v[m] = load_parts<V>(row + 2 * kRoomBands * m, j);
#pragma GCC unroll 4
      for (int k = 0; k < kLines; ++k) {
        Parts<V> mix = {};
#pragma GCC unroll 4
        for (int m = 0; m < kLines; ++m) {
          V pm;
          lanes_splat_from(pm, p + kLines * k + m);
          mix.re += pm * v[m].re;
          mix.im += pm * v[m].im;
        }
        const Parts<V> g = cmul(tg, tg + kRoomBands, j, mix);
        e[k].re += g.re;
        e[k].im += g.im;
      }
    }

    // Ears: sum_k EG[k] * (late gain * late[k] + E[k]).
#pragma GCC unroll 2
    for (int ear = 0; ear < kEars; ++ear) {
      Parts<V> acc = {};
#pragma GCC unroll 4
      for (int k = 0; k < kLines; ++k) {
        V lg;
        lanes_load(lg, room.late_gains[k] + j);
        const Parts<V> t = {lg * late_v[k].re + e[k].re, lg * late_v[k].im + e[k].im};
        const Parts<V> g = cmul(room.ear_gains[ear][0][k], room.ear_gains[ear][1][k], j, t);
        acc.re += g.re;
        acc.im += g.im;
      }
      lanes_store(ears[ear][0] + j, acc.re);
      lanes_store(ears[ear][1] + j, acc.im);
    }
  }
}

void room_bands_baseline(const RoomConfig& room, const double* const* delayed, const double* late,
                         double* out, double* const* allpass_rows, const double* const* tap_rows,
                         const double (*mono)[kMixBands], double (*ears)[2][kRoomBands]) {
  room_bands<Lanes2>(room, delayed, late, out, allpass_rows, tap_rows, mono, ears);
}

[[gnu::target("avx2")]] void room_bands_avx2(const RoomConfig& room, const double* const* delayed,
                                             const double* late, double* out,
                                             double* const* allpass_rows,
                                             const double* const* tap_rows,
                                             const double (*mono)[kMixBands],
                                             double (*ears)[2][kRoomBands]) {
  room_bands<Lanes4>(room, delayed, late, out, allpass_rows, tap_rows, mono, ears);
}

}  // namespace

void room_slot(const RoomConfig& room, RoomState* st, const double (*mono)[kMixBands],
               double (*ears)[2][kRoomBands], KernelLevel level) noexcept {
  const std::size_t allpasses = room.allpass_delays.size();
  for (std::size_t i = 0; i < allpasses; ++i) {
    st->allpass_rows[i] = line_start(st->allpass_lines) + room.allpass_offsets[i] +
                          std::uint64_t{2 * kRoomBands} * st->allpass_positions[i];
  }
  // Rows are counted modulo D; D + w - d stays non-negative because every
  // d is at most D.
  const std::uint64_t d_max = room.longest_delay;
  const std::uint64_t w = st->write_position;
  double* lines = line_start(st->room_lines);
  auto row_at = [&](std::uint64_t r) { return lines + r * kRow; };
  const double* delayed[kLines];
  for (int k = 0; k < kLines; ++k) delayed[k] = row_at((d_max + w - room.room_delays[k]) % d_max);
  const double* late = row_at((d_max + w - room.late_delay % d_max) % d_max);
  const std::size_t taps = room.tap_delays.size();
  for (std::size_t i = 0; i < taps; ++i) {
    st->tap_rows[i] = row_at((d_max + w - room.tap_delays[i] % d_max) % d_max);
  }
  if (level == KernelLevel::kAvx2) {
    room_bands_avx2(room, delayed, late, row_at(w), st->allpass_rows.data(), st->tap_rows.data(),
                    mono, ears);
  } else {
    room_bands_baseline(room, delayed, late, row_at(w), st->allpass_rows.data(),
                        st->tap_rows.data(), mono, ears);
  }
  for (std::size_t i = 0; i < allpasses; ++i) {
    st->allpass_positions[i] = (st->allpass_positions[i] + 1) % room.allpass_delays[i];
  }
  st->write_position = static_cast<std::uint32_t>((w + 1) % d_max);
}

void Renderer::process_room(const Complex* mono, Complex* ear0, Complex* ear1) noexcept {
  double in[2][kMixBands] = {};
  for (int j = 0; j < kRoomBands; ++j) {
    in[0][j] = mono[j].re;
    in[1][j] = mono[j].im;
  }
  double out[kEars][2][kRoomBands];
  room_slot(room, &room_state, in, out, level);
  Complex* ears[kEars] = {ear0, ear1};
  for (int e = 0; e < kEars; ++e) {
    for (int j = 0; j < kRoomBands; ++j) ears[e][j] = {out[e][0][j], out[e][1][j]};
    for (int j = kRoomBands; j < kHybridBands; ++j) ears[e][j] = {0.0, 0.0};
  }
}

}  // namespace vell::binaural
