// Side-information files: what the object decoder needs besides the core
// channels, one record per 1536-frame decoder frame, as JSON (format in
// docs/side_info.md). Written by `vellmix encode`, read by `vellmix decode`.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vellmix_host/stream.h"

namespace vell::host {

inline constexpr int kSideInfoVersion = 1;

struct SideInfo {
  double sample_rate = 48000.0;
  std::uint64_t length = 0;          // frames of the core channels (and of the objects)
  std::vector<std::string> objects;  // names, scene order; 1..15
  bool dc_filter = false;
  std::vector<DecoderSideInfo> frames;  // decoder frame k covers input frames 1536 k ..
};

// False with *error set ("FILE: JSON.PATH: fault") when the file cannot be
// read or breaks the format: unknown keys, wrong types or counts, values the
// decoder refuses (parameter-band count, data points, slope, non-finite
// gains), or too few frames for `length` plus the decoder's latency.
bool read_side_info(const std::string& path, SideInfo* out, std::string* error);
// Writes the file (one frame per line). False with *error set.
bool write_side_info(const std::string& path, const SideInfo& info, std::string* error);

// Decoder frames needed for `length` frames of output once the decoder's
// 1217-frame latency is taken off.
std::uint64_t side_info_frames_for(std::uint64_t length);

}  // namespace vell::host
