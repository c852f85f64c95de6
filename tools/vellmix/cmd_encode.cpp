// vellmix encode SCENE.json -o CORE.wav --side-info SIDE.json: a reference
// encoder for the object decoder. The core is the scene's 5.1 render with the
// surround pair turned +90 degrees (the decoder turns it back); the side
// information is, per decoder frame and parameter band, the least-squares
// upmix from the core channels back to the objects.
#include <CLI/CLI.hpp>
#include <Eigen/Dense>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "render_common.h"
#include "scene_render.h"
#include "vellmix_host/kernel_set.h"
#include "vellmix_host/side_info.h"

namespace vell::cli {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSlot = 64;
constexpr int kBands = 64;
constexpr int kSlotsPerFrame = 24;
// The decoder delays its front channels by 640 frames before analysis and
// the surround spectra by 10 slots, so decoder frame k applies its upmix to
// the slots that end 10 slots before its own.
constexpr int kFrontSlots = 10;
constexpr int kParameterBands = 23;
// Starts of the 23 parameter bands in filter-bank bands, as the decoder maps them.
constexpr int kPb23[kParameterBands + 1] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                            12, 14, 16, 18, 20, 23, 26, 30, 35, 41, 48, 64};

// Hilbert transformer for the surround pair: odd taps 2 / (pi n), Blackman-Harris
// window, kHilbertDelay frames of delay (the other channels wait as long).
constexpr int kHilbertDelay = 2048;
// +90 degrees is minus the Hilbert transform (which turns cos into sin).
constexpr double kSurroundSign = -1.0;

class Hilbert {
 public:
  Hilbert() : taps_(kHilbertDelay + 1, 0.0), hist_(2 * kLen, 0.0) {
    for (int m = 1; m <= kHilbertDelay; m += 2) {
      // Four-term Blackman-Harris: side lobes below -92 dB keep the
      // transform's error under the filter bank's own above 100 Hz.
      const double x = kPi * m / (kHilbertDelay + 1);
      const double w = 0.35875 + 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) +
                       0.01168 * std::cos(3 * x);
      taps_[static_cast<std::size_t>(m)] = kSurroundSign * 2.0 / (kPi * m) * w;
    }
  }
  // One frame in, the transform of the frame kHilbertDelay back out.
  double step(double x) {
    // Each sample is stored twice so the window is always contiguous.
    hist_[pos_] = x;
    hist_[pos_ + kLen] = x;
    const double* centre = &hist_[pos_ + kLen - kHilbertDelay];  // D frames back
    double y = 0.0;
    for (int m = 1; m <= kHilbertDelay; m += 2)
      y += taps_[static_cast<std::size_t>(m)] * (centre[-m] - centre[m]);
    pos_ = (pos_ + 1) % kLen;
    return y;
  }

 private:
  static constexpr std::size_t kLen = 2 * kHilbertDelay + 1;
  std::vector<double> taps_;
  std::vector<double> hist_;
  std::size_t pos_ = 0;
};

// 64-band complex-modulated analysis with the decoder's prototype: band k
// centred on (k + 1/2) * 375 Hz, one value per 64-frame slot.
class Analysis {
 public:
  Analysis() : hist_(640, 0.0) {
    const double* w = host::qmf_prototype();
    for (int n = 0; n < 640; ++n) proto_[n] = w[n] * (((n / 128) % 2) != 0 ? -1.0 : 1.0);
  }
  static Eigen::MatrixXcd& modulation() {
    static Eigen::MatrixXcd e;
    if (e.rows() == 0) {
      e.resize(kBands, 128);
      for (int k = 0; k < kBands; ++k)
        for (int m = 0; m < 128; ++m) e(k, m) = std::polar(1.0, kPi * (k + 0.5) * m / 64.0);
    }
    return e;
  }
  // Takes the slot's 64 frames; writes 64 band values.
  void slot(const double* x, std::complex<double>* out) {
    std::copy(hist_.begin() + kSlot, hist_.end(), hist_.begin());
    std::copy(x, x + kSlot, hist_.end() - kSlot);
    Eigen::VectorXd z = Eigen::VectorXd::Zero(128);
    // z[m] = sum_q (-1)^q p[m + 128 q] x[newest - m - 128 q]
    for (int q = 0; q < 5; ++q)
      for (int m = 0; m < 128; ++m) {
        const double s = (q % 2) != 0 ? -1.0 : 1.0;
        z[m] += s * proto_[m + 128 * q] * hist_[static_cast<std::size_t>(639 - m - 128 * q)];
      }
    Eigen::Map<Eigen::VectorXcd>(out, kBands) = modulation() * z;
  }

 private:
  double proto_[640];
  std::vector<double> hist_;
};

struct EncodeArgs {
  std::string scene, out, side;
  bool quiet = false;
};

class Encoder {
 public:
  // Each frame's side information goes to `out` as soon as it is known.
  Encoder(std::size_t objects, std::uint64_t frames, host::SideInfoWriter* out)
      : n_(objects), signals_(5 + objects), analysis_(signals_), slot_in_(signals_),
        ring_(kSlotsPerFrame, std::vector<std::complex<double>>(signals_ * kBands)),
        frames_needed_(frames), out_(out) {
    for (auto& s : slot_in_) s.reserve(kSlot);
  }

  // One aligned frame: core (L R C Ls Rs) before the surround turn, objects.
  void push(const double* core5, const double* objects) {
    for (std::size_t c = 0; c < 5; ++c) slot_in_[c].push_back(core5[c]);
    for (std::size_t o = 0; o < n_; ++o) slot_in_[5 + o].push_back(objects[o]);
    if (slot_in_[0].size() == kSlot) run_slot();
  }
  // Zero frames until every frame's matrix is known.
  void finish() {
    std::vector<double> zero(std::max<std::size_t>(n_, 5), 0.0);
    while (frames_done_ < frames_needed_) push(zero.data(), zero.data());
  }
  std::uint64_t frames_done() const { return frames_done_; }

 private:
  void run_slot() {
    std::vector<std::complex<double>>& dst = ring_[static_cast<std::size_t>(slot_count_ % kSlotsPerFrame)];
    for (std::size_t s = 0; s < signals_; ++s) {
      analysis_[s].slot(slot_in_[s].data(), dst.data() + s * kBands);
      slot_in_[s].clear();
    }
    ++slot_count_;
    // Frame k uses slots 24 k - 10 .. 24 k + 13, ready once slot 24 k + 13 is.
    const std::int64_t j = slot_count_ - 1;
    if ((j - (kSlotsPerFrame - 1 - kFrontSlots)) % kSlotsPerFrame == 0 &&
        frames_done_ < frames_needed_)
      solve_frame();
  }

  void solve_frame() {
    host::DecoderSideInfo d;
    d.object_mask = (1u << n_) - 1;
    for (std::size_t o = 0; o < n_; ++o) {
      d.parameter_bands[o] = kParameterBands;
      d.n_dpoints[o] = 1;
      d.slope_idx[o] = 1;  // takes effect at slot 0: the fit is for this frame's slots
      d.dpoint_offsets[2 * o] = 0;
      d.dpoint_offsets[2 * o + 1] = 24;
    }
    // Slots of frames before the first are silence (the ring starts at zero).
    for (int pb = 0; pb < kParameterBands; ++pb) {
      Eigen::Matrix<double, 5, 5> c = Eigen::Matrix<double, 5, 5>::Zero();
      Eigen::MatrixXd r = Eigen::MatrixXd::Zero(5, static_cast<Eigen::Index>(n_));
      for (const auto& slot : ring_) {
        for (int b = kPb23[pb]; b < kPb23[pb + 1]; ++b) {
          std::complex<double> x[5];
          for (int ch = 0; ch < 5; ++ch) x[ch] = slot[static_cast<std::size_t>(ch * kBands + b)];
          for (int a = 0; a < 5; ++a) {
            for (int e = 0; e < 5; ++e) c(a, e) += std::real(x[a] * std::conj(x[e]));
            for (std::size_t o = 0; o < n_; ++o)
              r(a, static_cast<Eigen::Index>(o)) +=
                  std::real(x[a] * std::conj(slot[(5 + o) * kBands + static_cast<std::size_t>(b)]));
          }
        }
      }
      // A little ridge keeps silent or coincident channels from blowing up.
      const double ridge = 1e-12 * c.trace() + 1e-30;
      c.diagonal().array() += ridge;
      const Eigen::MatrixXd m = c.ldlt().solve(r);  // 5 x objects
      for (std::size_t o = 0; o < n_; ++o)
        for (int ch = 0; ch < 5; ++ch) {
          double g = m(ch, static_cast<Eigen::Index>(o));
          if (!std::isfinite(g)) g = 0.0;
          d.matrix[((o * 2) * 5 + static_cast<std::size_t>(ch)) * 23 + static_cast<std::size_t>(pb)] = g;
        }
    }
    std::string error;
    if (!out_->write(d, &error)) throw InputError(error);
    ++frames_done_;
  }

  std::size_t n_, signals_;
  std::vector<Analysis> analysis_;
  std::vector<std::vector<double>> slot_in_;
  std::vector<std::vector<std::complex<double>>> ring_;
  std::int64_t slot_count_ = 0;
  std::uint64_t frames_needed_ = 0, frames_done_ = 0;
  host::SideInfoWriter* out_;
};

void run_encode(const EncodeArgs& a) {
  const auto t0 = std::chrono::steady_clock::now();
  const Target target = parse_target("5.1");
  const OutputSpec spec = parse_output(a.out, "float32", 48000.0);
  if (a.side.empty()) throw UsageError("--side-info: required");
  const host::Scene scene = load_scene_checked(a.scene, target);
  if (scene.objects.empty()) throw InputError(a.scene + ": objects: encode needs at least one object");

  RenderSetup setup;
  setup.target = target;
  SceneRenderer renderer(scene, setup);
  const std::size_t n = scene.objects.size();
  const std::uint64_t length = renderer.total_frames();

  // Objects wait here until the 5.1 render of the same frames comes out.
  std::vector<std::deque<float>> pending(n);
  renderer.set_input_hook([&](const SceneInputs& in, std::size_t frames) {
    for (std::size_t o = 0; o < n; ++o) pending[o].insert(pending[o].end(), in.plane(o), in.plane(o) + frames);
  });

  OutputFile core(spec, 6, target.layout->bitfield);
  PendingOutput side(a.side, PendingOutput::Kind::kFile);
  host::SideInfoHeader header;
  header.length = length;
  header.frames = host::side_info_frames_for(length);
  for (const host::SceneObject& o : scene.objects) header.objects.push_back(o.name);
  header.dc_filter = true;
  host::SideInfoWriter side_writer;
  std::string error;
  if (!side_writer.open(side.path().string(), header, &error)) throw InputError(a.side + ": cannot create");
  Encoder enc(n, header.frames, &side_writer);
  Hilbert hil[2];
  // Front channels and LFE wait for the surround transform.
  std::vector<std::deque<float>> delay(4, std::deque<float>(kHilbertDelay, 0.0f));
  Progress progress(static_cast<double>(length) / 48000.0, a.quiet);

  std::vector<std::vector<float>> buf(6, std::vector<float>(SceneRenderer::kBlock));
  std::vector<float*> planes;
  for (auto& b : buf) planes.push_back(b.data());
  std::vector<std::vector<float>> cbuf(6, std::vector<float>(SceneRenderer::kBlock));
  std::vector<float*> cplanes;
  for (auto& b : cbuf) cplanes.push_back(b.data());
  std::vector<double> objs(n);
  std::uint64_t in_done = 0, out_done = 0;
  auto emit = [&](const double f[6], std::size_t& fill) {
    // f: L R C LFE Ls Rs of one aligned frame (zeros after the end).
    const double s0 = hil[0].step(f[4]), s1 = hil[1].step(f[5]);
    const int map[4] = {0, 1, 2, 3};
    float front[4];
    for (int c = 0; c < 4; ++c) {
      delay[static_cast<std::size_t>(c)].push_back(static_cast<float>(f[map[c]]));
      front[c] = delay[static_cast<std::size_t>(c)].front();
      delay[static_cast<std::size_t>(c)].pop_front();
    }
    if (in_done++ < kHilbertDelay) return;
    if (out_done >= length) return;
    for (int c = 0; c < 4; ++c) cbuf[static_cast<std::size_t>(c)][fill] = front[c];
    cbuf[4][fill] = static_cast<float>(s0);
    cbuf[5][fill] = static_cast<float>(s1);
    ++fill;
    ++out_done;
    if (fill == SceneRenderer::kBlock) {
      core.write(cplanes.data(), fill);
      fill = 0;
    }
  };
  std::size_t fill = 0;
  std::uint64_t rendered = 0;
  for (;;) {
    check_interrupted();
    const std::size_t got = renderer.next(planes.data());
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      double f[6];
      for (int c = 0; c < 6; ++c) f[c] = static_cast<double>(buf[static_cast<std::size_t>(c)][i]);
      for (std::size_t o = 0; o < n; ++o) {
        objs[o] = pending[o].empty() ? 0.0 : static_cast<double>(pending[o].front());
        if (!pending[o].empty()) pending[o].pop_front();
      }
      const double core5[5] = {f[0], f[1], f[2], f[4], f[5]};
      enc.push(core5, objs.data());
      emit(f, fill);
    }
    rendered += got;
    progress.update(static_cast<double>(rendered) / 48000.0);
  }
  const double zero[6] = {0, 0, 0, 0, 0, 0};
  while (out_done < length) emit(zero, fill);
  if (fill > 0) core.write(cplanes.data(), fill);
  enc.finish();
  if (!side_writer.close(&error)) throw InputError(a.side + ": cannot write");
  core.finish();
  side.commit();
  progress.finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a.quiet) {
    print_summary(core, static_cast<double>(length) / 48000.0, wall);
    std::printf("%s: %zu objects, %llu decoder frames\n", a.side.c_str(), n,
                static_cast<unsigned long long>(enc.frames_done()));
  }
}

}  // namespace

void add_encode(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "encode", "Reference encoder: a scene to 5.1 core channels and decoder side information");
  auto a = std::make_shared<EncodeArgs>();
  cmd->add_option("SCENE", a->scene, "Scene file (JSON, at most 15 objects)")->required();
  cmd->add_option("-o,--output", a->out, "Core channels to write (5.1: L R C LFE Ls Rs)")
      ->required();
  cmd->add_option("--side-info", a->side, "Side information to write (JSON, docs/side_info.md)")
      ->required();
  cmd->add_flag("-q,--quiet", a->quiet, "No progress and no summary");
  cmd->callback([a] { run_encode(*a); });
}

}  // namespace vell::cli
