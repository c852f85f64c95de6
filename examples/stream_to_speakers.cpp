// Streams a mono file onto 5.1 with the speaker adapter, moving it from the
// left speaker to the right one over its length (the renderer ramps the
// gains). Reads in pieces of any size; the output is aligned with the input
// and flush() drains what the adapter holds back.
//   stream_to_speakers IN.wav OUT.wav
#include <algorithm>
#include <cstdio>
#include <vector>

#include "vellmix_host/audio.h"
#include "vellmix_host/stream.h"

int main(int argc, char** argv) try {
  if (argc != 3) return std::fprintf(stderr, "usage: stream_to_speakers IN.wav OUT.wav\n"), 2;
  vell::host::ResampledReader in(argv[1], 48000.0);  // any rate in, 48 kHz out
  if (in.channels() != 1) return std::fprintf(stderr, "%s: not a mono file\n", argv[1]), 1;
  vell::host::SpeakerStream stream(0xF);  // 5.1: L R C LFE Ls Rs
  vell::host::SpeakerEvent at_left, to_right;  // object 0: x = 0 is left, 32767 right
  to_right.objects[0].x = 32767;
  to_right.ramp = static_cast<std::uint32_t>(std::min<std::int64_t>(in.frames(), 1 << 30));
  stream.add_event(at_left);
  stream.add_event(to_right);
  vell::host::WriteOptions options;
  options.channels = stream.output_channels();
  options.format = vell::host::SampleFormat::kPcm24;
  options.layout_bitfield = stream.layout();  // WAV channel mask of 5.1
  vell::host::AudioWriter out(argv[2], options);
  constexpr std::size_t kPiece = 1000;  // not the engine's 256-frame block
  std::vector<float> mono(kPiece), speakers(6 * kPiece);
  float* read_to[] = {mono.data()};
  const float* objects[16] = {nullptr, mono.data()};  // plane 0 LFE, 1 + o object o; null: silence
  float* outs[6];
  for (int c = 0; c < 6; ++c) outs[c] = speakers.data() + c * kPiece;
  while (std::size_t got = in.read(read_to, kPiece)) out.write(outs, stream.process(objects, got, outs));
  while (std::size_t got = stream.flush(outs, kPiece)) out.write(outs, got);
  out.close();  // reports a file that cannot be finished
  return 0;
} catch (const std::exception& e) {
  return std::fprintf(stderr, "%s\n", e.what()), 1;
}
