// Side-information files: what the object decoder needs besides the core
// channels, one record per 1536-frame decoder frame (format in
// docs/side_info.md). Written by `vellmix encode`, read by `vellmix decode`.
//
// The file is JSON Lines: line 1 is the header object, then one line per
// decoder frame, so both ends stream it and memory does not grow with the
// length of the programme. Every reader entry point also works on text in
// memory.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vellmix_host/stream.h"

namespace vell::host {

inline constexpr int kSideInfoVersion = 1;
inline constexpr std::size_t kSideInfoMaxLine = 1u << 20;  // bytes per line

struct SideInfoHeader {
  double sample_rate = 48000.0;
  std::uint64_t length = 0;          // frames of the core channels (and of the objects)
  std::uint64_t frames = 0;          // decoder frames that follow the header
  std::vector<std::string> objects;  // names, scene order; 1..15
  bool dc_filter = false;
};

// Decoder frames needed for `length` frames of output once the decoder's
// 1217-frame latency is taken off.
std::uint64_t side_info_frames_for(std::uint64_t length);

// One line each. False with *error set to "JSON.PATH: fault" (no file or
// line in front): unknown keys, wrong types or counts, values the decoder
// refuses (parameter-band count, data points, slope, offsets, non-finite
// gains), a frame count that does not cover `length`.
bool parse_side_info_header(const std::string& line, SideInfoHeader* out, std::string* error);
bool parse_side_info_frame(const std::string& line, std::size_t objects, DecoderSideInfo* out,
                           std::string* error);

// A whole file held in memory (tests, fuzzing, small files).
struct SideInfo {
  SideInfoHeader header;
  std::vector<DecoderSideInfo> frames;  // decoder frame k covers input frames 1536 k ..
};
// Errors "line N: JSON.PATH: fault"; also a frame count differing from the
// header's, or text after the last frame.
bool parse_side_info(const std::string& text, SideInfo* out, std::string* error);

// Reads a file frame by frame. Errors are "FILE: line N: JSON.PATH: fault".
class SideInfoReader {
 public:
  SideInfoReader() = default;
  // Opens the file and reads the header.
  bool open(const std::string& path, std::string* error);
  const SideInfoHeader& header() const { return header_; }
  // The next frame: true with *out filled, false at the end (with *error
  // empty) or on a fault (with *error set). After the header's frame count
  // anything but the end of the file is a fault.
  bool next(DecoderSideInfo* out, std::string* error);
  std::uint64_t frames_read() const { return read_; }

 private:
  bool line(std::string* text, std::string* error);
  std::string path_;
  std::ifstream in_;
  std::vector<char> buffer_;
  SideInfoHeader header_;
  std::uint64_t line_ = 0, read_ = 0;
};

// Writes a file frame by frame: header first, then exactly header.frames
// frames. Errors "FILE: fault".
class SideInfoWriter {
 public:
  bool open(const std::string& path, const SideInfoHeader& header, std::string* error);
  bool write(const DecoderSideInfo& frame, std::string* error);
  // False when fewer frames than the header promised were written or the
  // file could not be completed.
  bool close(std::string* error);

 private:
  std::string path_;
  std::ofstream out_;
  SideInfoHeader header_;
  std::uint64_t written_ = 0;
};

// Text of the header line and of a frame line (without the newline).
std::string side_info_header_line(const SideInfoHeader& header);
std::string side_info_frame_line(const DecoderSideInfo& frame, std::size_t objects);

}  // namespace vell::host
