// Example host: decodes a synthetic object scene frame by frame and reports
// what it measured.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vellmix_host/spherical_head.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_core.h"

namespace {

// Runs a synthetic scene through the decoder and then through the three renderers, timing each
// stage. main() decodes the same frames with one and with four participants, keeps the planar
// output of the first pass, measures the decoder's delay on a separate handle, and hands the kept
// frames to the speaker, binaural and SOFA stages in turn. Each stage makes its own engine,
// reorders the planes into interleaved frames, feeds them in blocks of the size its engine takes
// and prints its figures. The two headphone stages share one kernel set.
constexpr int kFrame = 1536;
constexpr double kRate = 48000.0;

// Holds the side information and signals of one frame. The object settings are fixed at
// construction; pcm, lfe and matrix start at zero and must be filled before a decode that should
// be heard.
struct Scene {
  std::vector<float> pcm = std::vector<float>(5 * kFrame);
  std::vector<float> lfe = std::vector<float>(kFrame);
  uint8_t bands[15], dpoints[15], slope[15], offsets[30];
  std::vector<double> matrix = std::vector<double>(15 * 2 * 5 * 23, 0.0);

  Scene() {
    for (int o = 0; o < 15; ++o) {
      bands[o] = 23;
      // One data point per object with smooth slope: gains glide from the last frame's values and
      // arrive at the end of this one.
      dpoints[o] = 1;
      slope[o] = 0;
      offsets[2 * o] = offsets[2 * o + 1] = 0;
    }
  }
  // Core channels carry tones; object o takes mostly channel o % 5.
  void fill(int frame) {
    for (int c = 0; c < 5; ++c) {
      for (int i = 0; i < kFrame; ++i) {
        // Time counts from the start of the stream, not of the frame, so the tones run on without
        // a phase jump at frame borders. Channel c plays 220 * (c + 1) Hz, from 220 to 1100.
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
          // The main channel's gain swings between 0.6 and 1.0, one cycle in about 126 frames or 4
          // seconds; the other channels leak in at 0.05. Object 7, for example, takes mostly
          // channel 2.
          const double g = c == o % 5 ? 0.8 + 0.2 * std::sin(0.05 * frame + o) : 0.05;
          // o * 2 selects data point 0 of the object; point 1 stays zero and is not read. Object
          // 1, channel 2, band 3 lands at (2 * 5 + 2) * 23 + 3 = 279.
          matrix[static_cast<size_t>(((o * 2) * 5 + c) * 23 + pb)] = g;
        }
      }
    }
  }
  // Decodes the stored frame at unity levels, 0.0625 being the unity value of the core gain.
  // Returns 0, or -1 on failure; the engine keeps history between calls, so frames must come in
  // order.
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
  // The first 23 matrix entries are object 0, data point 0, channel 0, so the impulse reaches that
  // object through all bands.
  for (int pb = 0; pb < 23; ++pb) s.matrix[static_cast<size_t>(pb)] = 1.0;
  std::vector<float> out(16 * kFrame);
  int found = -1;
  float best = 0.0f;
  for (int frame = 0; frame < 4; ++frame) {
    std::fill(s.pcm.begin(), s.pcm.end(), 0.0f);
    std::fill(s.lfe.begin(), s.lfe.end(), 0.0f);
    // The impulse waits for frame 1 because upmix gains fade in from 0 during frame 0; in the
    // first frame it would be weighted by a gain still close to 0.
    if (frame == 1) s.pcm[0] = 1.0f;
    if (s.decode(h, 1, out.data()) != 0) break;
    for (int i = 0; i < kFrame; ++i) {
      // Object 0 is plane 1, after the LFE plane, hence the offset of kFrame.
      const float v = std::fabs(out[static_cast<size_t>(kFrame + i)]);
      if (v > best) {
        best = v;
        // Subtracting kFrame removes the impulse's own position. A peak in frame 1 at sample 1217
        // gives 1536 + 1217 - 1536 = 1217.
        found = frame * kFrame + i - kFrame;
      }
    }
  }
  vell_renderer_destroy(h);
  return found;
}

// Interleaves one decoded frame (16 float planes) into 16 doubles per frame.
void interleave(const std::vector<float>& planar, std::vector<double>* frames) {
  // Sized here, so callers can pass an empty vector and reuse it for later frames without a new
  // allocation.
  frames->resize(16 * kFrame);
  for (int i = 0; i < kFrame; ++i)
    for (int p = 0; p < 16; ++p)
      (*frames)[static_cast<size_t>(16 * i + p)] =
          static_cast<double>(planar[static_cast<size_t>(p * kFrame + i)]);
}

// Direction of object o on a ring around the listener (x right, y ahead).
void object_direction(int o, double* azimuth, double* elevation) {
  *azimuth = 2.0 * M_PI * o / 15.0;
  *elevation = (o % 3 - 1) * 0.3;
}

// Speaker renderer: the 16-channel layout, one metadata event per decoded
// frame moving every object along its ring with a 512-sample ramp.
void render_speakers(const std::vector<std::vector<float>>& decoded) {
  const uint32_t layout = 0xE9F;
  vell_speaker_renderer* r = vell_speaker_renderer_create(layout);
  if (!r) return;
  // Feeds are interleaved by this count, so it sets the buffer size and the stride used when the
  // energy is summed.
  const int32_t channels = vell_speaker_layout_channel_count(layout);
  std::vector<float> frames(16 * kFrame);
  std::vector<double> feeds(static_cast<size_t>(channels) * kFrame);
  std::vector<double> energy(static_cast<size_t>(channels), 0.0);
  double busy = 0.0;
  for (size_t f = 0; f < decoded.size(); ++f) {
    // The speaker engine takes float input, so the frame is reordered here rather than through
    // interleave(), which produces doubles.
    for (int i = 0; i < kFrame; ++i)
      for (int p = 0; p < 16; ++p)
        frames[static_cast<size_t>(16 * i + p)] = decoded[f][static_cast<size_t>(p * kFrame + i)];
    const uint32_t offset = 0, ramp = 512;
    uint16_t xyz[45];
    for (int o = 0; o < 15; ++o) {
      double az, el;
      object_direction(o, &az, &el);
      // Turns the ring by 0.002 radians per frame, so each event has slightly new targets to ramp
      // to.
      az += 0.002 * static_cast<double>(f);
      // Room coordinates 0..1: x left to right, y front to back, z floor to top.
      const double x = 0.5 + 0.5 * std::sin(az), y = 0.5 - 0.5 * std::cos(az), z = el > 0 ? 0.6 : 0.0;
      // Scaling by 32767 keeps 1.0 at the highest coordinate the engine accepts; 32768 would be
      // rejected. A centred x of 0.5 rounds to 16384, the centre speaker's position.
      xyz[3 * o] = static_cast<uint16_t>(std::lround(x * 32767.0));
      xyz[3 * o + 1] = static_cast<uint16_t>(std::lround(y * 32767.0));
      xyz[3 * o + 2] = static_cast<uint16_t>(std::lround(z * 32767.0));
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The null arrays select the defaults: region 0, elevation on and gain 1.0 for all objects.
    if (vell_speaker_renderer_process(r, frames.data(), kFrame, 1, &offset, &ramp, xyz, nullptr,
                                      nullptr, nullptr, feeds.data()) != 0) {
      std::fprintf(stderr, "speakers: %s\n", vell_speaker_renderer_last_error(r));
      break;
    }
    busy += seconds_since(t0);
    for (int i = 0; i < kFrame; ++i)
      for (int c = 0; c < channels; ++c) {
        const double v = feeds[static_cast<size_t>(i * channels + c)];
        energy[static_cast<size_t>(c)] += v * v;
      }
  }
  const double total = static_cast<double>(decoded.size()) * kFrame;
  std::printf("speakers: %.0f frames to layout 0x%X (%d channels), rms per channel:", total,
              layout, channels);
  for (double e : energy) std::printf(" %.3f", std::sqrt(e / total));
  // Seconds of audio divided by seconds spent in process: 200 frames are 6.4 s, so 0.064 s of work
  // prints as 100x.
  std::printf(", real-time factor %.1fx\n", total / kRate / busy);
  vell_speaker_renderer_destroy(r);
}

// Binaural renderer: per-band ear weights from each object's azimuth (level
// difference and interaural delay as a phase per band centre), a small room.
void render_binaural(const std::vector<std::vector<float>>& decoded,
                     const vell::host::KernelSet& ks) {
  vell_binaural_renderer* r = vell_binaural_renderer_create();
  if (!r) return;
  vell_binaural_renderer_configure_kernels(r, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                           ks.entries.data(), ks.weights.data(), ks.entry_count,
                                           ks.synthesis_matrix.data(), ks.synthesis_window.data());
  const uint32_t allpass_delays[2] = {3, 5};
  const double allpass_coefficients[2] = {0.5, -0.4};
  const uint32_t room_delays[4] = {7, 11, 13, 17};
  // Householder mix scaled below 1 keeps the network stable.
  double feedback[16];
  // Gives 0.35 on the diagonal and -0.35 elsewhere, an orthogonal matrix times 0.7. With the line
  // gain of 0.25 set below, the loop gain is 0.175.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) feedback[4 * i + j] = 0.7 * ((i == j ? 1.0 : 0.0) - 0.5);
  std::vector<double> line_gains(512), late_gains(256), ear_gains(1024);
  for (int b = 0; b < 64; ++b) {
    // Falls from 1 in band 0 to about 0.21 in band 63, so the late part gets darker towards high
    // frequencies.
    const double damp = std::exp(-static_cast<double>(b) / 40.0);
    for (int k = 0; k < 4; ++k) {
      // Line gains are complex, real part first. Only the even index is written, and the imaginary
      // part keeps its initial zero; the ear and tap gains work the same way.
      line_gains[static_cast<size_t>(2 * (4 * b + k))] = 0.25;
      late_gains[static_cast<size_t>(4 * b + k)] = 0.5 * damp;
      for (int e = 0; e < 2; ++e)
        ear_gains[static_cast<size_t>(2 * (256 * e + 4 * b + k))] = (k % 2 == e) ? 0.3 : 0.1;
    }
  }
  const uint32_t tap_delays[2] = {2, 4};
  std::vector<double> tap_gains(2 * 128), tap_matrices(2 * 16, 0.0);
  for (int t = 0; t < 2; ++t) {
    for (int b = 0; b < 64; ++b) tap_gains[static_cast<size_t>(128 * t + 2 * b)] = 0.2 / (t + 1);
    // Step 5 walks the diagonal of a 4x4 matrix, so each tap passes the lines through unmixed.
    for (int k = 0; k < 4; ++k) tap_matrices[static_cast<size_t>(16 * t + 5 * k)] = 1.0;
  }
  if (vell_binaural_renderer_configure_room(r, 64, 2, allpass_delays, allpass_coefficients,
                                            room_delays, feedback, 3, line_gains.data(),
                                            late_gains.data(), ear_gains.data(), 2, tap_delays,
                                            tap_gains.data(), tap_matrices.data()) != 0) {
    std::fprintf(stderr, "binaural: %s\n", vell_binaural_renderer_last_error(r));
    vell_binaural_renderer_destroy(r);
    return;
  }
  // Weights [object][ear][band] complex; object 0 is the LFE, centred.
  std::vector<double> weights(16 * 2 * 77 * 2), sends(16, 0.2);
  for (int obj = 0; obj < 16; ++obj) {
    double az = 0.0, el = 0.0;
    if (obj > 0) object_direction(obj - 1, &az, &el);
    const double side = std::sin(az);  // +1 right, -1 left
    const double itd = 0.00066 * side;
    for (int e = 0; e < 2; ++e) {
      // The squares of the two ear levels add up to 1, so total power stays constant around the
      // ring; a centred object gets 0.707 in each ear. Elevation plays no part in the weights.
      const double level = std::sqrt(0.5 * (1.0 + (e == 1 ? side : -side)));
      const double delay = e == 1 ? -itd / 2 : itd / 2;  // the far ear hears later
      for (int b = 0; b < 77; ++b) {
        // The added 0.00033 s shifts the per-ear delay from -0.33..0.33 ms to 0..0.66 ms, so
        // neither ear needs a negative delay.
        const double phase = -2.0 * M_PI * ks.band_frequencies[static_cast<size_t>(b)] * (delay + 0.00033);
        double* w = &weights[static_cast<size_t>(2 * ((obj * 2 + e) * 77 + b))];
        w[0] = level * std::cos(phase);
        w[1] = level * std::sin(phase);
      }
    }
  }
  // The LFE, object 0, sends nothing into the room.
  sends[0] = 0.0;
  std::vector<double> in, out(2 * 512);
  double busy = 0.0, peak = 0.0;
  long rendered = 0;
  for (const std::vector<float>& frame : decoded) {
    interleave(frame, &in);
    // A decoded frame of 1536 samples makes exactly three of the 512-frame blocks this engine
    // requires; each part starts 16 * 512 doubles further on.
    for (int part = 0; part < 3; ++part) {
      const auto t0 = std::chrono::steady_clock::now();
      const int rc = vell_binaural_renderer_process(r, in.data() + 16 * 512 * part, weights.data(),
                                                    sends.data(), 0.5, out.data());
      busy += seconds_since(t0);
      if (rc != 0) {
        std::fprintf(stderr, "binaural: %s\n", vell_binaural_renderer_last_error(r));
        vell_binaural_renderer_destroy(r);
        return;
      }
      rendered += 512;
      for (double v : out) peak = std::max(peak, std::fabs(v));
    }
  }
  std::printf("binaural: %ld frames of 16 objects to 2 ears (latency %d), room with 2 allpasses "
              "and 2 taps, peak %.3f, real-time factor %.1fx\n",
              rendered, vell::host::kLatencySamples, peak, rendered / kRate / busy);
  vell_binaural_renderer_destroy(r);
}

// SOFA renderer: LFE as source 0, objects 1..15 placed on a ring in a small
// room with reflections and late reverberation.
void render_sofa(const std::vector<std::vector<float>>& decoded, const vell::host::KernelSet& ks) {
  vell_sofa_binaural* r = vell_sofa_binaural_create();
  if (!r) return;
  vell_sofa_binaural_configure_kernels(r, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                       ks.entries.data(), ks.weights.data(), ks.entry_count,
                                       ks.synthesis_matrix.data(), ks.synthesis_window.data());
  const vell::host::SphericalHeadField field = vell::host::spherical_head(ks.band_frequencies);
  vell_sofa_binaural_configure_field(r, field.coefficients.data(), field.delays.data(),
                                     field.limits, ks.band_frequencies.data(), 1.0);
  const double size[3] = {5.0, 4.0, 3.0}, listener[3] = {2.5, 1.8, 1.2};
  const double walls[6] = {0.7, 0.7, 0.6, 0.6, 0.5, 0.8};
  const uint32_t lines[4] = {1601, 1867, 2053, 2251}, allpasses[2] = {225, 341};
  const double line_gains[4] = {0.82, 0.8, 0.78, 0.76}, allpass_gains[2] = {0.5, 0.5};
  if (vell_sofa_binaural_configure_room(r, size, listener, walls, lines, line_gains, 343.3, 0.3,
                                        0.22, allpasses, allpass_gains, 1, 1) != 0) {
    std::fprintf(stderr, "sofa: %s\n", vell_sofa_binaural_last_error(r));
    vell_sofa_binaural_destroy(r);
    return;
  }
  const double origin[3] = {0.0, 0.0, 0.0};
  // Set after the configuration calls, which forget all sources. The LFE flag renders it without
  // direction or room, so the position at the origin has no effect on its sound.
  vell_sofa_binaural_set_source(r, 0, origin, 0, 1.0, 1, 1, 0);
  std::vector<double> in, out(2 * 512);
  long delivered = 0;
  long first_delivery_call = -1;
  long calls = 0;
  double busy = 0.0, peak = 0.0;
  for (size_t f = 0; f < decoded.size(); ++f) {
    // The objects turn slowly; moves are crossfaded.
    for (int o = 0; o < 15; ++o) {
      double az, el;
      object_direction(o, &az, &el);
      az += 0.002 * static_cast<double>(f);
      // The cosine and sine of the elevation keep each object 1.5 units from the listener;
      // distance scale 1 turns that into about 3.3 m.
      const double p[3] = {1.5 * std::cos(el) * std::sin(az), 1.5 * std::cos(el) * std::cos(az),
                           1.5 * std::sin(el)};
      // Source numbers are shifted by one because source 0 is the LFE. In the first frame there is
      // no older path to fade from, so smooth is 0.
      vell_sofa_binaural_set_source(r, static_cast<uint32_t>(o + 1), p, 1, 0.5, 1, 0, f > 0);
    }
    interleave(decoded[f], &in);
    for (int part = 0; part < 3; ++part) {
      const auto t0 = std::chrono::steady_clock::now();
      const int n = vell_sofa_binaural_process(r, in.data() + 16 * 512 * part, 512, out.data(), 1.0);
      busy += seconds_since(t0);
      // Zero is a valid result here, as the first call delivers nothing; only a negative value is
      // an error.
      if (n < 0) {
        std::fprintf(stderr, "sofa: %s\n", vell_sofa_binaural_last_error(r));
        vell_sofa_binaural_destroy(r);
        return;
      }
      if (n > 0 && first_delivery_call < 0) first_delivery_call = calls;
      ++calls;
      delivered += n;
      // Scans just the n stereo frames this call wrote, since the rest of out is left from earlier
      // calls.
      for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, std::fabs(out[static_cast<size_t>(i)]));
    }
  }
  // The difference from the delivered count is the withheld 961 frames: one decoded frame gives 0
  // + 63 + 512 = 575 out of 1536. The tail is not drained with finish.
  const long given = static_cast<long>(decoded.size()) * kFrame;
  std::printf("sofa binaural: %ld frames in, %ld stereo frames out (latency %ld), 16 sources with "
              "reflections and late reverberation, peak %.3f, real-time factor %.1fx\n",
              given, delivered, given - delivered, peak, given / kRate / busy);
  vell_sofa_binaural_destroy(r);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  // atoi gives 0 for text that is not a number, and the next line raises that to one frame.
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
    // A failure here is reported but does not stop the run, because the handle remains usable
    // single-threaded; the count printed at the end shows what was really used.
    if (vell_renderer_set_threads(h, threads) != 0) {
      std::fprintf(stderr, "threads: %s\n", vell_renderer_last_error(h));
    }
    Scene s;
    std::vector<float> out(16 * kFrame);
    double busy = 0.0;
    double peak = 0.0;
    for (int f = 0; f < frames; ++f) {
      // Signal generation stays outside the timed span, so busy covers decoding alone.
      s.fill(f);
      const auto t0 = std::chrono::steady_clock::now();
      if (s.decode(h, 0x7FFF, out.data()) != 0) {
        std::fprintf(stderr, "decode failed: %s\n", vell_renderer_last_error(h));
        return 1;
      }
      busy += seconds_since(t0);
      for (float v : out) peak = std::max(peak, static_cast<double>(std::fabs(v)));
      // One pass is enough to keep, since the output is identical for any thread count; storing
      // both would feed the renderers the scene twice.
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

  vell::host::KernelSet ks;
  if (!vell::host::build_kernel_set(&ks)) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  render_speakers(decoded);
  render_binaural(decoded, ks);
  render_sofa(decoded, ks);
  return 0;
}
