// Render loop: source rings, path rendering with crossfades, synthesis, and
// delivery through the latency counter.
#include <algorithm>
#include <cstring>

#include "common/lanes.h"
#include "sofa/renderer.h"

namespace vell::sofa_binaural {

namespace {

bool valid_block_count(std::uint32_t n) { return n != 0 && n <= kMaxFrames && n % kSlotSamples == 0; }

// acc[k] += scale[k] * (g * x[k]) (or without the scale) over the bands
// for `count` slots k, the gains loaded once per band vector for all of
// them; re and im in separate rows: re = g.re * x.re - g.im * x.im,
// im = g.re * x.im + g.im * x.re, in every lane as in the plain sum.
template <typename V, bool kScaled>
[[gnu::always_inline]] inline void accumulate(EarSums* acc, int ear,
                                              const double (*g)[kHybridBands],
                                              const double* const* x, const double* scale,
                                              int count) {
  constexpr int kL = kLanes<V>;
  int b = 0;
  for (; b + kL <= kHybridBands; b += kL) {
    V gr, gi;
    lanes_load(gr, g[0] + b);
    lanes_load(gi, g[1] + b);
    for (int k = 0; k < count; ++k) {
      double (*a)[kHybridBands] = acc[k][ear];
      V vr, vi, ar, ai;
      lanes_load(vr, x[k] + b);
      lanes_load(vi, x[k] + kHybridBands + b);
      lanes_load(ar, a[0] + b);
      lanes_load(ai, a[1] + b);
      const V re = gr * vr - gi * vi;
      const V im = gr * vi + gi * vr;
      if constexpr (kScaled) {
        V s;
        lanes_splat(s, scale[k]);
        ar += s * re;
        ai += s * im;
      } else {
        ar += re;
        ai += im;
      }
      lanes_store(a[0] + b, ar);
      lanes_store(a[1] + b, ai);
    }
  }
  for (; b < kHybridBands; ++b) {
    for (int k = 0; k < count; ++k) {
      double (*a)[kHybridBands] = acc[k][ear];
      const double* xr = x[k];
      const double* xi = x[k] + kHybridBands;
      const double re = g[0][b] * xr[b] - g[1][b] * xi[b];
      const double im = g[0][b] * xi[b] + g[1][b] * xr[b];
      if constexpr (kScaled) {
        a[0][b] += scale[k] * re;
        a[1][b] += scale[k] * im;
      } else {
        a[0][b] += re;
        a[1][b] += im;
      }
    }
  }
}

// Every path of a list into both ears for `count` consecutive slots, the
// path's gains staying in cache across them; slot k scaled by scale[k] when
// kScaled. The ring holds slot k at position + k.
template <typename V, bool kScaled>
[[gnu::always_inline]] inline void render_paths(const std::vector<Path>& paths,
                                                const Renderer& r, const double* ring,
                                                std::uint32_t position, int count,
                                                EarSums* acc, const double* scale) {
  auto frame = [&](std::uint32_t at, std::int32_t delay) {
    const std::uint32_t slot = (at + r.ring_length - static_cast<std::uint32_t>(delay)) % r.ring_length;
    return ring + static_cast<std::size_t>(slot) * 2 * kHybridBands;
  };
  for (const Path& p : paths) {
    if (p.silent) continue;
    for (int e = 0; e < kEars; ++e) {
      const std::int32_t delay = e == 0 ? p.left_delay : p.right_delay;
      const double* x[kMaxBlocks];
      for (int k = 0; k < count; ++k) x[k] = frame(position + static_cast<std::uint32_t>(k), delay);
      accumulate<V, kScaled>(acc, e, p.split[e], x, scale, count);
    }
  }
}

template <typename V>
[[gnu::always_inline]] inline void render_lists(const SourceState& s, const Renderer& r,
                                                const double* ring, std::uint32_t position,
                                                int count, EarSums* acc, const double* fade) {
  if (s.crossfade_length == 0) {
    render_paths<V, false>(s.paths, r, ring, position, count, acc, nullptr);
  } else {
    double keep[kMaxBlocks];
    for (int k = 0; k < count; ++k) keep[k] = 1.0 - fade[k];
    render_paths<V, true>(s.paths, r, ring, position, count, acc, keep);
    render_paths<V, true>(s.pending_paths, r, ring, position, count, acc, fade);
  }
}

void render_lists_baseline(const SourceState& s, const Renderer& r, const double* ring,
                           std::uint32_t position, int count, EarSums* acc, const double* fade) {
  render_lists<Lanes2>(s, r, ring, position, count, acc, fade);
}

[[gnu::target("avx2")]] void render_lists_avx2(const SourceState& s, const Renderer& r,
                                               const double* ring, std::uint32_t position,
                                               int count, EarSums* acc, const double* fade) {
  render_lists<Lanes4>(s, r, ring, position, count, acc, fade);
}

}  // namespace

void Renderer::render_source(int source, int first, int count) {
  SourceState& s = sources[source];
  const double* ring =
      rings.data() + static_cast<std::size_t>(source) * ring_length * 2 * kHybridBands;
  const auto lists = [&](int at, int n, const double* fade) {
    const std::uint32_t position = (write_position + static_cast<std::uint32_t>(at)) % ring_length;
    if (level == KernelLevel::kAvx2)
      render_lists_avx2(s, *this, ring, position, n, ear_sums + at, fade);
    else
      render_lists_baseline(s, *this, ring, position, n, ear_sums + at, fade);
  };
  // A crossfade runs while its length is set, also when every new path was
  // left out: the old paths then fade out to the silence an immediate update
  // gives, rather than sounding on with the fade never finishing. Its slots
  // go first, then the rest with the lists it leaves.
  int at = first;
  const int end = first + count;
  while (at < end && s.crossfade_length != 0) {
    const int n = std::min(end - at, s.crossfade_length - s.crossfade_position);
    double fade[kMaxBlocks];
    for (int k = 0; k < n; ++k) {
      s.crossfade_position += 1;
      double f = static_cast<double>(s.crossfade_position) / static_cast<double>(s.crossfade_length);
      if (f < 0.0) f = 0.0;
      if (f > 1.0) f = 1.0;
      fade[k] = f;
    }
    lists(at, n, fade);
    at += n;
    if (s.crossfade_position >= s.crossfade_length) {
      s.paths.swap(s.pending_paths);
      s.pending_paths.clear();
      s.crossfade_position = 0;
      s.crossfade_length = 0;
    }
  }
  if (at < end) lists(at, end - at, nullptr);
}

void Renderer::process_internal(const double* input, std::int32_t blocks, double gain) {
  const std::int32_t frames = blocks * kSlotSamples;
  late_reverberation(input, frames);
  analysis.process_bank(kernels, input != nullptr ? input : silence, blocks, level);
  auto write_ring = [&](std::int32_t i) {
    const std::uint32_t position = (write_position + static_cast<std::uint32_t>(i)) % ring_length;
    const double* frame = analysis.bank_frames[i];
    for (int j = 0; j < kSources; ++j) {
      double* dst =
          rings.data() + (static_cast<std::size_t>(j) * ring_length + position) * 2 * kHybridBands;
      for (int b = 0; b < kHybridBands; ++b) {
        dst[b] = frame[(2 * b) * kSources + j];
        dst[kHybridBands + b] = frame[(2 * b + 1) * kSources + j];
      }
    }
  };
  std::memset(ear_sums, 0, sizeof(EarSums) * static_cast<std::size_t>(blocks));
  // Slots are rendered path by path over the whole call when no path reaches
  // back into ring positions the call's later slots write (delay up to the
  // ring length less the call's slots); otherwise one slot at a time.
  std::int32_t longest = 0;
  for (const SourceState& s : sources) {
    for (const std::vector<Path>* list : {&s.paths, &s.pending_paths}) {
      for (const Path& p : *list) longest = std::max({longest, p.left_delay, p.right_delay});
    }
  }
  if (longest <= static_cast<std::int32_t>(ring_length) - blocks) {
    for (std::int32_t i = 0; i < blocks; ++i) write_ring(i);
    for (int j = kSources - 1; j >= 0; --j) render_source(j, 0, blocks);
  } else {
    for (std::int32_t i = 0; i < blocks; ++i) {
      write_ring(i);
      for (int j = kSources - 1; j >= 0; --j) render_source(j, i, 1);
    }
  }
  for (std::int32_t i = 0; i < blocks; ++i) {
    for (int e = 0; e < kEars; ++e) {
      for (int b = 0; b < kHybridBands; ++b)
        ear_frames[i][e][b] = Complex{ear_sums[i][e][0][b], ear_sums[i][e][1][b]};
    }
  }
  slot_counter += blocks;
  write_position = (write_position + static_cast<std::uint32_t>(blocks)) % ring_length;
  synthesis_bank.process(kernels, &ear_frames[0][0][0], blocks, &synthesised[0][0][0], level);
  for (std::int32_t n = 0; n < frames; ++n) {
    for (int e = 0; e < kEars; ++e) {
      staging[n][e] = (synthesised[n / kSlotSamples][e][n % kSlotSamples] + reverb[n][e]) * gain;
    }
  }
}

namespace {

std::int32_t deliver(Renderer& r, std::uint32_t n, double* output) {
  const std::uint32_t drop = r.latency_counter < n ? r.latency_counter : n;
  r.latency_counter -= drop;
  r.sample_counter += n;
  if (n > drop) std::memcpy(output, &r.staging[drop][0], sizeof(double) * 2 * (n - drop));
  return static_cast<std::int32_t>(n - drop);
}

}  // namespace

std::int32_t Renderer::process(const double* input, std::uint32_t sample_count, double* output,
                               double gain) {
  if (!configured()) {
    set_error(error, "sofa binaural renderer is not configured");
    return -1;
  }
  if (!valid_block_count(sample_count) || output == nullptr) {
    set_error(error, "sofa binaural process requires 64-sample alignment");
    return -1;
  }
  process_internal(input, static_cast<std::int32_t>(sample_count / kSlotSamples), gain);
  return deliver(*this, sample_count, output);
}

std::int32_t Renderer::finish(std::uint32_t sample_count, double* output, std::uint32_t capacity) {
  if (!configured()) {
    set_error(error, "sofa binaural renderer is not configured");
    return -1;
  }
  if (!valid_block_count(sample_count) || output == nullptr || capacity < sample_count) {
    set_error(error, "invalid sofa binaural finish request");
    return -1;
  }
  process_internal(nullptr, static_cast<std::int32_t>(sample_count / kSlotSamples), 1.0);
  return deliver(*this, sample_count, output);
}

}  // namespace vell::sofa_binaural
