// Parametric room: allpass diffusers into a four-line feedback delay
// network, read at a late delay and at caller taps, mixed to the ears.
// Runs once per slot on hybrid bands 0..63.
#include <algorithm>
#include <cstring>
#include <utility>

#include "binaural/pair.h"
#include "binaural/renderer.h"
#include "common/sizes.h"

namespace vell::binaural {

namespace {

// 64-bit element counts of the delay-dependent arrays; false when any is
// impossible, which is reported as out of memory.
struct RoomSizes {
  std::uint64_t allpass_line = 0;
  std::uint64_t room_line = 0;
  std::uint64_t tap_gain = 0;
  std::uint64_t tap_matrix = 0;
};

bool room_sizes(std::uint32_t allpass_count, const std::uint32_t* allpass_delays,
                std::uint32_t longest, std::uint32_t tap_count, RoomSizes* out) {
  std::uint64_t delay_sum = 0;
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    delay_sum += allpass_delays[i];
    if (delay_sum > kMaxElements) return false;  // also keeps the sum from wrapping
  }
  return checked_mul(delay_sum, kRoomBands, &out->allpass_line) &&
         checked_mul(longest, std::uint64_t{kRoomBands} * kLines, &out->room_line) &&
         checked_mul(tap_count, kRoomBands, &out->tap_gain) &&
         checked_mul(tap_count, std::uint64_t{kLines} * kLines, &out->tap_matrix);
}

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

std::int32_t Renderer::configure_room(
    std::uint32_t band_count, std::uint32_t allpass_count, const std::uint32_t* allpass_delays,
    const double* allpass_coefficients, const std::uint32_t* room_delays,
    const double* feedback_matrix, std::uint32_t late_delay, const double* line_gains,
    const double* late_gains, const double* ear_gains, std::uint32_t tap_count,
    const std::uint32_t* tap_delays, const double* tap_gains,
    const double* tap_matrices) noexcept {
  if (band_count != kRoomBands || room_delays == nullptr || feedback_matrix == nullptr ||
      line_gains == nullptr || late_gains == nullptr || ear_gains == nullptr ||
      (allpass_count > 0 && (allpass_delays == nullptr || allpass_coefficients == nullptr)) ||
      (tap_count > 0 &&
       (tap_delays == nullptr || tap_gains == nullptr || tap_matrices == nullptr))) {
    set_error(error, "invalid binaural room configuration");
    return -1;
  }
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    if (allpass_delays[i] == 0) {
      set_error(error, "binaural allpass delay must be positive");
      return -1;
    }
  }
  const std::uint32_t longest = *std::max_element(room_delays, room_delays + kLines);
  if (longest == 0) {
    set_error(error, "binaural room delay must be positive");
    return -1;
  }

  RoomSizes sizes;
  if (!room_sizes(allpass_count, allpass_delays, longest, tap_count, &sizes)) {
    set_error(error, "binaural renderer out of memory");
    return -1;
  }

  // Build the whole room aside; it replaces the old one only when complete.
  RoomConfig cfg;
  RoomState st;
  try {
    // The arrays may be null when their count is 0.
    if (allpass_count > 0) {
      cfg.allpass_delays.assign(allpass_delays, allpass_delays + allpass_count);
      cfg.allpass_coefficients.assign(allpass_coefficients,
                                      allpass_coefficients + allpass_count);
      cfg.allpass_offsets.resize(allpass_count);
    }
    if (tap_count > 0) {
      cfg.tap_delays.assign(tap_delays, tap_delays + tap_count);
      cfg.tap_gains.resize(sizes.tap_gain);
      cfg.tap_matrices.assign(tap_matrices, tap_matrices + sizes.tap_matrix);
    }
    st.allpass_lines.resize(sizes.allpass_line);
    st.allpass_positions.resize(allpass_count);
    st.room_lines.resize(sizes.room_line);
  } catch (...) {
    set_error(error, "binaural renderer out of memory");
    return -1;
  }

  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < allpass_count; ++i) {
    cfg.allpass_offsets[i] = offset;
    offset += std::uint64_t{kRoomBands} * allpass_delays[i];
  }
  std::memcpy(cfg.room_delays, room_delays, sizeof cfg.room_delays);
  cfg.longest_delay = longest;
  std::memcpy(cfg.feedback, feedback_matrix, sizeof cfg.feedback);
  cfg.late_delay = late_delay;
  std::memcpy(cfg.line_gains, line_gains, sizeof cfg.line_gains);
  std::memcpy(cfg.late_gains, late_gains, sizeof cfg.late_gains);
  std::memcpy(cfg.ear_gains, ear_gains, sizeof cfg.ear_gains);
  if (tap_count > 0) {
    std::memcpy(cfg.tap_gains.data(), tap_gains, sizes.tap_gain * sizeof(Complex));
  }

  room = std::move(cfg);
  room_state = std::move(st);
  room_configured = true;
  clear_history();
  clear_error(error);
  return 0;
}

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
