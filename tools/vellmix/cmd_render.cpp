// vellmix render SCENE.json -o OUT.wav --target TARGET: a scene to a
// loudspeaker layout or to headphones.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cli.h"
#include "render_common.h"
#include "scene_render.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/field.h"

namespace vell::cli {

namespace {

// Renders a scene to one sound file, block by block. The options are first checked against the
// chosen target; then the scene and, for headphones, a head field configure a SceneRenderer, which
// is pulled until it returns zero frames while each block goes straight to the output file.
// Registration only binds the options, and the work starts when CLI11 runs the callback after
// parsing. Frames are counted at 48000 per second throughout, whatever output rate is asked for.
struct RenderArgs {
  std::string scene, out, target, hrtf, field, room = "default", format = "float32";
  // Negative means that --tail was not given. The option's range check rejects negative input, so
  // a user cannot pass this value.
  double tail = -1.0;
  double rate = 48000.0;
  bool quiet = false, timing = false;
};

void run_render(const RenderArgs& a) {
  const auto t0 = std::chrono::steady_clock::now();
  const Target target = parse_target(a.target);
  const bool headphones = target.kind != TargetKind::kLayout;
  if (!headphones && (!a.hrtf.empty() || !a.field.empty()))
    throw UsageError("--hrtf and --field apply to the binaural and sofa targets only");
  // The default and none are let through for the other targets, since the default is what an
  // absent option looks like here.
  if (target.kind != TargetKind::kSofa && a.room != "default" && a.room != "none")
    throw UsageError("--room applies to the sofa target only");
  const OutputSpec spec = parse_output(a.out, a.format, a.rate);
  // NaN passes CLI11's range check and would make the tail's frame count
  // undefined.
  if (std::isnan(a.tail)) throw UsageError("--tail: must be a number of seconds");
  // Also bounds the frame count below: 3600 s is 172800000 frames.
  if (a.tail > 3600.0) throw UsageError("--tail: at most 3600 seconds");

  // Everything is checked before any audio is read.
  const host::Scene scene = load_scene_checked(a.scene, target);

  RenderSetup setup;
  setup.target = target;
  // Declared outside the branch and ahead of the renderer, so it is destroyed after the renderer
  // that is set up from it.
  host::Field field;
  if (headphones) {
    setup.field = resolve_field(a.hrtf, a.field, &field, a.quiet);
  }
  if (target.kind == TargetKind::kSofa) {
    setup.room = parse_room(a.room);
    setup.room_on = a.room != "none";
  }
  double tail = a.tail;
  // Only a sofa render with its room on gets a default tail, as long as that room's decay. An
  // explicit 0 is kept and cuts the decay off.
  if (tail < 0) tail = target.kind == TargetKind::kSofa && setup.room_on ? room_decay_seconds(setup.room) : 0.0;
  // At 48000 whatever --rate says: a tail of 0.5 s is 24000 frames even for a 96000 Hz file.
  setup.tail_frames = static_cast<std::uint64_t>(std::llround(tail * 48000.0));

  SceneRenderer renderer(scene, setup);
  const int channels = renderer.channels();
  // Headphone targets have no loudspeaker layout to read, so they pass 0.
  const std::uint32_t layout = target.kind == TargetKind::kLayout ? target.layout->bitfield : 0;
  OutputFile output(spec, channels, layout);
  Progress progress(static_cast<double>(renderer.total_frames()) / 48000.0, a.quiet);

  std::vector<std::vector<float>> buf(static_cast<std::size_t>(channels),
                                      std::vector<float>(SceneRenderer::kBlock));
  // The pointers stay valid for the whole loop because buf is not resized after this.
  std::vector<float*> planes;
  for (auto& b : buf) planes.push_back(b.data());
  std::uint64_t done = 0;
  for (;;) {
    if (interrupted()) throw InputError(a.out + ": interrupted, nothing written");
    // The last block may be shorter than kBlock, so the write and the count use n and not the
    // buffer size.
    const std::size_t n = renderer.next(planes.data());
    if (n == 0) break;
    output.write(planes.data(), n);
    done += n;
    progress.update(static_cast<double>(done) / 48000.0);
  }
  output.finish();
  progress.finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a.quiet) {
    print_summary(output, static_cast<double>(done) / 48000.0, wall);
  }
  // With 2.0 s in total and 1.5 s in the engines, the last figure is 25.0%. Goes to stderr and is
  // printed even with --quiet.
  if (a.timing)
    std::fprintf(stderr, "timing: total %.3f s, engines %.3f s, outside the engines %.1f%%\n", wall,
                 renderer.engine_seconds(), 100.0 * (1.0 - renderer.engine_seconds() / wall));
}

}  // namespace

void add_render(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "render", "Render a scene to a loudspeaker layout or to headphones");
  auto a = std::make_shared<RenderArgs>();
  cmd->add_option("SCENE", a->scene, "Scene file (JSON, see docs/scene.md)")->required();
  cmd->add_option("-o,--output", a->out, "Sound file to write (.wav, .rf64, .w64, .flac, .aiff)")
      ->required();
  cmd->add_option("-t,--target", a->target,
                  "A layout (2.0, 5.1, 7.1.4, ...; see vellmix layouts), binaural or sofa")
      ->required();
  auto* hrtf = cmd->add_option("--hrtf", a->hrtf,
                               "SOFA file of head-related responses (converted once, then cached)");
  auto* field = cmd->add_option("--field", a->field, "Field folder written by vellmix sofa2field");
  hrtf->excludes(field);
  cmd->add_option("--room", a->room,
                  "sofa: none, default (6x5x3 m) or WIDTHxDEPTHxHEIGHT in metres");
  cmd->add_option("--tail", a->tail,
                  "Seconds rendered after the longest input (default: the room's decay for "
                  "sofa with a room, else 0)")
      ->check(CLI::Range(0.0, 3600.0));
  cmd->add_option("--rate", a->rate, "Output sample rate in Hz (default 48000)")
      ->check(CLI::Range(8000.0, 384000.0));
  cmd->add_option("--format", a->format, "float32 (default), pcm24 or pcm16");
  cmd->add_flag("-q,--quiet", a->quiet, "No progress and no summary");
  cmd->add_flag("--timing", a->timing, "Report the time spent inside the engines");
  cmd->callback([a] { run_render(*a); });
}

}  // namespace vell::cli
