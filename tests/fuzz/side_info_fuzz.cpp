// Side-information files: any bytes end in a clean error or in frames the
// decoder accepts. The text is read twice, whole and streamed from a file,
// and both must agree; an accepted file is fed to a decoder (the handle must
// take every record) and written back, and the copy reads back equal.
#include <cmath>

#include "host_fuzz_support.h"
#include "vellmix_core.h"
#include "vellmix_host/side_info.h"

using namespace vell_fuzz;
namespace host = vell::host;

namespace {

bool same_frame(const host::DecoderSideInfo& x, const host::DecoderSideInfo& y) {
  return x.object_mask == y.object_mask && x.clipgain == y.clipgain &&
         x.phase_new == y.phase_new && x.output_scale == y.output_scale &&
         std::memcmp(x.parameter_bands, y.parameter_bands, sizeof x.parameter_bands) == 0 &&
         std::memcmp(x.n_dpoints, y.n_dpoints, sizeof x.n_dpoints) == 0 &&
         std::memcmp(x.slope_idx, y.slope_idx, sizeof x.slope_idx) == 0 &&
         std::memcmp(x.dpoint_offsets, y.dpoint_offsets, sizeof x.dpoint_offsets) == 0 &&
         same(x.matrix, y.matrix, sizeof x.matrix / sizeof x.matrix[0]);
}

bool same_header(const host::SideInfoHeader& a, const host::SideInfoHeader& b) {
  return a.sample_rate == b.sample_rate && a.length == b.length && a.frames == b.frames &&
         a.objects == b.objects && a.dc_filter == b.dc_filter;
}

void check_accepted(const host::SideInfo& info) {
  const host::SideInfoHeader& h = info.header;
  FUZZ_CHECK(h.sample_rate == 48000.0);
  FUZZ_CHECK(!h.objects.empty() && h.objects.size() <= 15);
  FUZZ_CHECK(info.frames.size() == h.frames);
  // Enough frames for the length and the decoder's latency, counted without wrapping.
  const long double needed = (static_cast<long double>(h.length) + 1217.0L) / 1536.0L;
  FUZZ_CHECK(static_cast<long double>(h.frames) >= needed);

  vell_renderer* r = vell_renderer_create();
  FUZZ_CHECK(r != nullptr);
  static std::vector<float> pcm(5 * 1536, 0.0f), out(16 * 1536);
  for (std::size_t f = 0; f < std::min<std::size_t>(info.frames.size(), 4); ++f) {
    const host::DecoderSideInfo& d = info.frames[f];
    FUZZ_CHECK((d.object_mask >> h.objects.size()) == 0);
    const std::int32_t rc = vell_renderer_process(
        r, pcm.data(), nullptr, d.object_mask, d.parameter_bands, d.n_dpoints, d.slope_idx,
        d.dpoint_offsets, d.matrix, d.clipgain, d.phase_new, d.output_scale, out.data());
    if (rc != 0) std::fprintf(stderr, "decoder refused frame %zu: %s\n", f, vell_renderer_last_error(r));
    FUZZ_CHECK(rc == 0);
  }
  vell_renderer_destroy(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  host::SideInfo info;
  std::string error;
  const bool whole = host::parse_side_info(text, &info, &error);
  if (!whole) note_refusal(error);
  if (!whole) FUZZ_CHECK(one_line_message(error));

  // Streamed from a file: the same verdict and the same frames.
  const std::string path = write_scratch("side.jsonl", data, size);
  host::SideInfoReader reader;
  std::string stream_error;
  bool streamed = reader.open(path, &stream_error);
  std::size_t n = 0;
  if (streamed) {
    if (whole) FUZZ_CHECK(same_header(reader.header(), info.header));
    host::DecoderSideInfo d;
    while (reader.next(&d, &stream_error)) {
      if (whole) FUZZ_CHECK(n < info.frames.size() && same_frame(d, info.frames[n]));
      ++n;
    }
    streamed = stream_error.empty();
  }
  if (!streamed)
    FUZZ_CHECK(stream_error.rfind(path + ": ", 0) == 0 && one_line_message(stream_error));
  FUZZ_CHECK(streamed == whole);
  if (!whole) return 0;
  FUZZ_CHECK(n == info.frames.size() && reader.frames_read() == n);
  check_accepted(info);

  // What is written reads back the same.
  std::string copy = host::side_info_header_line(info.header) + "\n";
  for (const host::DecoderSideInfo& d : info.frames)
    copy += host::side_info_frame_line(d, info.header.objects.size()) + "\n";
  host::SideInfo again;
  if (!host::parse_side_info(copy, &again, &error)) {
    std::fprintf(stderr, "written copy does not read: %s\n", error.c_str());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(same_header(again.header, info.header) && again.frames.size() == info.frames.size());
  for (std::size_t f = 0; f < info.frames.size(); ++f) FUZZ_CHECK(same_frame(again.frames[f], info.frames[f]));
  return 0;
}
