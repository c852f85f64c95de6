// Shared helpers for the speaker renderer tests: a handle that owns its
// renderer, metadata events built field by field, and input frames.
#pragma once
#include <cstdint>
#include <vector>

#include "speaker/renderer.h"
#include "vellmix_core.h"

namespace speaker_test {

// Owns a renderer made through the exported create call.
struct Handle {
  explicit Handle(std::uint32_t bitfield) : h(vell_speaker_renderer_create(bitfield)) {}
  ~Handle() { vell_speaker_renderer_destroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  vell::speaker::Renderer& state() { return *reinterpret_cast<vell::speaker::Renderer*>(h); }
  int channels() const { return state_const().layout.channel_count; }
  const vell::speaker::Renderer& state_const() const {
    return *reinterpret_cast<const vell::speaker::Renderer*>(h);
  }
  vell_speaker_renderer* h;
};

struct ObjectMeta {
  std::uint16_t x = 0, y = 0, z = 0;
  std::uint8_t region = 0;
  std::uint8_t elevation = 1;
  double gain = 1.0;
};

// Parallel metadata arrays for a list of events; every object starts at
// the front-left floor corner in region 0 with gain 1.
struct Events {
  std::vector<std::uint32_t> offsets, durations;
  std::vector<std::uint16_t> coords;
  std::vector<std::uint8_t> regions, flags;
  std::vector<double> gains;

  // Appends an event and returns its index.
  std::size_t add(std::uint32_t offset, std::uint32_t duration) {
    offsets.push_back(offset);
    durations.push_back(duration);
    coords.resize(coords.size() + 45, 0);
    regions.resize(regions.size() + 15, 0);
    flags.resize(flags.size() + 15, 1);
    gains.resize(gains.size() + 15, 1.0);
    return offsets.size() - 1;
  }
  void set(std::size_t k, int o, const ObjectMeta& m) {
    coords[45 * k + 3 * o] = m.x;
    coords[45 * k + 3 * o + 1] = m.y;
    coords[45 * k + 3 * o + 2] = m.z;
    regions[15 * k + o] = m.region;
    flags[15 * k + o] = m.elevation;
    gains[15 * k + o] = m.gain;
  }
  std::uint32_t count() const { return static_cast<std::uint32_t>(offsets.size()); }
};

// Interleaved 16-value frames: value 0 LFE, 1 + o object o.
struct Frames {
  explicit Frames(std::uint32_t n, float fill = 0.0f) : samples(n), pcm(16u * n, fill) {}
  float& at(std::uint32_t s, int value) { return pcm[16u * s + static_cast<std::uint32_t>(value)]; }
  std::uint32_t samples;
  std::vector<float> pcm;
};

inline int process(Handle& h, const Frames& f, const Events& e, std::vector<double>& out) {
  out.resize(static_cast<std::size_t>(f.samples) * static_cast<std::size_t>(h.channels()));
  return vell_speaker_renderer_process(h.h, f.pcm.data(), f.samples, e.count(), e.offsets.data(),
                                       e.durations.data(), e.coords.data(), e.regions.data(),
                                       e.flags.data(), e.gains.data(), out.data());
}

}  // namespace speaker_test
