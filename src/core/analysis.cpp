// Channel analysis: input-gain ramp, front alignment delay, 64-band
// complex-modulated analysis filter bank (one 64-point FFT per slot). The
// input stage runs over the whole frame first; the window sums and
// transforms then take several slots at a time, one slot per vector lane.
#include <cstring>

#include "core/renderer.h"
#include "core/tables.h"

namespace vell {
namespace {

struct AnalysisArgs {
  const Fft64Tables* fft;
  const double (*twiddle)[64][4];  // sin, cos
  const double* x;  // the samples from the window of slot `first` on
  Complex* spec;    // [band][slot]
  int first;        // slots first .. first + count - 1
  int count;
};

template <typename V>
[[gnu::always_inline]] inline void analysis_transforms(const AnalysisArgs& a) {
  constexpr int L = sizeof(V) / sizeof(double);
  const double* window = tables::kAnalysisWindow.data();
  for (int s0 = a.first; s0 < a.first + a.count; s0 += L) {
    // Window sums of L slots for L positions at a time, then turned so that
    // each position holds one slot per lane, in the order SlotLanes::kLane.
    alignas(32) double ut[128 * L];  // [n][slot]
    for (int n = 0; n < 128; n += L) {
      V c[5];
#pragma GCC unroll 5
      for (int j = 0; j < 5; ++j) lanes_load(c[j], window + n + 128 * j);
      V sums[L];
#pragma GCC unroll 4
      for (int l = 0; l < L; ++l) {
        const double* w = a.x + kSlotSamples * (s0 - a.first + l) + n;  // 640, oldest first
        V acc = {};
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
          V x;
          lanes_load(x, w + 128 * j);
          acc = acc + c[j] * x;
        }
        sums[SlotLanes<V>::kLane[l]] = acc;
      }
      lanes_transpose(ut + L * n, L, sums);
    }
    // The pre-twiddle feeds the first butterflies: element i of the
    // bit-reversed order is Y[rev[i]]. The last butterflies' results go
    // straight to the spectra, scaled: F[q] for q < 32 as conj into band
    // 2q, the others into band 127 - 2q.
    const std::uint8_t* rev = a.fft->bitrev;
    const auto load = [&](int i, V& re, V& im) {
      const int k = rev[i];
      V s;
      V c;
      lanes_load(s, a.twiddle[0][k]);
      lanes_load(c, a.twiddle[1][k]);
      V lo;
      V hi;
      lanes_load(lo, ut + L * (63 - k));
      lanes_load(hi, ut + L * (127 - k));
      re = s * lo - c * hi;
      im = s * hi + c * lo;
    };
    V scale;
    lanes_splat(scale, 1.0 / 64.0);
    const auto store = [&](int q, const V& re, const V& im) {
      if (q < 32) {
        interleave_in_lane(a.spec + (2 * q) * kSlots + s0, V{re * scale}, V{-im * scale});
      } else {
        interleave_in_lane(a.spec + (127 - 2 * q) * kSlots + s0, V{re * scale}, V{im * scale});
      }
    };
    V yr[64];
    V yi[64];
    fft64_lanes(*a.fft, load, store, yr, yi);
  }
}

void analysis_baseline(const AnalysisArgs& a) { analysis_transforms<Lanes2>(a); }

[[gnu::target("avx2")]] void analysis_avx2(const AnalysisArgs& a) {
  analysis_transforms<Lanes4>(a);
}

}  // namespace

// Slot j of the frame as it enters the bank: the gained input, through the
// front delay on channels 0..2. Slots from kFrontDelayBlocks on come from
// this frame's input alone.
void Renderer::entering_slot(int channel, int j, double* dst) const {
  if (channel < kFrontChannels && j < kFrontDelayBlocks) {
    const float* block = state.front_delay[state.front_delay_side[channel]][channel] +
                         kSlotSamples * ((state.front_delay_pos + j) % kFrontDelayBlocks);
    for (int i = 0; i < kSlotSamples; ++i) dst[i] = static_cast<double>(block[i]);
    return;
  }
  const int src = channel < kFrontChannels ? j - kFrontDelayBlocks : j;
  float scaled[kSlotSamples];
  gained_slot(channel, src, scaled);
  for (int i = 0; i < kSlotSamples; ++i) dst[i] = static_cast<double>(scaled[i]);
}

// Slot j of the gained input, four samples at a time; the ramp covers the
// first kGainRampSamples samples, so every group lies wholly on one side.
void Renderer::gained_slot(int channel, int j, float* dst) const {
  const float g_prev = frame.gain_pair[0];
  const float g_new = frame.gain_pair[1];
  const bool ramp = g_prev != g_new;
  // 1 / kGainRampSamples is exact (a power of two).
  const float step = (g_new - g_prev) * (1.0f / kGainRampSamples);
  const float* pcm = frame.pcm + channel * kFrameSamples + kSlotSamples * j;
  using Floats = float __attribute__((vector_size(16)));
  const Floats flat = {g_new, g_new, g_new, g_new};
  for (int i = 0; i < kSlotSamples; i += 4) {
    const int n = kSlotSamples * j + i;
    Floats g = flat;
    if (ramp && n < kGainRampSamples) {
      for (int k = 0; k < 4; ++k) g[k] = static_cast<float>(n + k) * step + g_prev;
    }
    Floats v;
    std::memcpy(&v, pcm + i, sizeof v);
    v = g * v;
    std::memcpy(dst + i, &v, sizeof v);
  }
}

// Half `part` of a channel's slots. The halves may run at once: each builds
// its own windows from the state the frame started with; the first half
// alone reads and then replaces the history, the second alone writes the
// front delay, into the side the next frame reads.
void Renderer::analysis_half(int channel, int part) {
  constexpr int kHalfSlots = kSlots / 2;
  static_assert(kHalfSlots * kSlotSamples >= kHistory, "the second half reads no history");
  const int first = part * kHalfSlots;
  // Samples from the window of slot `first` on: history index 64 * first
  // onwards, then the entering slots.
  alignas(32) double x[kHistory + kHalfSlots * kSlotSamples];
  const int from = kSlotSamples * first;  // history-and-frame index of x[0]
  if (from < kHistory) {
    std::memcpy(x, state.analysis_history[channel] + from, sizeof(double) * (kHistory - from));
  }
  const int j0 = from < kHistory ? 0 : (from - kHistory) / kSlotSamples;
  for (int j = j0; j < first + kHalfSlots; ++j) {
    entering_slot(channel, j, x + kHistory + kSlotSamples * j - from);
  }

  const AnalysisArgs args{&fft, analysis_twiddle, x, &state.channel_spectra[channel][0][0], first,
                          kHalfSlots};
  if (level == KernelLevel::kAvx2) {
    analysis_avx2(args);
  } else {
    analysis_baseline(args);
  }

  if (part == 0) {
    // The next frame's history: the last kHistory entering samples, all
    // past the front delay's reach into the previous frame.
    constexpr int kFirstKept = (kFrameSamples - kHistory) / kSlotSamples;
    static_assert(kFirstKept >= kFrontDelayBlocks);
    for (int j = kFirstKept; j < kSlots; ++j) {
      entering_slot(channel, j, state.analysis_history[channel] + kSlotSamples * (j - kFirstKept));
    }
  } else if (channel < kFrontChannels) {
    // Slot s goes into block (pos + s) % 10; the last ten slots stay.
    float* next = state.front_delay[state.front_delay_side[channel] ^ 1][channel];
    for (int s = kSlots - kFrontDelayBlocks; s < kSlots; ++s) {
      gained_slot(channel, s,
                  next + kSlotSamples * ((state.front_delay_pos + s) % kFrontDelayBlocks));
    }
  }
}

void Renderer::analysis_channel(int channel) {
  analysis_half(channel, 0);
  analysis_half(channel, 1);
  if (channel < kFrontChannels) state.front_delay_side[channel] ^= 1;
}

}  // namespace vell
