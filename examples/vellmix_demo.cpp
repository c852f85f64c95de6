// Example host: decodes a synthetic object scene frame by frame and reports
// what it measured.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vellmix_core.h"

namespace {

constexpr int kFrame = 1536;
constexpr double kRate = 48000.0;

struct Scene {
  std::vector<float> pcm = std::vector<float>(5 * kFrame);
  std::vector<float> lfe = std::vector<float>(kFrame);
  uint8_t bands[15], dpoints[15], slope[15], offsets[30];
  std::vector<double> matrix = std::vector<double>(15 * 2 * 5 * 23, 0.0);

  Scene() {
    for (int o = 0; o < 15; ++o) {
      bands[o] = 23;
      dpoints[o] = 1;
      slope[o] = 0;
      offsets[2 * o] = offsets[2 * o + 1] = 0;
    }
  }
  // Core channels carry tones; object o takes mostly channel o % 5.
  void fill(int frame) {
    for (int c = 0; c < 5; ++c) {
      for (int i = 0; i < kFrame; ++i) {
        const double t = (frame * kFrame + i) / kRate;
        pcm[static_cast<size_t>(c * kFrame + i)] =
            static_cast<float>(0.3 * std::sin(2.0 * M_PI * (220.0 * (c + 1)) * t));
      }
    }
    for (int i = 0; i < kFrame; ++i) {
      lfe[static_cast<size_t>(i)] =
          static_cast<float>(0.5 * std::sin(2.0 * M_PI * 50.0 * (frame * kFrame + i) / kRate));
    }
    for (int o = 0; o < 15; ++o) {
      for (int c = 0; c < 5; ++c) {
        for (int pb = 0; pb < 23; ++pb) {
          const double g = c == o % 5 ? 0.8 + 0.2 * std::sin(0.05 * frame + o) : 0.05;
          matrix[static_cast<size_t>(((o * 2) * 5 + c) * 23 + pb)] = g;
        }
      }
    }
  }
  int decode(vell_renderer* h, uint32_t mask, float* out) const {
    return vell_renderer_process(h, pcm.data(), lfe.data(), mask, bands, dpoints, slope, offsets,
                                 matrix.data(), 1.0, 0.0625f, 1.0f, out);
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Latency: an impulse on core channel 0 routed to object 0 at unity.
int measure_latency() {
  vell_renderer* h = vell_renderer_create();
  if (!h) return -1;
  Scene s;
  for (int pb = 0; pb < 23; ++pb) s.matrix[static_cast<size_t>(pb)] = 1.0;
  std::vector<float> out(16 * kFrame);
  int found = -1;
  float best = 0.0f;
  for (int frame = 0; frame < 4; ++frame) {
    std::fill(s.pcm.begin(), s.pcm.end(), 0.0f);
    std::fill(s.lfe.begin(), s.lfe.end(), 0.0f);
    if (frame == 1) s.pcm[0] = 1.0f;
    if (s.decode(h, 1, out.data()) != 0) break;
    for (int i = 0; i < kFrame; ++i) {
      const float v = std::fabs(out[static_cast<size_t>(kFrame + i)]);
      if (v > best) {
        best = v;
        found = frame * kFrame + i - kFrame;
      }
    }
  }
  vell_renderer_destroy(h);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  if (argc > 1) frames = std::atoi(argv[1]);
  if (frames < 1) frames = 1;
  std::printf("%s\n", vell_build_info());

  std::vector<std::vector<float>> decoded;  // planar 16 x 1536 per frame
  for (uint32_t threads : {1u, 4u}) {
    vell_renderer* h = vell_renderer_create();
    if (!h) {
      std::fprintf(stderr, "out of memory\n");
      return 1;
    }
    if (vell_renderer_set_threads(h, threads) != 0) {
      std::fprintf(stderr, "threads: %s\n", vell_renderer_last_error(h));
    }
    Scene s;
    std::vector<float> out(16 * kFrame);
    double busy = 0.0;
    double peak = 0.0;
    for (int f = 0; f < frames; ++f) {
      s.fill(f);
      const auto t0 = std::chrono::steady_clock::now();
      if (s.decode(h, 0x7FFF, out.data()) != 0) {
        std::fprintf(stderr, "decode failed: %s\n", vell_renderer_last_error(h));
        return 1;
      }
      busy += seconds_since(t0);
      for (float v : out) peak = std::max(peak, static_cast<double>(std::fabs(v)));
      if (threads == 1) decoded.push_back(out);
    }
    const double audio = frames * kFrame / kRate;
    std::printf("decoder: %d frames (%.2f s of audio), 15 objects + LFE, %d participant(s), "
                "peak %.3f, real-time factor %.1fx\n",
                frames, audio, vell_renderer_thread_count(h), peak, audio / busy);
    vell_renderer_destroy(h);
  }
  std::printf("decoder: latency %d samples (impulse on a front channel to its object)\n",
              measure_latency());
  return 0;
}
