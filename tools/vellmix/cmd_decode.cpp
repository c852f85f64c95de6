// vellmix decode CORE.wav SIDE.json -o OBJECTS.wav: the object decoder on a
// 5.1 core and its side information; one output channel per object, aligned
// with the core (the decoder's latency removed).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "render_common.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/side_info.h"
#include "vellmix_host/stream.h"

namespace vell::cli {

namespace {

struct DecodeArgs {
  std::string core, side, out, format = "float32";
  unsigned threads = 1;
  bool quiet = false;
};

void run_decode(const DecodeArgs& a) {
  const auto t0 = std::chrono::steady_clock::now();
  const OutputSpec spec = parse_output(a.out, a.format, 48000.0);
  host::SideInfoReader side;
  std::string error;
  if (!side.open(a.side, &error)) throw InputError(error);
  const host::SideInfoHeader& info = side.header();
  const host::AudioInfo ci = host::probe_audio(a.core);
  if (ci.channels != 6)
    throw InputError(a.core + ": has " + std::to_string(ci.channels) +
                     " channels; the core is 5.1 (L R C LFE Ls Rs)");
  if (ci.sample_rate != 48000.0)
    throw InputError(a.core + ": is at " + std::to_string(static_cast<int>(ci.sample_rate)) +
                     " Hz; the decoder runs at 48000 Hz");
  if (ci.frames < 0 || static_cast<std::uint64_t>(ci.frames) != info.length)
    throw InputError(a.side + ": length " + std::to_string(info.length) + " does not match " +
                     a.core + " (" + std::to_string(ci.frames) + " frames)");

  // The core's mask, when it has one, says where each channel is; a file
  // without one is taken in 5.1 order. 5.1 written with the back pair
  // (mask 0x3F) stores the same order.
  constexpr std::uint32_t kBack51 = 0x3F;
  host::AudioReader reader(a.core, ci.channel_mask == kBack51 ? 0 : 0xF);  // L R C LFE Ls Rs
  host::DecoderOptions opt;
  opt.threads = a.threads;
  opt.dc_filter = info.dc_filter;
  host::DecoderStream dec(opt);
  const int n = static_cast<int>(info.objects.size());
  OutputFile out(spec, n, 0);
  Progress progress(static_cast<double>(info.length) / 48000.0, a.quiet);

  constexpr std::size_t kFrame = host::DecoderStream::kFrame;
  std::vector<std::vector<float>> in(6, std::vector<float>(kFrame));
  std::vector<float*> rd;
  for (auto& b : in) rd.push_back(b.data());
  std::vector<float*> at(6);
  // Decoder input: core channels 0..4 (L R C Ls Rs), then the LFE.
  const float* dec_in[6] = {in[0].data(), in[1].data(), in[2].data(),
                            in[4].data(), in[5].data(), in[3].data()};
  std::vector<std::vector<float>> res(16, std::vector<float>(kFrame));
  std::vector<float*> dec_out;
  for (auto& b : res) dec_out.push_back(b.data());
  std::vector<const float*> objects(static_cast<std::size_t>(n));
  for (int o = 0; o < n; ++o) objects[static_cast<std::size_t>(o)] = res[static_cast<std::size_t>(1 + o)].data();

  const std::uint64_t frames = host::side_info_frames_for(info.length);
  std::uint64_t written = 0, frame = 0, fed = 0;
  host::DecoderSideInfo frame_info;
  auto queue = [&] {
    if (!side.next(&frame_info, &error)) throw InputError(error);
    if (!dec.set_side_info(frame, frame_info)) throw std::logic_error("side information queue full");
    ++frame;
  };
  auto put = [&](std::size_t got) {
    got = static_cast<std::size_t>(std::min<std::uint64_t>(got, info.length - written));
    if (got > 0) out.write(objects.data(), got);
    written += got;
  };
  while (fed < info.length) {
    if (interrupted()) throw InputError(a.out + ": interrupted, nothing written");
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFrame, info.length - fed));
    std::size_t got = 0;
    while (got < want) {
      for (std::size_t c = 0; c < 6; ++c) at[c] = rd[c] + got;
      const std::size_t r = reader.read(at.data(), want - got);
      if (r == 0) throw InputError(a.core + ": ends after " + std::to_string(fed + got) +
                                   " of " + std::to_string(info.length) + " frames");
      got += r;
    }
    queue();
    put(dec.process(dec_in, got, dec_out.data()));
    fed += got;
    progress.update(static_cast<double>(written) / 48000.0);
  }
  // The frames the decoder still holds need the side information after the end.
  while (frame < frames) queue();
  // Frames beyond those needed are read only to check the file is whole.
  while (side.next(&frame_info, &error)) {
  }
  if (!error.empty()) throw InputError(error);
  while (written < info.length) {
    const std::size_t got = dec.flush(dec_out.data(), kFrame);
    if (got == 0) break;
    put(got);
  }
  if (written != info.length) throw std::logic_error("decoder delivered too few frames");
  out.finish();
  progress.finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a.quiet) print_summary(out, static_cast<double>(written) / 48000.0, wall);
}

}  // namespace

void add_decode(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "decode", "Object decoder: 5.1 core channels and side information to one channel per object");
  auto a = std::make_shared<DecodeArgs>();
  cmd->add_option("CORE", a->core, "Core channels (5.1 sound file, 48 kHz)")->required();
  cmd->add_option("SIDE", a->side, "Side information (JSON Lines, docs/side_info.md)")->required();
  cmd->add_option("-o,--output", a->out, "Objects to write, one channel each")->required();
  cmd->add_option("--threads", a->threads, "Decoder participants (1 .. 15)")
      ->check(CLI::Range(1u, 15u));
  cmd->add_option("--format", a->format, "float32 (default), pcm24 or pcm16");
  cmd->add_flag("-q,--quiet", a->quiet, "No progress and no summary");
  cmd->callback([a] { run_decode(*a); });
}

}  // namespace vell::cli
