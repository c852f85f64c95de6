// Sound-file headers and bodies through the host audio layer: any bytes end
// in an AudioError naming the file, or in a header within the reader's
// limits whose samples read out in blocks that fill exactly the frames
// reported. Files whose channel count matches a speaker layout are also read
// in layout order; short files at an ordinary rate go through the resampler.
#include <cmath>

#include "host_fuzz_support.h"
#include "vellmix_core.h"
#include "vellmix_host/audio.h"

using namespace vell_fuzz;
namespace host = vell::host;

namespace {

constexpr std::size_t kBlock = 1000;  // not the reader's own block size
constexpr std::int64_t kMaxFrames = 1 << 20;

// Reads everything in kBlock pieces; each piece fills exactly the frames it
// reports and leaves the rest of the planes alone.
template <typename Reader>
std::int64_t drain(Reader& r, int channels) {
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels), std::vector<float>(kBlock));
  std::vector<float*> p;
  for (auto& v : planes) p.push_back(v.data());
  std::int64_t total = 0;
  for (;;) {
    for (auto& v : planes) fill_sentinel(v);
    const std::size_t n = r.read(p.data(), kBlock);
    FUZZ_CHECK(n <= kBlock);
    const float s = sentinel<float>();
    for (auto& v : planes)
      for (std::size_t i = n; i < kBlock; ++i) FUZZ_CHECK(std::memcmp(&v[i], &s, sizeof s) == 0);
    total += static_cast<std::int64_t>(n);
    if (n == 0 || total > kMaxFrames) break;
  }
  return total;
}

void read_file(const std::string& path) {
  const host::AudioInfo probe = host::probe_audio(path);
  FUZZ_CHECK(probe.channels >= 1 && probe.channels <= 64);
  FUZZ_CHECK(probe.sample_rate > 0 && probe.frames >= 0);
  {
    host::AudioReader r(path);
    FUZZ_CHECK(r.info().channels == probe.channels && r.info().frames == probe.frames &&
               r.info().sample_rate == probe.sample_rate &&
               r.info().channel_mask == probe.channel_mask);
    drain(r, probe.channels);
  }
  static constexpr std::uint32_t kLayouts[] = {0x1, 0x7, 0xF, 0x1F, 0x40F, 0xA0F, 0x41F, 0xA1F, 0xA9F, 0xE9F};
  for (std::uint32_t layout : kLayouts) {
    if (vell_speaker_layout_channel_count(layout) != probe.channels) continue;
    try {
      host::AudioReader r(path, layout);
      FUZZ_CHECK(probe.channel_mask == 0 || probe.channel_mask == host::layout_channel_mask(layout));
      drain(r, probe.channels);
    } catch (const host::AudioError& e) {
      FUZZ_CHECK(std::string(e.what()).rfind(path + ": ", 0) == 0 && one_line_message(e.what()));
    }
  }
  if (probe.sample_rate >= 8000 && probe.sample_rate <= 192000 && probe.sample_rate != 48000 &&
      probe.frames <= 20000) {
    host::ResampledReader r(path, 48000.0, 0, 512);
    FUZZ_CHECK(r.channels() == probe.channels && r.frames() >= 0);
    drain(r, probe.channels);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = write_scratch("in.wav", data, size);
  try {
    read_file(path);
  } catch (const host::AudioError& e) {
    const std::string what = e.what();
    note_refusal(what);
    FUZZ_CHECK(what.rfind(path + ": ", 0) == 0 && what.size() > path.size() + 2 &&
               one_line_message(what));
  }
  return 0;
}
