// Render loop: source rings, path rendering with crossfades, synthesis, and
// delivery through the latency counter.
#include <cstring>

#include "sofa/renderer.h"

namespace vell::sofa_binaural {

namespace {

bool valid_block_count(std::uint32_t n) { return n != 0 && n <= kMaxFrames && n % kSlotSamples == 0; }

// acc += scale * (g * x)
inline void accumulate(Complex* __restrict acc, const Complex* __restrict g,
                       const Complex* __restrict x, double scale) {
  for (int b = 0; b < kHybridBands; ++b) {
    const double re = g[b].re * x[b].re - g[b].im * x[b].im;
    const double im = g[b].re * x[b].im + g[b].im * x[b].re;
    acc[b].re += scale * re;
    acc[b].im += scale * im;
  }
}

inline void accumulate(Complex* __restrict acc, const Complex* __restrict g,
                       const Complex* __restrict x) {
  for (int b = 0; b < kHybridBands; ++b) {
    acc[b].re += g[b].re * x[b].re - g[b].im * x[b].im;
    acc[b].im += g[b].re * x[b].im + g[b].im * x[b].re;
  }
}

}  // namespace

void Renderer::render_source(int source, Complex* left, Complex* right) {
  SourceState& s = sources[source];
  const Complex* ring = rings.data() + static_cast<std::size_t>(source) * ring_length * kHybridBands;
  auto frame = [&](std::int32_t delay) {
    const std::uint32_t slot =
        (write_position + ring_length - static_cast<std::uint32_t>(delay)) % ring_length;
    return ring + static_cast<std::size_t>(slot) * kHybridBands;
  };
  // A crossfade runs while its length is set, also when every new path was
  // left out: the old paths then fade out to the silence an immediate update
  // gives, rather than sounding on with the fade never finishing.
  if (s.crossfade_length == 0) {
    for (const Path& p : s.paths) {
      accumulate(left, p.left_gains, frame(p.left_delay));
      accumulate(right, p.right_gains, frame(p.right_delay));
    }
    return;
  }
  s.crossfade_position += 1;
  double f = static_cast<double>(s.crossfade_position) / static_cast<double>(s.crossfade_length);
  if (f < 0.0) f = 0.0;
  if (f > 1.0) f = 1.0;
  for (const Path& p : s.paths) {
    accumulate(left, p.left_gains, frame(p.left_delay), 1.0 - f);
    accumulate(right, p.right_gains, frame(p.right_delay), 1.0 - f);
  }
  for (const Path& p : s.pending_paths) {
    accumulate(left, p.left_gains, frame(p.left_delay), f);
    accumulate(right, p.right_gains, frame(p.right_delay), f);
  }
  if (s.crossfade_position >= s.crossfade_length) {
    s.paths.swap(s.pending_paths);
    s.pending_paths.clear();
    s.crossfade_position = 0;
    s.crossfade_length = 0;
  }
}

void Renderer::process_internal(const double* input, std::int32_t blocks, double gain) {
  const std::int32_t frames = blocks * kSlotSamples;
  late_reverberation(input, frames);
  analysis.process(input != nullptr ? input : silence, blocks, &analysis.filter_bank_output[0][0][0],
                   level);
  analysis.hybrid_split(kernels.hybrid_matrix, blocks, level);
  for (std::int32_t i = 0; i < blocks; ++i) {
    for (int j = 0; j < kSources; ++j) {
      Complex* dst = rings.data() +
                     (static_cast<std::size_t>(j) * ring_length + write_position) * kHybridBands;
      std::memcpy(dst, analysis.band_frames[i][j], sizeof(Complex) * kHybridBands);
    }
    Complex* left = ear_frames[i][0];
    Complex* right = ear_frames[i][1];
    for (int b = 0; b < kHybridBands; ++b) left[b] = right[b] = Complex{0.0, 0.0};
    for (int j = kSources - 1; j >= 0; --j) render_source(j, left, right);
    slot_counter += 1;
    write_position = (write_position + 1) % ring_length;
  }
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
