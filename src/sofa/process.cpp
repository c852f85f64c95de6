// Render loop: source rings, path rendering with crossfades, synthesis, and
// delivery through the latency counter.
#include <algorithm>
#include <cstring>

#include "common/lanes.h"
#include "sofa/renderer.h"

namespace vell::sofa_binaural {

namespace {

bool valid_block_count(std::uint32_t n) { return n != 0 && n <= kMaxFrames && n % kSlotSamples == 0; }

// B terms from `terms` added to every output of the run: for each group of
// four bands and ear, the terms' gains stay in registers while the slots go
// by, and each output adds the terms' products g * x (re = g.re * x.re -
// g.im * x.im, im = g.re * x.im + g.im * x.re, times the term's scale of the
// slot when kScaled) in term order to its running sum in out, which the
// first block of a run starts at zero instead of reading. A term's ring
// slots for both ears lie mostly on the same lines, so the second ear reads
// them from the first-level cache. Each term's run of slots in a group is a
// new stream for the hardware prefetcher, whose first lines would come late:
// they are asked for one group ahead (for the last group, the next block's
// first); `end` is one past the run's last term.
template <typename V, int B, bool kScaled, bool kFirst>
[[gnu::always_inline]] inline void render_block(const RenderTerm* terms, const RenderTerm* end,
                                                std::size_t group_stride, int count,
                                                EarSums* out) {
  constexpr int kL = kLanes<V>;
  constexpr int kV = 4 / kL;  // vectors per group and part
  for (int group = 0; group < kBandGroups; ++group) {
    const std::size_t offset = group * group_stride;
    {
      const bool last = group + 1 == kBandGroups;
      const std::ptrdiff_t first = last ? B : 0;
      const std::size_t at = last ? 0 : offset + group_stride;
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        if (first + b >= end - terms) break;
        const RenderTerm& t = terms[first + b];
        __builtin_prefetch(t.at[0] + at);
        if (t.at[1] != t.at[0]) __builtin_prefetch(t.at[1] + at);
      }
    }
    for (int ear = 0; ear < kEars; ++ear) {
      const int gains_at = (ear * kBandGroups + group) * kGroupValues;
      V gr[B][kV], gi[B][kV];
      const double* x[B];
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        const double* g = terms[b].gains + gains_at;
#pragma GCC unroll 2
        for (int v = 0; v < kV; ++v) {
          lanes_load(gr[b][v], g + kL * v);
          lanes_load(gi[b][v], g + 4 + kL * v);
        }
        x[b] = terms[b].at[ear] + offset;
      }
      for (int k = 0; k < count; ++k) {
        double* o = out[k][ear][group];
#pragma GCC unroll 2
        for (int v = 0; v < kV; ++v) {
          V ar = {}, ai = {};
          if constexpr (!kFirst) {
            lanes_load(ar, o + kL * v);
            lanes_load(ai, o + 4 + kL * v);
          }
#pragma GCC unroll 4
          for (int b = 0; b < B; ++b) {
            V vr, vi;
            lanes_load(vr, x[b] + k * kGroupValues + kL * v);
            lanes_load(vi, x[b] + k * kGroupValues + 4 + kL * v);
            // The ring values are left to the products as memory operands:
            // held in registers they took more instructions than the
            // second loads cost.
            const V re = gr[b][v] * vr - gi[b][v] * vi;
            const V im = gr[b][v] * vi + gi[b][v] * vr;
            if constexpr (kScaled) {
              V sk;
              // A block's terms share their scales (one crossfading list).
              lanes_splat_from(sk, terms[0].scale + k);
              ar += sk * re;
              ai += sk * im;
            } else {
              ar += re;
              ai += im;
            }
          }
          lanes_store(o + kL * v, ar);
          lanes_store(o + 4 + kL * v, ai);
        }
      }
    }
  }
}

// One to kMaxB terms of one scale as a block.
template <typename V, int kMaxB, bool kScaled, bool kFirst>
[[gnu::always_inline]] inline void render_some(const RenderTerm* terms, const RenderTerm* end,
                                               int b, std::size_t group_stride, int count,
                                               EarSums* out) {
  if constexpr (kMaxB >= 4) {
    if (b == 4) return render_block<V, 4, kScaled, kFirst>(terms, end, group_stride, count, out);
  }
  if constexpr (kMaxB >= 3) {
    if (b == 3) return render_block<V, 3, kScaled, kFirst>(terms, end, group_stride, count, out);
  }
  if (b == 2) return render_block<V, 2, kScaled, kFirst>(terms, end, group_stride, count, out);
  render_block<V, 1, kScaled, kFirst>(terms, end, group_stride, count, out);
}

// `count` slots of every term into out[0 ..]: the terms in blocks of up to
// kMaxB that share one scale (none, or one crossfading list's): a block
// then reads one scale a slot for all its terms, and a list of seven paths
// goes as four and three rather than into blocks that straddle lists.
template <typename V, int kMaxB>
[[gnu::always_inline]] inline void render_run(const RenderTerm* terms, int n,
                                              std::size_t group_stride, int count,
                                              EarSums* out) {
  static_assert(kMaxB >= 2 && kMaxB <= 4, "blocks of 2 to 4 terms");
  if (n == 0) {
    std::memset(out, 0, sizeof(EarSums) * static_cast<std::size_t>(count));
    return;
  }
  int i = 0;
  while (i < n) {
    const bool scaled = terms[i].scale != nullptr;
    int b = 1;
    while (b < kMaxB && i + b < n && terms[i + b].scale == terms[i].scale) ++b;
    if (i == 0) {
      if (scaled)
        render_some<V, kMaxB, true, true>(terms, terms + n, b, group_stride, count, out);
      else
        render_some<V, kMaxB, false, true>(terms, terms + n, b, group_stride, count, out);
    } else {
      if (scaled)
        render_some<V, kMaxB, true, false>(terms + i, terms + n, b, group_stride, count, out);
      else
        render_some<V, kMaxB, false, false>(terms + i, terms + n, b, group_stride, count, out);
    }
    i += b;
  }
}

void render_run_baseline(const RenderTerm* terms, int n, std::size_t group_stride, int count,
                         EarSums* out) {
  render_run<Lanes2, 2>(terms, n, group_stride, count, out);
}

// Four terms a block: their gains take eight of the sixteen registers, and
// each running sum is read and written once for four terms.
[[gnu::target("avx2")]] void render_run_avx2(const RenderTerm* terms, int n,
                                             std::size_t group_stride, int count,
                                             EarSums* out) {
  render_run<Lanes4, 4>(terms, n, group_stride, count, out);
}

// One slot of the analysis (band b, part p of source j at
// frame[(2 * b + p) * kSources + j]) into every source's ring at `slot`
// (source 0, group 0): L sources by L bands at a time, turned from a vector
// per band into a vector per source.
template <typename V>
[[gnu::always_inline]] inline void ring_slot(const double* frame, double* slot,
                                             std::size_t group_stride) {
  constexpr int kL = kLanes<V>;
  constexpr int kWhole = kHybridBands / 4;  // groups without padding: 19
  static_assert(kBandGroups == kWhole + 1 && kHybridBands % 4 == 1, "one band in the last group");
  const std::size_t source_stride = kBandGroups * group_stride;
  for (int j0 = 0; j0 < kSources; j0 += kL) {
    double* dst = slot + static_cast<std::size_t>(j0) * source_stride;
    for (int group = 0; group < kWhole; ++group, dst += group_stride) {
#pragma GCC unroll 2
      for (int part = 0; part < 2; ++part) {
#pragma GCC unroll 2
        for (int l0 = 0; l0 < 4; l0 += kL) {
          V in[kL];
#pragma GCC unroll 4
          for (int k = 0; k < kL; ++k)
            lanes_load(in[k], frame + (2 * (4 * group + l0 + k) + part) * kSources + j0);
          lanes_transpose(dst + 4 * part + l0, static_cast<int>(source_stride), in);
        }
      }
    }
    // Band 76; the padding after it stays zero.
    for (int l = 0; l < kL; ++l) {
      double* d = dst + l * source_stride;
      d[0] = frame[2 * kWhole * 4 * kSources + j0 + l];
      d[4] = frame[(2 * kWhole * 4 + 1) * kSources + j0 + l];
    }
  }
}

void ring_slot_baseline(const double* frame, double* slot, std::size_t group_stride) {
  ring_slot<Lanes2>(frame, slot, group_stride);
}

[[gnu::target("avx2")]] void ring_slot_avx2(const double* frame, double* slot,
                                            std::size_t group_stride) {
  ring_slot<Lanes4>(frame, slot, group_stride);
}

}  // namespace

void Renderer::render_slots(int first, int count) {
  // Runs end where a crossfade does, so that inside a run every source
  // reads the same lists in every slot. A crossfade runs while its length
  // is set, also when every new path was left out: the old paths then fade
  // out to the silence an immediate update gives.
  int cuts[kSources + 1];
  int cut_count = 0;
  cuts[cut_count++] = first + count;
  for (const SourceState& s : sources) {
    if (s.crossfade_length != 0)
      cuts[cut_count++] = first + std::min(count, s.crossfade_length - s.crossfade_position);
  }
  std::sort(cuts, cuts + cut_count);
  cut_count = static_cast<int>(std::unique(cuts, cuts + cut_count) - cuts);
  int at = first;
  for (int c = 0; c < cut_count; ++c) {
    const int n = cuts[c] - at;
    if (n <= 0) continue;
    int terms_used = 0;
    const auto add = [&](const PathList& list, const double* ring, std::uint32_t position,
                         const double* scale) {
      for (const Path& p : list) {
        if (p.silent) continue;
        RenderTerm& t = terms[terms_used++];
        t.gains = &p.split[0][0][0];
        t.scale = scale;
        // A run reads on from here past the ring's end into the copied slots.
        for (int e = 0; e < kEars; ++e) {
          const auto delay = static_cast<std::uint32_t>(e == 0 ? p.left_delay : p.right_delay);
          t.at[e] = ring + static_cast<std::size_t>((position + ring_length - delay) % ring_length) *
                               kGroupValues;
        }
      }
    };
    const std::uint32_t position = (write_position + static_cast<std::uint32_t>(at)) % ring_length;
    const std::size_t stride = ring_group_stride();
    for (int j = kSources - 1; j >= 0; --j) {
      SourceState& s = sources[j];
      const double* ring = ring_data + static_cast<std::size_t>(j) * kBandGroups * stride;
      if (s.crossfade_length == 0) {
        add(s.paths, ring, position, nullptr);
        continue;
      }
      double* keep = fades[j][0];
      double* fade = fades[j][1];
      for (int k = 0; k < n; ++k) {
        double f = static_cast<double>(s.crossfade_position + k + 1) /
                   static_cast<double>(s.crossfade_length);
        if (f < 0.0) f = 0.0;
        if (f > 1.0) f = 1.0;
        fade[k] = f;
        keep[k] = 1.0 - f;
      }
      add(s.paths, ring, position, keep);
      add(s.pending_paths, ring, position, fade);
    }
    if (level == KernelLevel::kAvx2)
      render_run_avx2(terms, terms_used, stride, n, ear_sums + at);
    else
      render_run_baseline(terms, terms_used, stride, n, ear_sums + at);
    for (SourceState& s : sources) {
      if (s.crossfade_length == 0) continue;
      s.crossfade_position += n;
      if (s.crossfade_position >= s.crossfade_length) {
        s.paths.swap(s.pending_paths);
        s.pending_paths.clear();
        s.crossfade_position = 0;
        s.crossfade_length = 0;
      }
    }
    at = cuts[c];
  }
}

void Renderer::process_internal(const double* input, std::int32_t blocks, double gain) {
  const std::int32_t frames = blocks * kSlotSamples;
  rings_zero = false;
  // The ring lines a slot writes were last used a ring length ago: they are
  // asked for two slots ahead, so they arrive while the analysis runs (all
  // of a call's at once would be more than the memory system keeps going).
  constexpr std::int32_t kAhead = 2;
  const auto prefetch_slot = [&](std::int32_t i) {
    const std::uint32_t position = (write_position + static_cast<std::uint32_t>(i)) % ring_length;
    const double* line = ring_data + static_cast<std::size_t>(position) * kGroupValues;
    const std::size_t stride = ring_group_stride();
    for (int k = 0; k < kSources * kBandGroups; ++k) __builtin_prefetch(line + k * stride, 1);
  };
  for (std::int32_t i = 0; i < std::min(kAhead, blocks); ++i) prefetch_slot(i);
  late_reverberation(input, frames);
  auto write_ring = [&](std::int32_t i) {
    const std::uint32_t position = (write_position + static_cast<std::uint32_t>(i)) % ring_length;
    const std::size_t stride = ring_group_stride();
    double* slot = ring_data + static_cast<std::size_t>(position) * kGroupValues;
    if (level == KernelLevel::kAvx2)
      ring_slot_avx2(analysis.bank_frames[i], slot, stride);
    else
      ring_slot_baseline(analysis.bank_frames[i], slot, stride);
    // The first kMaxBlocks slots also go to their copies past the ring's end.
    if (position < static_cast<std::uint32_t>(kMaxBlocks)) {
      for (int j = 0; j < kSources; ++j) {
        double* dst = ring_data + static_cast<std::size_t>(j) * kBandGroups * stride +
                      static_cast<std::size_t>(position) * kGroupValues;
        for (int group = 0; group < kBandGroups; ++group, dst += stride) {
          std::memcpy(dst + static_cast<std::size_t>(ring_length) * kGroupValues, dst,
                      sizeof(double) * kGroupValues);
        }
      }
    }
  };
  // Slots are rendered path by path over the whole call when no path reaches
  // back into ring positions the call's later slots write (delay up to the
  // ring length less the call's slots); otherwise one slot at a time.
  std::int32_t longest = 0;
  for (const SourceState& s : sources) {
    for (const PathList* list : {&s.paths, &s.pending_paths}) {
      for (const Path& p : *list) longest = std::max({longest, p.left_delay, p.right_delay});
    }
  }
  const bool whole_call = longest <= static_cast<std::int32_t>(ring_length) - blocks;
  for (std::int32_t i = 0; i < blocks; ++i) {
    if (i + kAhead < blocks) prefetch_slot(i + kAhead);
    analysis.process_bank_slot(kernels, input != nullptr ? input : silence, i, level);
    if (whole_call) write_ring(i);
  }
  if (whole_call) {
    render_slots(0, blocks);
  } else {
    for (std::int32_t i = 0; i < blocks; ++i) {
      write_ring(i);
      render_slots(i, 1);
    }
  }
  for (std::int32_t i = 0; i < blocks; ++i) {
    for (int e = 0; e < kEars; ++e) {
      for (int b = 0; b < kHybridBands; ++b) {
        const double* sums = ear_sums[i][e][b / 4];
        ear_frames[i][e][b] = Complex{sums[b % 4], sums[4 + b % 4]};
      }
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
