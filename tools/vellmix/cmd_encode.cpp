// vellmix encode SCENE.json -o CORE.wav --side-info SIDE.json: a reference
// encoder for the object decoder. The core is the scene's 5.1 render with the
// surround pair turned +90 degrees (the decoder turns it back); the side
// information is, per decoder frame and parameter band, the least-squares
// upmix from the core channels back to the objects.
#include <CLI/CLI.hpp>
#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

// The core as the decoder expects it, a block at a time: L R C LFE delayed
// by kHilbertDelay, Ls Rs turned +90 degrees with the same delay. The
// turn is a 4097-tap filter, applied by overlap-save with one complex
// transform for both surround channels (Ls real, Rs imaginary: the filter
// is real, so the two stay apart).
class CoreTurn {
 public:
  static constexpr std::size_t kMaxBlock = SceneRenderer::kBlock;
  static constexpr std::size_t kHistory = 2 * kHilbertDelay;  // filter length - 1
  static constexpr std::size_t kFft = 8192;
  static_assert(kHistory + kMaxBlock <= kFft, "a block and the history fit one transform");

  CoreTurn() : hist_(6, std::vector<double>(kHistory + kMaxBlock, 0.0)), time_(kFft) {
    // h[d + m] = tap(m), h[d - m] = -tap(m) for odd m: y[t] = sum_i h[i] x[t - i]
    // is the turned sample d frames back.
    std::vector<std::complex<double>> h(kFft, 0.0);
    for (int m = 1; m < kHilbertDelay; m += 2) {
      // Four-term Blackman-Harris: side lobes below -92 dB keep the
      // transform's error under the decoder's own above 100 Hz.
      const double x = kPi * m / kHilbertDelay;
      const double w = 0.35875 + 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) +
                       0.01168 * std::cos(3 * x);
      const double tap = kSurroundSign * 2.0 / (kPi * m) * w;
      h[static_cast<std::size_t>(kHilbertDelay + m)] = tap;
      h[static_cast<std::size_t>(kHilbertDelay - m)] = -tap;
    }
    fft_.fwd(filter_, h);
  }
  // 6 planes of n (at most kMaxBlock) frames in, L R C LFE Ls Rs (null:
  // silence); the same frames kHilbertDelay earlier out.
  void process(const float* const* in, std::size_t n, float* const* out) {
    constexpr std::size_t d = kHilbertDelay;
    for (std::size_t c = 0; c < 6; ++c) {
      std::vector<double>& h = hist_[c];  // [0, kHistory) history, then the new frames
      for (std::size_t k = 0; k < n; ++k)
        h[kHistory + k] = in != nullptr ? static_cast<double>(in[c][k]) : 0.0;
      if (c < 4)
        for (std::size_t k = 0; k < n; ++k) out[c][k] = static_cast<float>(h[d + k]);
    }
    // Circular convolution without wrap for outputs kHistory .. kHistory + n - 1.
    for (std::size_t i = 0; i < kFft; ++i)
      time_[i] = i < kHistory + n ? std::complex<double>(hist_[4][i], hist_[5][i]) : 0.0;
    fft_.fwd(spectrum_, time_);
    for (std::size_t i = 0; i < kFft; ++i) spectrum_[i] *= filter_[i];
    fft_.inv(time_, spectrum_);
    for (std::size_t k = 0; k < n; ++k) {
      out[4][k] = static_cast<float>(time_[kHistory + k].real());
      out[5][k] = static_cast<float>(time_[kHistory + k].imag());
    }
    for (std::vector<double>& h : hist_)
      std::copy(h.begin() + static_cast<std::ptrdiff_t>(n),
                h.begin() + static_cast<std::ptrdiff_t>(n + kHistory), h.begin());
  }

 private:
  Eigen::FFT<double> fft_;
  std::vector<std::vector<double>> hist_;
  std::vector<std::complex<double>> filter_, spectrum_, time_;
};

// 64-band complex-modulated analysis with the decoder's prototype: band k
// centred on (k + 1/2) * 375 Hz, one value per 64-frame slot. The window
// stage is per signal; the modulation is one matrix product for all signals
// of a slot (Encoder::run_slot).
class Analysis {
 public:
  Analysis() : hist_(640, 0.0) {
    const double* w = host::qmf_prototype();
    for (int n = 0; n < 640; ++n) proto_[n] = w[n] * (((n / 128) % 2) != 0 ? -1.0 : 1.0);
  }
  // Real and imaginary parts of exp(i pi (k + 1/2) m / 64), bands x 128.
  static const Eigen::MatrixXd& modulation(bool imaginary) {
    static const Eigen::MatrixXd e[2] = {make(false), make(true)};
    return e[imaginary ? 1 : 0];
  }
  // Takes the slot's 64 frames; writes the 128 windowed sums the
  // modulation turns into band values.
  void slot(const double* x, double* z) {
    std::copy(hist_.begin() + kSlot, hist_.end(), hist_.begin());
    std::copy(x, x + kSlot, hist_.end() - kSlot);
    // z[m] = sum_q (-1)^q p[m + 128 q] x[newest - m - 128 q]
    for (int m = 0; m < 128; ++m) z[m] = 0.0;
    for (int q = 0; q < 5; ++q)
      for (int m = 0; m < 128; ++m) {
        const double sign = (q % 2) != 0 ? -1.0 : 1.0;
        z[m] += sign * proto_[m + 128 * q] * hist_[static_cast<std::size_t>(639 - m - 128 * q)];
      }
  }

 private:
  static Eigen::MatrixXd make(bool imaginary) {
    Eigen::MatrixXd e(kBands, 128);
    for (int k = 0; k < kBands; ++k)
      for (int m = 0; m < 128; ++m) {
        const double a = kPi * (k + 0.5) * m / 64.0;
        e(k, m) = imaginary ? std::sin(a) : std::cos(a);
      }
    return e;
  }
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
  // `name`: the side-information file as the user gave it, for messages.
  Encoder(std::size_t objects, std::uint64_t frames, host::SideInfoWriter* out, std::string name)
      : name_(std::move(name)), n_(objects), signals_(5 + objects), analysis_(signals_), slot_in_(signals_),
        ring_(kSlotsPerFrame, std::vector<std::complex<double>>(signals_ * kBands)),
        frames_needed_(frames), out_(out), z_(128, static_cast<Eigen::Index>(signals_)),
        re_(kBands, static_cast<Eigen::Index>(signals_)), im_(kBands, static_cast<Eigen::Index>(signals_)) {
    for (auto& s : slot_in_) s.reserve(kSlot);
  }

  // Aligned frames: core (L R C Ls Rs) before the surround turn, then the
  // objects; null planes are silence.
  void push(const float* const* signals, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      for (std::size_t s = 0; s < signals_; ++s)
        slot_in_[s].push_back(signals != nullptr ? static_cast<double>(signals[s][i]) : 0.0);
      if (slot_in_[0].size() == kSlot) run_slot();
    }
  }
  // Zero frames until every frame's matrix is known.
  void finish() {
    while (frames_done_ < frames_needed_) push(nullptr, kSlot);
  }
  std::uint64_t frames_done() const { return frames_done_; }

 private:
  void run_slot() {
    std::vector<std::complex<double>>& dst = ring_[static_cast<std::size_t>(slot_count_ % kSlotsPerFrame)];
    for (std::size_t s = 0; s < signals_; ++s) {
      analysis_[s].slot(slot_in_[s].data(), z_.col(static_cast<Eigen::Index>(s)).data());
      slot_in_[s].clear();
    }
    re_.noalias() = Analysis::modulation(false) * z_;
    im_.noalias() = Analysis::modulation(true) * z_;
    for (std::size_t s = 0; s < signals_; ++s)
      for (int k = 0; k < kBands; ++k)
        dst[s * kBands + static_cast<std::size_t>(k)] = {re_(k, static_cast<Eigen::Index>(s)),
                                                         im_(k, static_cast<Eigen::Index>(s))};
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
    if (!out_->write(d, &error)) throw InputError(name_ + ": write failed");
    ++frames_done_;
  }

  std::string name_;
  std::size_t n_, signals_;
  std::vector<Analysis> analysis_;
  std::vector<std::vector<double>> slot_in_;
  std::vector<std::vector<std::complex<double>>> ring_;
  std::int64_t slot_count_ = 0;
  std::uint64_t frames_needed_ = 0, frames_done_ = 0;
  host::SideInfoWriter* out_;
  Eigen::MatrixXd z_, re_, im_;  // windowed sums and band values, one column per signal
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
  Encoder enc(n, header.frames, &side_writer, a.side);
  CoreTurn turn;
  Progress progress(static_cast<double>(length) / 48000.0, a.quiet);

  constexpr std::size_t kBlock = SceneRenderer::kBlock;
  std::vector<std::vector<float>> buf(6, std::vector<float>(kBlock));
  std::vector<float*> planes;
  for (auto& b : buf) planes.push_back(b.data());
  std::vector<std::vector<float>> cbuf(6, std::vector<float>(kBlock));
  std::vector<float*> cplanes;
  for (auto& b : cbuf) cplanes.push_back(b.data());
  std::vector<std::vector<float>> obuf(n, std::vector<float>(kBlock));
  // Encoder signals: L R C Ls Rs of the render, then the objects.
  std::vector<const float*> signals = {planes[0], planes[1], planes[2], planes[4], planes[5]};
  for (auto& b : obuf) signals.push_back(b.data());
  std::uint64_t turned = 0, out_done = 0;
  // The turned core runs kHilbertDelay frames late: its first frames are
  // dropped, and as many frames of silence follow the render.
  auto write_core = [&](const float* const* in, std::size_t frames) {
    turn.process(in, frames, cplanes.data());
    const std::size_t skip = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames, turned < kHilbertDelay ? kHilbertDelay - turned : 0));
    turned += frames;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames - skip, length - out_done));
    if (take == 0) return;
    std::vector<float*> at;
    for (float* p : cplanes) at.push_back(p + skip);
    core.write(at.data(), take);
    out_done += take;
  };
  std::uint64_t rendered = 0;
  for (;;) {
    if (interrupted()) throw InputError(a.out + ": interrupted, nothing written");
    const std::size_t got = renderer.next(planes.data());
    if (got == 0) break;
    for (std::size_t o = 0; o < n; ++o) {
      if (pending[o].size() < got) throw std::logic_error("render ahead of its inputs");
      std::copy_n(pending[o].begin(), got, obuf[o].begin());
      pending[o].erase(pending[o].begin(), pending[o].begin() + static_cast<std::ptrdiff_t>(got));
    }
    enc.push(signals.data(), got);
    write_core(planes.data(), got);
    rendered += got;
    progress.update(static_cast<double>(rendered) / 48000.0);
  }
  while (out_done < length)
    write_core(nullptr, static_cast<std::size_t>(
                            std::min<std::uint64_t>(kBlock, length - out_done + kHilbertDelay)));
  enc.finish();
  if (!side_writer.close(&error)) throw InputError(a.side + ": cannot write");
  core.finish();
  side.commit();
  progress.finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a.quiet) {
    print_summary(core, static_cast<double>(length) / 48000.0, wall,
                  "; " + a.side + ": " + std::to_string(n) + " objects, " +
                      std::to_string(enc.frames_done()) + " decoder frames");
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
  cmd->add_option("--side-info", a->side, "Side information to write (JSON Lines, docs/side_info.md)")
      ->required();
  cmd->add_flag("-q,--quiet", a->quiet, "No progress and no summary");
  cmd->callback([a] { run_encode(*a); });
}

}  // namespace vell::cli
