// Parametric room: allpass diffusers into a four-line feedback delay
// network, read at a late delay and at caller taps, mixed to the ears.
// Runs once per slot on hybrid bands 0..63.
#include <cstring>

#include "binaural/pair.h"
#include "binaural/renderer.h"

namespace vell::binaural {

namespace {

// One tap's contribution E[j][k] += TG[j] * sum_m P[k][m] * line[j][m] for
// all bands j and lines k; taps holds E as complex values. Each vector holds
// L/2 lines of one band.
template <typename V>
[[gnu::always_inline]] inline void add_tap(const Complex* row, const Complex* tg, const double* p,
                                           double* taps) {
  constexpr int kPerVector = kLanes<V> / 2;
  constexpr int kVectors = kLines / kPerVector;
  // pm[h][m]: P[k][m] for the lines k = kPerVector*h .. of vector h.
  V pm[kVectors][kLines];
#pragma GCC unroll 4
  for (int h = 0; h < kVectors; ++h) {
#pragma GCC unroll 4
    for (int m = 0; m < kLines; ++m) {
      lanes_splat_pairs(pm[h][m], p + kLines * kPerVector * h + m, kLines);
    }
  }
  for (int j = 0; j < kRoomBands; ++j) {
    V v[kLines];
#pragma GCC unroll 4
    for (int m = 0; m < kLines; ++m) lanes_splat_complex(v[m], row[kLines * j + m]);
    V g_re, g_im;
    lanes_splat(g_re, tg[j].re);
    lanes_splat(g_im, tg[j].im);
#pragma GCC unroll 4
    for (int h = 0; h < kVectors; ++h) {
      V mix = {};
#pragma GCC unroll 4
      for (int m = 0; m < kLines; ++m) mix += pm[h][m] * v[m];
      double* at = taps + 2 * (kLines * j + kPerVector * h);
      V mix_i, acc;
      lanes_times_i(mix_i, mix);
      lanes_load(acc, at);
      acc += g_re * mix + g_im * mix_i;
      lanes_store(at, acc);
    }
  }
}

void add_tap_baseline(const Complex* row, const Complex* tg, const double* p, double* taps) {
  add_tap<Lanes2>(row, tg, p, taps);
}

[[gnu::target("avx2")]] void add_tap_avx2(const Complex* row, const Complex* tg, const double* p,
                                          double* taps) {
  add_tap<Lanes4>(row, tg, p, taps);
}

}  // namespace

void Renderer::process_room(const Complex* mono, Complex* ear0, Complex* ear1) noexcept {
  Pair x[kRoomBands];
  const Pair scale = splat(kRoomInputScale);
  for (int j = 0; j < kRoomBands; ++j) x[j] = load(mono[j]) * scale;

  // Allpass chain, each (a + z^-d) / (1 + a z^-d) per band, in slots.
  const std::size_t allpasses = room.allpass_delays.size();
  for (std::size_t i = 0; i < allpasses; ++i) {
    const Pair a = splat(room.allpass_coefficients[i]);
    std::uint32_t& p = room_state.allpass_positions[i];
    Complex* row = room_state.allpass_lines.data() + room.allpass_offsets[i] +
                   std::uint64_t{kRoomBands} * p;
    for (int j = 0; j < kRoomBands; ++j) {
      const Pair v = load(row[j]);
      const Pair c = x[j] - a * v;
      store(row + j, c);
      x[j] = a * c + v;
    }
    p = (p + 1) % room.allpass_delays[i];
  }

  // Feedback delay network. Rows are counted modulo D; D + w - d stays
  // non-negative because every d is at most D.
  const std::uint64_t d_max = room.longest_delay;
  const std::uint64_t w = room_state.write_position;
  Complex* lines = room_state.room_lines.data();
  auto row_at = [&](std::uint64_t r) { return lines + r * (kRoomBands * kLines); };

  const Complex* delayed[kLines];
#pragma GCC unroll 4
  for (int k = 0; k < kLines; ++k) delayed[k] = row_at((d_max + w - room.room_delays[k]) % d_max);
  Pair feedback[kLines * kLines];
#pragma GCC unroll 16
  for (int n = 0; n < kLines * kLines; ++n) feedback[n] = splat(room.feedback[n]);
  Pair u[kRoomBands][kLines];
  for (int j = 0; j < kRoomBands; ++j) {
    Pair s[kLines];
#pragma GCC unroll 4
    for (int m = 0; m < kLines; ++m) s[m] = load(delayed[m][kLines * j + m]);
#pragma GCC unroll 4
    for (int k = 0; k < kLines; ++k) {
      Pair acc = x[j];
#pragma GCC unroll 4
      for (int m = 0; m < kLines; ++m) acc += feedback[kLines * k + m] * s[m];
      u[j][k] = acc;
    }
  }

  Complex late[kRoomBands][kLines];
  const Complex* late_row = row_at((d_max + w - room.late_delay % d_max) % d_max);
  std::memcpy(late, late_row, sizeof late);

  Complex* out_row = row_at(w);
  for (int j = 0; j < kRoomBands; ++j) {
#pragma GCC unroll 4
    for (int k = 0; k < kLines; ++k) {
      store(out_row + kLines * j + k, cmul(room.line_gains[j][k], u[j][k]));
    }
  }
  room_state.write_position = static_cast<std::uint32_t>((w + 1) % d_max);

  // Taps read after the write, so delay 0 sees this slot's values.
  Complex taps[kRoomBands][kLines] = {};
  const std::size_t tap_count = room.tap_delays.size();
  for (std::size_t i = 0; i < tap_count; ++i) {
    const Complex* row = row_at((d_max + w - room.tap_delays[i] % d_max) % d_max);
    const Complex* tg = room.tap_gains.data() + kRoomBands * i;
    const double* pm = room.tap_matrices.data() + kLines * kLines * i;
    if (level == KernelLevel::kAvx2) {
      add_tap_avx2(row, tg, pm, &taps[0][0].re);
    } else {
      add_tap_baseline(row, tg, pm, &taps[0][0].re);
    }
  }

  Complex* ears[kEars] = {ear0, ear1};
  for (int e = 0; e < kEars; ++e) {
    for (int j = 0; j < kRoomBands; ++j) {
      Pair acc = {};
#pragma GCC unroll 4
      for (int k = 0; k < kLines; ++k) {
        const Pair t = splat(room.late_gains[j][k]) * load(late[j][k]) + load(taps[j][k]);
        acc += cmul(room.ear_gains[e][j][k], t);
      }
      store(ears[e] + j, acc);
    }
    for (int j = kRoomBands; j < kHybridBands; ++j) ears[e][j] = {0.0, 0.0};
  }
}

}  // namespace vell::binaural
