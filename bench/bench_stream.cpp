// Streaming adapters against their engines called directly: the same work
// through the adapter (planar float in 1000-frame pieces, block staging,
// format conversion, latency ring) and through the engine in its own block
// with its input already in its own format. The difference of the two
// real-time factors is what the adapter costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "vellmix_core.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/spherical_head.h"
#include "vellmix_host/stream.h"

namespace {

namespace host = vell::host;

// Measures four engines in two ways, BM_StreamAdapter through a host::StreamAdapter and
// BM_EngineDirect through the vell_ C functions. The benchmark argument is cast to Engine and
// picks the setup, which is finished before the timed loop starts. kernels() and field() build
// tables that both ways share, and all_objects() supplies both decoder runs. Other scene settings
// are written out in make_stream and again in BM_EngineDirect, so a change to one needs the same
// change in the other to keep the factors comparable.
enum Engine { kDecoder, kSpeaker, kBinaural, kSofa };
// Indexed by Engine, so the order must follow the enum.
constexpr const char* kNames[] = {"decoder 15 objects", "speaker 7.1.4", "binaural 16 objects",
                                  "sofa 16 sources, room"};

// Built on the first call and kept until the program ends, so the data pointers handed to the
// engines stay valid while their handles live.
const host::KernelSet& kernels() {
  static const host::KernelSet ks = [] {
    host::KernelSet k;
    host::build_kernel_set(&k);
    return k;
  }();
  return ks;
}

// Models the head at the band frequencies of kernels() and stores that same list in the field, so
// coefficients and bands stay matched.
const host::Field& field() {
  static const host::Field f = [] {
    const auto head = host::spherical_head(kernels().band_frequencies);
    host::Field out;
    out.coefficients = head.coefficients;
    out.delays = head.delays;
    for (int i = 0; i < 4; ++i) out.limits[i] = head.limits[i];
    out.band_frequencies = kernels().band_frequencies;
    return out;
  }();
  return f;
}

host::DecoderSideInfo all_objects() {
  host::DecoderSideInfo s;
  s.object_mask = 0x7FFF;
  // Each object owns 2 x 5 x 23 values, and only the first 5 x 23 part is written, with 0.7 in all
  // 23 bands of column o % 5. Object 7 starts at (14 * 5 + 2) * 23 = 1656 and ends at 1678.
  for (int o = 0; o < 15; ++o)
    for (int b = 0; b < 23; ++b) s.matrix[((o * 2) * 5 + o % 5) * 23 + b] = 0.7;
  return s;
}

// The caller owns the adapter, whose scene is already set. A value outside the enum gives null,
// and BM_StreamAdapter uses the result straight away, so registered arguments must stay within 0
// to 3.
std::unique_ptr<host::StreamAdapter> make_stream(Engine e) {
  switch (e) {
    case kDecoder: {
      auto d = std::make_unique<host::DecoderStream>();
      d->set_side_info(0, all_objects());
      return d;
    }
    case kSpeaker: {
      auto s = std::make_unique<host::SpeakerStream>(0xA1F);
      host::SpeakerEvent ev;
      for (int o = 0; o < 15; ++o) ev.objects[o].x = static_cast<std::uint16_t>(2000 * o);
      s->add_event(ev);
      return s;
    }
    case kBinaural: {
      auto b = std::make_unique<host::BinauralStream>(kernels(), host::dry_binaural_room());
      for (int o = 0; o < 16; ++o) {
        host::BinauralObject u;
        u.object = o;
        for (int k = 0; k < 77; ++k) u.ears[0][k] = u.ears[1][k] = 0.5;
        b->set_object(u);
      }
      return b;
    }
    case kSofa: {
      auto f = std::make_unique<host::SofaStream>(kernels(), field(), host::SofaRoom{});
      for (int o = 0; o < 16; ++o) {
        host::SofaSource u;
        u.source = o;
        // x runs from -0.8 to 0.7; y and z keep the defaults of SofaSource, while the direct run
        // writes 1.0 and 0.0 itself.
        u.xyz[0] = 0.1 * o - 0.8;
        f->set_source(u);
      }
      return f;
    }
  }
  return nullptr;
}

void BM_StreamAdapter(benchmark::State& state) {
  const auto e = static_cast<Engine>(state.range(0));
  const std::unique_ptr<host::StreamAdapter> a = make_stream(e);
  // Not a multiple of the 256, 512 or 1536 frames used in the direct runs, so the work per call is
  // uneven: with 512-frame blocks, 1000, 2000 and 3000 frames complete 1, 3 and 5 blocks. Only the
  // average over many iterations is meaningful.
  constexpr std::size_t kPiece = 1000;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.25f, 0.25f);
  std::vector<std::vector<float>> in(static_cast<std::size_t>(a->input_channels()),
                                     std::vector<float>(kPiece));
  for (auto& p : in)
    for (float& v : p) v = u(rng);
  std::vector<std::vector<float>> out(static_cast<std::size_t>(a->output_channels()),
                                      std::vector<float>(kPiece));
  // These pointers stay valid because no channel vector is resized after this point.
  std::vector<const float*> ip;
  std::vector<float*> op;
  for (auto& p : in) ip.push_back(p.data());
  for (auto& p : out) op.push_back(p.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(a->process(ip.data(), kPiece, op.data()));
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations()) * kPiece;
  state.counters["realtime_factor"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
  state.SetLabel(kNames[e]);
}

void BM_EngineDirect(benchmark::State& state) {
  const auto e = static_cast<Engine>(state.range(0));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.25f, 0.25f);
  // Frames per call of the chosen engine; each branch must set it, or the real-time factor comes
  // out as zero.
  std::size_t block = 0;
  if (e == kDecoder) {
    vell_renderer* h = vell_renderer_create();
    const host::DecoderSideInfo s = all_objects();
    std::vector<float> pcm(5 * 1536), lfe(1536), o(16 * 1536);
    for (float& v : pcm) v = u(rng);
    for (auto _ : state) {
      benchmark::DoNotOptimize(vell_renderer_process(h, pcm.data(), lfe.data(), s.object_mask,
                                                     s.parameter_bands, s.n_dpoints, s.slope_idx,
                                                     s.dpoint_offsets, s.matrix, s.clipgain,
                                                     s.phase_new, s.output_scale, o.data()));
      benchmark::ClobberMemory();
    }
    vell_renderer_destroy(h);
    block = 1536;
  } else if (e == kSpeaker) {
    vell_speaker_renderer* h = vell_speaker_renderer_create(0xA1F);
    std::vector<float> pcm(16 * 256);
    std::vector<double> o(12 * 256);
    for (float& v : pcm) v = u(rng);
    std::uint32_t off = 0, ramp = 0;
    std::uint16_t coords[45] = {};
    for (int k = 0; k < 15; ++k) coords[3 * k] = static_cast<std::uint16_t>(2000 * k);
    // Sends the only event, at offset 0 with a ramp of 0, before timing starts. The timed calls
    // then pass an event count of 0 and null metadata, so they carry no event handling.
    vell_speaker_renderer_process(h, pcm.data(), 256, 1, &off, &ramp, coords, nullptr, nullptr,
                                  nullptr, o.data());
    for (auto _ : state) {
      benchmark::DoNotOptimize(vell_speaker_renderer_process(h, pcm.data(), 256, 0, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr,
                                                             o.data()));
      benchmark::ClobberMemory();
    }
    vell_speaker_renderer_destroy(h);
    block = 256;
  } else {
    const auto& ks = kernels();
    std::vector<double> x(16 * 512), o(2 * 512);
    // Converted to double here, so the timed loop does not pay for the conversion.
    for (double& v : x) v = static_cast<double>(u(rng));
    if (e == kBinaural) {
      vell_binaural_renderer* h = vell_binaural_renderer_create();
      vell_binaural_renderer_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                               ks.entries.data(), ks.weights.data(), ks.entry_count,
                                               ks.synthesis_matrix.data(), ks.synthesis_window.data());
      const host::BinauralRoom r = host::dry_binaural_room();
      vell_binaural_renderer_configure_room(h, 64, 0, nullptr, nullptr, r.room_delays,
                                            r.feedback_matrix, r.late_delay, r.line_gains.data(),
                                            r.late_gains.data(), r.ear_gains.data(), 0, nullptr,
                                            nullptr, nullptr);
      // 4928 is 16 objects x 2 ears x 77 weights x 2 doubles. The loop sets the first double of
      // each pair to 0.5 and leaves the second at zero.
      std::vector<double> w(4928, 0.0), sends(16, 0.0);
      for (std::size_t k = 0; k < w.size(); k += 2) w[k] = 0.5;
      for (auto _ : state) {
        benchmark::DoNotOptimize(
            vell_binaural_renderer_process(h, x.data(), w.data(), sends.data(), 1.0, o.data()));
        benchmark::ClobberMemory();
      }
      vell_binaural_renderer_destroy(h);
    } else {
      vell_sofa_binaural* h = vell_sofa_binaural_create();
      vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                           ks.entries.data(), ks.weights.data(), ks.entry_count,
                                           ks.synthesis_matrix.data(), ks.synthesis_window.data());
      const host::Field& f = field();
      vell_sofa_binaural_configure_field(h, f.coefficients.data(), f.delays.data(), f.limits,
                                         f.band_frequencies.data(), f.reference_distance);
      const host::SofaRoom r;
      vell_sofa_binaural_configure_room(h, r.size, r.listener, r.wall_gains, r.late_line_lengths,
                                        r.late_line_gains, r.speed_of_sound, r.damping,
                                        r.late_output_gain, r.allpass_lengths,
                                        r.allpass_coefficients, 1, 1);
      // Sources are set once, after kernels, field and room are configured, so the timed calls
      // render a scene that does not move.
      for (std::uint32_t s = 0; s < 16; ++s) {
        const double xyz[3] = {0.1 * s - 0.8, 1.0, 0.0};
        vell_sofa_binaural_set_source(h, s, xyz, 1, 1.0, 1, 0, 1);
      }
      for (auto _ : state) {
        benchmark::DoNotOptimize(vell_sofa_binaural_process(h, x.data(), 512, o.data(), 1.0));
        benchmark::ClobberMemory();
      }
      vell_sofa_binaural_destroy(h);
    }
    block = 512;
  }
  const double frames = static_cast<double>(state.iterations()) * static_cast<double>(block);
  state.counters["realtime_factor"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
  state.SetLabel(kNames[e]);
}

}  // namespace

// DenseRange includes both ends, so 0 to 3 covers each Engine value.
BENCHMARK(BM_StreamAdapter)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(BM_EngineDirect)->DenseRange(0, 3)->UseRealTime();
