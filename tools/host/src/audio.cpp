// Sound files (libsndfile) and rate conversion (libsoxr), streamed in blocks.
#include "vellmix_host/audio.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vellmix_core.h"

namespace vell::host {

namespace {

// Upper bound shared by the reader, the writer and the resampler. With kBlock it also caps an
// interleaved staging buffer at 4096 * 64 = 262144 samples.
constexpr int kMaxChannels = 64;
// The staging buffers hold exactly this many frames, so the read and write loops must clamp each
// pass to it before touching them.
constexpr std::size_t kBlock = 4096;  // frames per libsndfile call

// WAVE_FORMAT_EXTENSIBLE speaker bits.
enum : std::uint32_t {
  // The numeric order matters as well as the values: layout_file_order sorts by these bits, so a
  // changed value moves channels within the file and alters the mask that files are checked
  // against.
  kFL = 0x1, kFR = 0x2, kFC = 0x4, kLFE = 0x8, kBL = 0x10, kBR = 0x20, kFLC = 0x40,
  kFRC = 0x80, kSL = 0x200, kSR = 0x400, kTFL = 0x1000, kTFR = 0x4000, kTBL = 0x8000,
  kTBR = 0x20000
};

struct Speaker {
  const char* name;
  std::uint32_t bit;
};

// Within one layout the nonzero bits must differ. Two channels sharing a bit would merge in the
// mask, which would then announce fewer speakers than the file has channels; that is why Ltm and
// Rtm have a second form with bit 0.
constexpr Speaker kL{"L", kFL}, kR{"R", kFR}, kC{"C", kFC}, kLfe{"LFE", kLFE}, kLs{"Ls", kSL},
    kRs{"Rs", kSR}, kLb{"Lb", kBL}, kRb{"Rb", kBR}, kLw{"Lw", kFLC}, kRw{"Rw", kFRC},
    kLtf{"Ltf", kTFL}, kRtf{"Rtf", kTFR}, kLtb{"Ltb", kTBL}, kRtb{"Rtb", kTBR},
    kLtm{"Ltm", kTFL}, kRtm{"Rtm", kTFR},  // the top-front bits, free without Ltf/Rtf
    kLtmOut{"Ltm", 0}, kRtmOut{"Rtm", 0};  // beside Ltf/Rtf: outside the mask

struct LayoutOrder {
  std::uint32_t bitfield;
  std::vector<Speaker> channels;  // the renderer's output channel order
};

// The table is built on the first call and lives until the program ends, so the pointers that
// layout_channels hands out into it stay valid.
const std::vector<LayoutOrder>& layout_orders() {
  static const std::vector<LayoutOrder> orders = {
      {0x1, {kL, kR}},
      {0x7, {kL, kR, kC, kLfe}},
      {0xF, {kL, kR, kC, kLfe, kLs, kRs}},
      {0x1F, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs}},
      {0x40F, {kL, kR, kC, kLfe, kLs, kRs, kLtm, kRtm}},
      {0xA0F, {kL, kR, kC, kLfe, kLs, kRs, kLtf, kRtf, kLtb, kRtb}},
      {0x41F, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtm, kRtm}},
      {0xA1F, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtf, kRtf, kLtb, kRtb}},
      {0xA9F, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtf, kRtf, kLtb, kRtb, kLw, kRw}},
      {0xE9F, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtf, kRtf, kLtb, kRtb, kLtmOut, kRtmOut,
               kLw, kRw}},
  };
  return orders;
}

// A layout counts as known when it is in the table and the core library reports the same channel
// count for it. If the two disagree the result is nullptr, the same as for an unknown bitfield, so
// callers refuse the layout instead of mapping channels wrongly.
const std::vector<Speaker>* layout_channels(std::uint32_t bitfield) {
  for (const LayoutOrder& l : layout_orders())
    if (l.bitfield == bitfield &&
        static_cast<int>(l.channels.size()) == vell_speaker_layout_channel_count(bitfield))
      return &l.channels;
  return nullptr;
}

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F have to pass
  // through unsigned char first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The "path: " prefix is relied on elsewhere: ResampledReader::read looks for it to tell whether
// an error already names the file.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw AudioError(path + ": " + what);
}

int sf_subtype(SampleFormat f) {
  switch (f) {
    case SampleFormat::kPcm16: return SF_FORMAT_PCM_16;
    case SampleFormat::kPcm24: return SF_FORMAT_PCM_24;
    case SampleFormat::kFloat32: break;
  }
  return SF_FORMAT_FLOAT;
}

// Other containers libsndfile can open are reported as kWav. They then go through the header scan,
// which returns its defaults when it meets neither a RIFF nor a Wave64 signature, so their mask
// reads as 0.
FileType type_of_major(int major) {
  switch (major) {
    case SF_FORMAT_RF64: return FileType::kRf64;
    case SF_FORMAT_W64: return FileType::kW64;
    case SF_FORMAT_FLAC: return FileType::kFlac;
    case SF_FORMAT_AIFF: return FileType::kAiff;
    default: return FileType::kWav;
  }
}

// The result is the nearest format the writer offers, not the exact one in the file: 8-bit samples
// are reported as kPcm16, while 32-bit integer, double and compressed subtypes are reported as
// kFloat32.
SampleFormat format_of_subtype(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16: return SampleFormat::kPcm16;
    case SF_FORMAT_PCM_24: return SampleFormat::kPcm24;
    default: return SampleFormat::kFloat32;
  }
}

// --- channel mask in the header, read and patched by hand: libsndfile only
// writes masks whose channels all have a bit, and in a fixed order.

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// What the chunk walk of a RIFF, RF64/BW64 or Wave64 header finds.
struct HeaderScan {
  long long mask_at = -1;         // file offset of WAVEFORMATEXTENSIBLE dwChannelMask
  unsigned block_align = 0;       // bytes per frame, from the format chunk
  long long data_at = -1;         // first sample byte
  std::uint64_t data_bytes = 0;   // as the header announces them
  bool data_sized = false;        // false: size left open (0 or 0xFFFFFFFF)
};

// Takes the start of a format chunk's body, with field_at as the file offset of that body. The
// mask lies 20 bytes in, after the 16 basic bytes, the 2-byte extension size and 2 bytes of valid
// bits. With the chunk at offset 12 the body starts at 20 and the mask at 40. The offset is set
// only for the extensible tag with an extension of at least 22 bytes, so write_mask cannot
// overwrite some other field.
void scan_format(const unsigned char* fmt, std::uint64_t size, long long field_at, HeaderScan* scan) {
  scan->block_align = static_cast<unsigned>(fmt[12] | fmt[13] << 8);
  if (size >= 40 && (fmt[0] | fmt[1] << 8) == 0xFFFE && (fmt[16] | fmt[17] << 8) >= 22)
    scan->mask_at = field_at + 20;
}

// Moves the file position and does not restore it, so callers seek before their own access. A
// short read, a malformed size or the 64-chunk limit ends the walk early and returns what was
// found so far; the defaults of HeaderScan then mean "not found".
HeaderScan scan_header(std::FILE* f) {
  HeaderScan scan;
  unsigned char head[40];
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(head, 1, 12, f) != 12) return scan;
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
  if ((rf64 || std::memcmp(head, "RIFF", 4) == 0) && std::memcmp(head + 8, "WAVE", 4) == 0) {
    // Carries the 64-bit data size from the ds64 chunk to the data chunk, so it takes effect when
    // ds64 comes first. The data size is the second 8-byte field, after the RIFF size.
    std::uint64_t ds64_data = 0;
    long long pos = 12;
    for (int n = 0; n < 64; ++n) {
      unsigned char c[8];
      if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(c, 1, 8, f) != 8) break;
      const std::uint32_t size = le32(c + 4);
      if (std::memcmp(c, "ds64", 4) == 0) {
        unsigned char d[16];
        if (size >= 16 && std::fread(d, 1, 16, f) == 16) ds64_data = le64(d + 8);
      } else if (std::memcmp(c, "fmt ", 4) == 0) {
        unsigned char fmt[24];
        if (size < 16 || std::fread(fmt, 1, std::min<std::size_t>(size, 24), f) < 16) break;
        scan_format(fmt, size, pos + 8, &scan);
      } else if (std::memcmp(c, "data", 4) == 0) {
        scan.data_at = pos + 8;
        // In RF64 a 32-bit size of 0xFFFFFFFF says that the real size is in ds64; any other value
        // is taken as it stands. In plain RIFF the same value means the size was left open, so
        // data_sized stays false and the truncation check is skipped.
        scan.data_bytes = rf64 && size == 0xFFFFFFFFu ? ds64_data : size;
        scan.data_sized = scan.data_bytes != 0 && (rf64 || size != 0xFFFFFFFFu);
        break;
      }
      // Chunks are padded to an even length but the padding is not part of the size: a 5-byte
      // chunk advances the walk by 8 + 5 + 1 = 14 bytes.
      pos += 8 + static_cast<long long>(size) + (size & 1u);
    }
    return scan;
  }
  // Wave64: 16-byte GUID ids, 8-byte sizes that include the header, 8-byte alignment.
  static const unsigned char kRiff[4] = {'r', 'i', 'f', 'f'};
  // Only the first four bytes of each 16-byte id are compared, here and for the other two ids.
  static const unsigned char kFmt[4] = {'f', 'm', 't', ' '};
  static const unsigned char kData[4] = {'d', 'a', 't', 'a'};
  // Starts again from the top because the RIFF test already consumed 12 bytes. The 40 bytes are
  // the file id (16), the file size (8) and the wave id (16), so the chunks begin at offset 40.
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(head, 1, 40, f) != 40 ||
      std::memcmp(head, kRiff, 4) != 0)
    return scan;
  long long pos = 40;
  for (int n = 0; n < 64; ++n) {
    unsigned char c[24];
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(c, 1, 24, f) != 24) break;
    const std::uint64_t size = le64(c + 16);
    // The size covers the 24-byte chunk header itself. A smaller value would make size - 24 wrap
    // round below, and a size of 0 would keep the walk on the same chunk.
    if (size < 24) break;
    if (std::memcmp(c, kFmt, 4) == 0) {
      unsigned char fmt[24];
      if (size < 40 || std::fread(fmt, 1, std::min<std::uint64_t>(size - 24, 24), f) < 16) break;
      scan_format(fmt, size - 24, pos + 24, &scan);
    } else if (std::memcmp(c, kData, 4) == 0) {
      scan.data_at = pos + 24;
      scan.data_bytes = size - 24;
      scan.data_sized = scan.data_bytes != 0;
      break;
    }
    // Keeps the rounding and the signed conversion below from overflowing. The rounding brings a
    // size of 25 up to 32, the next 8-byte boundary.
    if (size > (1ull << 62)) break;
    pos += static_cast<long long>((size + 7) / 8 * 8);
  }
  return scan;
}

// Sample frames an AIFF/AIFC "COMM" chunk announces; -1 without one.
long long aiff_frames(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  const auto be32 = [](const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
  };
  long long frames = -1;
  unsigned char head[12];
  if (std::fread(head, 1, 12, f) == 12 && std::memcmp(head, "FORM", 4) == 0) {
    long long pos = 12;
    for (int n = 0; n < 64; ++n) {
      unsigned char c[14];
      if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || std::fread(c, 1, 8, f) != 8) break;
      const std::uint32_t size = be32(c + 4);
      if (std::memcmp(c, "COMM", 4) == 0) {
        // The chunk body starts with a 2-byte channel count at c + 8, so the big-endian frame
        // count is at c + 10. The walk ends here whether or not the read worked, leaving -1 on
        // failure.
        if (size >= 6 && std::fread(c + 8, 1, 6, f) == 6) frames = be32(c + 10);
        break;
      }
      pos += 8 + static_cast<long long>(size) + (size & 1u);
    }
  }
  std::fclose(f);
  return frames;
}

// A file that cannot be opened gives the default scan, in which data_sized is false, so info_from
// draws no conclusion about truncation from it.
HeaderScan scan_header(const std::string& path) {
  HeaderScan scan;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return scan;
  scan = scan_header(f);
  std::fclose(f);
  return scan;
}

// Returns 0 both for a stored mask of 0 and when there is no field or it cannot be read.
// AudioReader treats 0 as "not stated" and accepts it.
std::uint32_t read_mask(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::uint32_t mask = 0;
  const long long at = scan_header(f).mask_at;
  unsigned char b[4];
  if (at >= 0 && std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fread(b, 1, 4, f) == 4)
    mask = le32(b);
  std::fclose(f);
  return mask;
}

// Patches four bytes in place, so the file must already be complete and closed by libsndfile. Mode
// "r+b" keeps the existing contents, which "wb" would discard.
bool write_mask(const std::string& path, std::uint32_t mask) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  const long long at = scan_header(f).mask_at;
  bool ok = at >= 0;
  if (ok) {
    const unsigned char b[4] = {static_cast<unsigned char>(mask), static_cast<unsigned char>(mask >> 8),
                                static_cast<unsigned char>(mask >> 16),
                                static_cast<unsigned char>(mask >> 24)};
    ok = std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
  }
  // fclose stands first so that it runs even after a failure. Its result counts too, because
  // buffered bytes may reach the disk only at this point.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

bool has_mask_field(FileType t) {
  return t == FileType::kWav || t == FileType::kRf64 || t == FileType::kW64;
}

}  // namespace

// ------------------------------------------------------------------ names

FileType file_type_for_path(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (ext == ".wav") return FileType::kWav;
  if (ext == ".rf64") return FileType::kRf64;
  if (ext == ".w64") return FileType::kW64;
  if (ext == ".flac") return FileType::kFlac;
  if (ext == ".aif" || ext == ".aiff") return FileType::kAiff;
  fail(path, "unknown sound file type '" + ext +
                 "' (use .wav, .rf64, .w64, .flac, .aif or .aiff)");
}

const char* file_type_name(FileType type) {
  switch (type) {
    case FileType::kRf64: return "rf64";
    case FileType::kW64: return "w64";
    case FileType::kFlac: return "flac";
    case FileType::kAiff: return "aiff";
    case FileType::kWav: break;
  }
  return "wav";
}

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kPcm16: return "pcm16";
    case SampleFormat::kPcm24: return "pcm24";
    case SampleFormat::kFloat32: break;
  }
  return "float32";
}

// Matching is case-sensitive. The error carries no path prefix because no file is involved yet.
SampleFormat parse_sample_format(const std::string& name) {
  if (name == "float32" || name == "float") return SampleFormat::kFloat32;
  if (name == "pcm16" || name == "16") return SampleFormat::kPcm16;
  if (name == "pcm24" || name == "24") return SampleFormat::kPcm24;
  throw AudioError("unknown sample format '" + name + "' (use float32, pcm16 or pcm24)");
}

// An unknown layout gives 0. A mask can have fewer bits than the layout has channels: 0xE9F has 16
// channels but yields 0x2D6FF, with 14 bits, because its Ltm and Rtm carry none.
std::uint32_t layout_channel_mask(std::uint32_t layout_bitfield) {
  const std::vector<Speaker>* ch = layout_channels(layout_bitfield);
  std::uint32_t mask = 0;
  if (ch != nullptr)
    for (const Speaker& c : *ch) mask |= c.bit;
  return mask;
}

// Entry c of the result is the position in the file of the renderer's channel c; an empty result
// means an unknown layout. In 0xA9F the renderer puts Lw at 12 and Ls at 6, but bit 0x40 sorts
// before 0x200, so order[12] is 6 and order[6] is 8.
std::vector<int> layout_file_order(std::uint32_t layout_bitfield) {
  const std::vector<Speaker>* layout = layout_channels(layout_bitfield);
  if (layout == nullptr) return {};
  const std::vector<Speaker>& ch = *layout;
  std::vector<int> idx(ch.size());
  for (std::size_t i = 0; i < ch.size(); ++i) idx[i] = static_cast<int>(i);
  // Masked channels by ascending bit, then the rest in layout order.
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    const std::uint32_t ba = ch[static_cast<std::size_t>(a)].bit;
    const std::uint32_t bb = ch[static_cast<std::size_t>(b)].bit;
    // Puts channels without a bit last. Two of them compare equal, so the stable sort keeps their
    // layout order: in 0xE9F Ltm and Rtm land on file channels 14 and 15.
    if ((ba == 0) != (bb == 0)) return bb == 0;
    return ba < bb;
  });
  // idx lists the layout channel found at each file position. The reader and writer need the
  // opposite direction, so the permutation is inverted here.
  std::vector<int> order(ch.size());
  for (std::size_t file = 0; file < idx.size(); ++file)
    order[static_cast<std::size_t>(idx[file])] = static_cast<int>(file);
  return order;
}

// The names come in the renderer's order, matching the planes passed to read and write, not the
// order inside the file. An unknown layout gives an empty list.
std::vector<std::string> layout_channel_names(std::uint32_t layout_bitfield) {
  std::vector<std::string> names;
  if (const std::vector<Speaker>* ch = layout_channels(layout_bitfield))
    for (const Speaker& c : *ch) names.emplace_back(c.name);
  return names;
}

// ------------------------------------------------------------------ reading

struct AudioReader::File {
  // Owning the handle in a member means that a constructor which throws after opening still closes
  // it, since file_ is already built and gets destroyed.
  SNDFILE* sf = nullptr;
  ~File() {
    if (sf != nullptr) sf_close(sf);
  }
};

namespace {

// On success the caller owns the returned handle and must close it. Each failure throws, so the
// result is not null.
SNDFILE* open_for_reading(const std::string& path, SF_INFO* info) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) fail(path, "no such file");
  if (std::filesystem::is_directory(path, ec)) fail(path, "is a folder, not a sound file");
  // libsndfile expects the format field to be zero when it opens a file for reading and is to
  // detect the type itself.
  std::memset(info, 0, sizeof(*info));
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, info);
  if (sf == nullptr) {
    std::string why = sf_strerror(nullptr);
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    fail(path, "not a readable sound file (" + why + ")");
  }
  // The rest of the reader converts these fields to unsigned sizes and multiplies by them, so zero
  // or negative values must stop here. The handle has no owner yet and is closed by hand before
  // the throw.
  if (info->channels < 1 || info->channels > kMaxChannels || info->samplerate <= 0 ||
      info->frames < 0) {
    sf_close(sf);
    fail(path, "unusable header (" + std::to_string(info->channels) + " channels at " +
                   std::to_string(info->samplerate) + " Hz)");
  }
  return sf;
}

// SF_INFO has neither the mask nor the announced length, so the file is opened again by path to
// read them from the header.
AudioInfo info_from(const std::string& path, const SF_INFO& sfi) {
  AudioInfo info;
  info.channels = sfi.channels;
  info.sample_rate = sfi.samplerate;
  info.frames = sfi.frames;
  info.type = type_of_major(sfi.format & SF_FORMAT_TYPEMASK);
  info.format = format_of_subtype(sfi.format & SF_FORMAT_SUBMASK);
  if (has_mask_field(info.type)) {
    info.channel_mask = read_mask(path);
    // libsndfile quietly reads a cut-off file as a shorter one.
    const HeaderScan scan = scan_header(path);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // Compares the announced size with the bytes left after the header; the inner min keeps the
    // subtraction from wrapping when data_at lies past the end. With data_at 44, a file of 200044
    // bytes leaves 200000, so an announced 400000 throws, and a block_align of 4 reports it as
    // 100000 frames.
    if (!ec && scan.data_sized && scan.block_align > 0 && scan.data_at >= 0 &&
        scan.data_bytes > size - std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(scan.data_at)))
      fail(path, "truncated: the header announces " +
                     std::to_string(scan.data_bytes / scan.block_align) + " frames, the file holds " +
                     std::to_string(sfi.frames));
  }
  if (info.type == FileType::kAiff) {
    // A result of -1, meaning no count was found, passes the comparison, as does a file holding at
    // least as many frames as announced.
    const long long announced = aiff_frames(path);
    if (announced > sfi.frames)
      fail(path, "truncated: the header announces " + std::to_string(announced) +
                     " frames, the file holds " + std::to_string(sfi.frames));
  }
  return info;
}

}  // namespace

AudioInfo probe_audio(const std::string& path) {
  SF_INFO sfi;
  SNDFILE* sf = open_for_reading(path, &sfi);
  // Closed before info_from because that may throw, and nothing else here would release the
  // handle.
  sf_close(sf);
  return info_from(path, sfi);
}

AudioReader::AudioReader(const std::string& path, std::uint32_t layout_bitfield)
    : file_(std::make_unique<File>()), path_(path) {
  SF_INFO sfi;
  file_->sf = open_for_reading(path, &sfi);
  info_ = info_from(path, sfi);
  // Bitfield 0 means no layout: order_ stays empty and the planes receive the channels in file
  // order.
  if (layout_bitfield != 0) {
    order_ = layout_file_order(layout_bitfield);
    if (order_.empty()) fail(path, "unknown speaker layout " + std::to_string(layout_bitfield));
    if (static_cast<int>(order_.size()) != info_.channels)
      fail(path, std::to_string(info_.channels) + " channels, the layout has " +
                     std::to_string(order_.size()));
    const std::uint32_t want = layout_channel_mask(layout_bitfield);
    // A file without a mask is accepted on its channel count alone. One with a mask must match
    // exactly: layout 0xF wants 0x60F, with side speakers, so a six-channel file marked 0x3F, with
    // back speakers, is refused.
    if (info_.channel_mask != 0 && info_.channel_mask != want) {
      char text[96];
      std::snprintf(text, sizeof text, "channel mask 0x%X does not match the layout's 0x%X",
                    info_.channel_mask, want);
      fail(path, text);
    }
  }
  interleaved_.resize(kBlock * static_cast<std::size_t>(info_.channels));
}

AudioReader::~AudioReader() = default;

// Fills planes in the renderer's order and returns fewer frames than asked only at the end of the
// file. Each plane needs room for the requested frames. With 10000 frames left and 12288
// requested, the passes deliver 4096, 4096 and 1808.
std::size_t AudioReader::read(float* const* planes, std::size_t frames) {
  const auto channels = static_cast<std::size_t>(info_.channels);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t want = std::min(frames - done, kBlock);
    const sf_count_t got = sf_readf_float(file_->sf, interleaved_.data(), static_cast<sf_count_t>(want));
    // A short count alone could be the normal end of the file, so the error state is checked as
    // well to tell a failed read from that.
    if (got < 0 || sf_error(file_->sf) != SF_ERR_NO_ERROR) fail(path_, std::string("read failed (") + sf_strerror(file_->sf) + ")");
    const auto n = static_cast<std::size_t>(got);
    for (std::size_t c = 0; c < channels; ++c) {
      float* dst = planes[c] + done;
      const std::size_t file_c = order_.empty() ? c : static_cast<std::size_t>(order_[c]);
      for (std::size_t f = 0; f < n; ++f) dst[f] = interleaved_[f * channels + file_c];
    }
    done += n;
    if (n < want) break;
  }
  return done;
}

// ------------------------------------------------------------------ writing

struct AudioWriter::File {
  SNDFILE* sf = nullptr;
  ~File() {
    if (sf != nullptr) sf_close(sf);
  }
};

// The checks come before sf_open because opening for writing truncates an existing file; a request
// refused by them leaves it untouched.
AudioWriter::AudioWriter(const std::string& path, const WriteOptions& options)
    : file_(std::make_unique<File>()), path_(path), options_(options) {
  const int channels = options.channels;
  if (channels < 1 || channels > kMaxChannels)
    fail(path, "cannot write " + std::to_string(channels) + " channels (1.." +
                   std::to_string(kMaxChannels) + ")");
  // The range test is written as a negation so that NaN fails it too. Fractional rates are refused
  // because SF_INFO stores the rate as an int.
  if (!(options.sample_rate >= 1.0 && options.sample_rate <= 768000.0) ||
      options.sample_rate != std::floor(options.sample_rate))
    fail(path, "cannot write at a sample rate of " + std::to_string(options.sample_rate) + " Hz");
  if (options.layout_bitfield != 0) {
    order_ = layout_file_order(options.layout_bitfield);
    if (order_.empty()) fail(path, "unknown speaker layout " + std::to_string(options.layout_bitfield));
    if (static_cast<int>(order_.size()) != channels)
      fail(path, std::to_string(channels) + " channels given for a layout of " +
                     std::to_string(order_.size()));
  }
  int major = SF_FORMAT_RF64;
  // kWav and kRf64 both open as RF64; they differ in the downgrade command sent after opening,
  // which lets a short kWav file end up as plain WAV.
  switch (options.type) {
    case FileType::kWav:
    case FileType::kRf64: major = SF_FORMAT_RF64; break;
    case FileType::kW64: major = SF_FORMAT_W64; break;
    case FileType::kFlac:
      major = SF_FORMAT_FLAC;
      if (options.format == SampleFormat::kFloat32)
        fail(path, "FLAC holds no float samples: write pcm16 or pcm24");
      if (channels > 8) fail(path, "FLAC holds at most 8 channels, not " + std::to_string(channels));
      break;
    case FileType::kAiff: major = SF_FORMAT_AIFF; break;
  }
  SF_INFO sfi;
  std::memset(&sfi, 0, sizeof sfi);
  sfi.channels = channels;
  sfi.samplerate = static_cast<int>(options.sample_rate);
  sfi.format = major | sf_subtype(options.format);
  if (sf_format_check(&sfi) == 0) fail(path, "this file type cannot hold these samples");
  file_->sf = sf_open(path.c_str(), SFM_WRITE, &sfi);
  if (file_->sf == nullptr) {
    std::string why = sf_strerror(nullptr);
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    fail(path, "cannot create (" + why + ")");
  }
  // A plain WAV stays one until it outgrows 4 GB, then becomes RF64.
  if (options.type == FileType::kWav)
    sf_command(file_->sf, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  // Only the buffer that write() will use is sized. write() picks its branch by the same format
  // test, so the two must change together.
  if (options.format == SampleFormat::kFloat32) {
    interleaved_.resize(kBlock * static_cast<std::size_t>(channels));
  } else {
    pcm_.resize(kBlock * static_cast<std::size_t>(channels));
  }
}

// close() can throw, and an exception leaving a destructor would end the program. A caller that
// needs to know whether the file was finished must call close() itself.
AudioWriter::~AudioWriter() {
  try {
    close();
  } catch (const AudioError&) {
    // Destruction is not the place to report; close() does that.
  }
}

void AudioWriter::write(const float* const* planes, std::size_t frames) {
  if (file_->sf == nullptr) fail(path_, "written after close");
  const auto channels = static_cast<std::size_t>(options_.channels);
  if (options_.type == FileType::kAiff) {
    // AIFF sizes are 32-bit: past 4 GB libsndfile writes a header that no
    // longer matches the samples. Refuse before writing any of this call.
    const std::uint64_t bytes = options_.format == SampleFormat::kPcm16   ? 2
                                : options_.format == SampleFormat::kPcm24 ? 3
                                                                          : 4;
    // written_ counts frames, so the byte limit is turned into frames, with 4096 bytes held back.
    // For 16-bit stereo this is (4294967295 - 4096) / 4 = 1073740799 frames.
    const std::uint64_t limit = (0xFFFFFFFFull - 4096) / (bytes * channels);
    if (static_cast<std::uint64_t>(written_) + frames > limit)
      fail(path_, "AIFF holds at most 4 GB (" + std::to_string(limit) +
                      " frames here); write .wav or .w64 for longer output");
  }
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t n = std::min(frames - done, kBlock);
    sf_count_t put = 0;
    if (options_.format == SampleFormat::kFloat32) {
      for (std::size_t c = 0; c < channels; ++c) {
        const float* src = planes[c] + done;
        const std::size_t file_c = order_.empty() ? c : static_cast<std::size_t>(order_[c]);
        for (std::size_t f = 0; f < n; ++f) interleaved_[f * channels + file_c] = src[f];
      }
      put = sf_writef_float(file_->sf, interleaved_.data(), static_cast<sf_count_t>(n));
    } else {
      // Rounded and clipped here, at the scale libsndfile reads back with
      // (2^(bits-1) per unit), so a sample survives a round trip within half
      // a step; libsndfile's own float path scales by 2^(bits-1) - 1.
      const int bits = options_.format == SampleFormat::kPcm16 ? 16 : 24;
      // For 16 bits the scale is 32768 and the top 32767: 0.5 becomes 16384, -1.0 becomes -32768,
      // and 1.0 is clipped from 32768 to 32767.
      const double scale = std::ldexp(1.0, bits - 1);
      const double top = scale - 1.0;
      for (std::size_t c = 0; c < channels; ++c) {
        const float* src = planes[c] + done;
        const std::size_t file_c = order_.empty() ? c : static_cast<std::size_t>(order_[c]);
        for (std::size_t f = 0; f < n; ++f) {
          double q = std::nearbyint(static_cast<double>(src[f]) * scale);
          // clamp would pass NaN through, and converting NaN to an integer is undefined, so NaN
          // becomes silence. Infinities are handled by the clamp.
          q = std::isnan(q) ? 0.0 : std::clamp(q, -scale, top);
          // sf_writef_int takes full-scale 32-bit samples, so the value moves into the upper bits:
          // 16384 becomes 16384 * 65536 = 1073741824. Multiplying avoids left-shifting a negative
          // number, and the clamp above keeps the product within 32 bits.
          pcm_[f * channels + file_c] = static_cast<std::int32_t>(q) * (1 << (32 - bits));
        }
      }
      put = sf_writef_int(file_->sf, pcm_.data(), static_cast<sf_count_t>(n));
    }
    if (put != static_cast<sf_count_t>(n))
      fail(path_, std::string("write failed (") + sf_strerror(file_->sf) + ")");
    done += n;
    written_ += static_cast<std::int64_t>(n);
  }
}

// The order is fixed: sf_close finalises the header, including any change from RF64 to WAV, and
// only then can the mask be located and patched. A second call returns at once.
void AudioWriter::close() {
  if (file_->sf == nullptr) return;
  const int err = sf_close(file_->sf);
  // Cleared before any throw, so the destructor's own close() does not release the handle again
  // and a later write() is refused.
  file_->sf = nullptr;
  if (err != 0) fail(path_, std::string("cannot finish the file (") + sf_error_number(err) + ")");
  // libsndfile writes Wave64 without the extensible format: no mask there.
  if (options_.type == FileType::kWav || options_.type == FileType::kRf64) {
    // Stays 0 for more than two channels without a layout. That 0 is still written over whatever
    // mask libsndfile chose, so the file claims no speaker positions and the reader accepts it for
    // a layout with that many channels.
    std::uint32_t mask = 0;
    if (options_.layout_bitfield != 0) {
      mask = layout_channel_mask(options_.layout_bitfield);
    } else if (options_.channels == 1) {
      mask = kFC;
    } else if (options_.channels == 2) {
      mask = kFL | kFR;
    }
    // Mono and stereo may come out as a plain format without the field.
    if (!write_mask(path_, mask) && options_.channels > 2)
      fail(path_, "cannot write the channel mask");
  }
}

// ------------------------------------------------------------- resampling

struct Resampler::State {
  soxr_t soxr = nullptr;
  std::vector<float> fifo;           // planar, capacity per channel
  // The FIFO is a ring for each channel, all sharing one head and count. Channel c occupies fifo[c
  // * capacity] onwards, so capacity cannot change without moving the samples, and count must not
  // exceed it.
  std::size_t capacity = 0, head = 0, count = 0;
  std::vector<float> scratch;        // planar output of one soxr call
  std::size_t scratch_frames = 0;
  std::vector<const float*> in_ptrs;
  std::vector<float*> out_ptrs;
  // ended is set by the first flush and bars further input. drained is set once soxr has no more
  // output, so later flushes do not call it again.
  bool ended = false, drained = false;
  ~State() {
    if (soxr != nullptr) soxr_delete(soxr);
  }
};

Resampler::Resampler(int channels, double in_rate, double out_rate, std::size_t max_input)
    : state_(std::make_unique<State>()), channels_(channels), in_rate_(in_rate), out_rate_(out_rate) {
  if (channels < 1 || channels > kMaxChannels)
    throw AudioError("resampler: " + std::to_string(channels) + " channels");
  // The negated comparisons reject NaN along with zero and negative rates. The ratio is limited to
  // 256 in either direction.
  if (!(in_rate > 0.0) || !(out_rate > 0.0) || !std::isfinite(in_rate) || !std::isfinite(out_rate) ||
      in_rate / out_rate > 256.0 || out_rate / in_rate > 256.0)
    throw AudioError("resampler: cannot convert " + std::to_string(in_rate) + " Hz to " +
                     std::to_string(out_rate) + " Hz");
  // The _S types are the split layout, one pointer per channel, which is why in_ptrs and out_ptrs
  // exist. The plain interleaved types would misread these arrays.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = nullptr;
  state_->soxr = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &err, &io, &q, nullptr);
  if (state_->soxr == nullptr || err != nullptr)
    throw AudioError(std::string("resampler: ") + (err != nullptr ? err : "cannot start"));
  const auto c = static_cast<std::size_t>(channels);
  state_->scratch_frames = 4096;
  state_->scratch.resize(c * state_->scratch_frames);
  state_->in_ptrs.resize(c);
  state_->out_ptrs.resize(c);
  // Room for one call's output plus one soxr burst, so that calls of up to
  // max_input frames never grow the queue.
  state_->capacity = max_output(max_input) + state_->scratch_frames;
  state_->fifo.resize(c * state_->capacity);
}

Resampler::~Resampler() = default;

// Rounds up and adds one frame of margin: at a ratio() of 1.5, 1001 input frames give ceil(1501.5)
// + 1 = 1503.
std::size_t Resampler::max_output(std::size_t frames) const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio())) + 1;
}

namespace {

// Moves the soxr output in scratch into the FIFO, growing it as needed.
void push_output(std::vector<float>& fifo, std::size_t& capacity,
                 std::size_t& head, std::size_t& count, const std::vector<float>& scratch,
                 std::size_t scratch_frames, std::size_t n, std::size_t channels) {
  // Growing at least doubles the capacity and unrolls the ring, so the oldest frame lands at index
  // 0 and head must be reset with it. The old capacity is still needed to index the source, so it
  // is replaced after the copy.
  if (count + n > capacity) {
    std::size_t cap = std::max<std::size_t>(capacity * 2, count + n);
    std::vector<float> grown(cap * channels);
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < count; ++i)
        grown[c * cap + i] = fifo[c * capacity + (head + i) % capacity];
    fifo.swap(grown);
    capacity = cap;
    head = 0;
  }
  // Appends behind the newest frame with wrap-around: with capacity 8, head 6 and count 3, the
  // queue occupies 6, 7 and 0, and the next frame goes to (6 + 3) % 8 = 1.
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i)
      fifo[c * capacity + (head + count + i) % capacity] = scratch[c * scratch_frames + i];
  count += n;
}

std::size_t pop_output(std::vector<float>& fifo, std::size_t capacity, std::size_t& head,
                       std::size_t& count, float* const* out, std::size_t limit,
                       std::size_t channels) {
  const std::size_t n = std::min(limit, count);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) out[c][i] = fifo[c * capacity + (head + i) % capacity];
  // The test guards the modulo against an empty ring of capacity 0. The copy loop needs none,
  // since count is then 0 and it does not run.
  if (capacity > 0) head = (head + n) % capacity;
  count -= n;
  return n;
}

}  // namespace

// The output capacity limits what is returned, not what is consumed: surplus output stays queued.
// Calling with frames 0 skips the loop and just collects that surplus, which is how read_resampled
// uses it.
std::size_t Resampler::process(const float* const* in, std::size_t frames, float* const* out,
                               std::size_t capacity) {
  State& s = *state_;
  if (s.ended) throw AudioError("resampler: input after flush");
  const auto channels = static_cast<std::size_t>(channels_);
  std::size_t used = 0;
  while (used < frames) {
    for (std::size_t c = 0; c < channels; ++c) {
      s.in_ptrs[c] = in[c] + used;
      s.out_ptrs[c] = s.scratch.data() + c * s.scratch_frames;
    }
    // One call may take only part of the input, since its output must fit in scratch, so the loop
    // resumes at in[c] + used.
    std::size_t idone = 0, odone = 0;
    const soxr_error_t err = soxr_process(s.soxr, s.in_ptrs.data(), frames - used, &idone,
                                          s.out_ptrs.data(), s.scratch_frames, &odone);
    if (err != nullptr) throw AudioError(std::string("resampler: ") + err);
    push_output(s.fifo, s.capacity, s.head, s.count, s.scratch, s.scratch_frames, odone, channels);
    used += idone;
    // With neither input taken nor output made, another pass would repeat the same call for ever.
    if (idone == 0 && odone == 0) break;
  }
  return pop_output(s.fifo, s.capacity, s.head, s.count, out, capacity, channels);
}

// Meant to be called repeatedly until it returns 0 for a nonzero capacity. The null input tells
// soxr that no more is coming, which releases the tail held in its filter.
std::size_t Resampler::flush(float* const* out, std::size_t capacity) {
  State& s = *state_;
  const auto channels = static_cast<std::size_t>(channels_);
  s.ended = true;
  std::size_t done = pop_output(s.fifo, s.capacity, s.head, s.count, out, capacity, channels);
  // The queue is empty from here on: drain soxr one scratch load at a time.
  while (done < capacity && !s.drained) {
    for (std::size_t c = 0; c < channels; ++c) s.out_ptrs[c] = s.scratch.data() + c * s.scratch_frames;
    std::size_t odone = 0;
    const soxr_error_t err =
        soxr_process(s.soxr, nullptr, 0, nullptr, s.out_ptrs.data(), s.scratch_frames, &odone);
    if (err != nullptr) throw AudioError(std::string("resampler: ") + err);
    if (odone == 0) {
      s.drained = true;
      break;
    }
    push_output(s.fifo, s.capacity, s.head, s.count, s.scratch, s.scratch_frames, odone, channels);
    // out_ptrs serves two purposes in turn: scratch for soxr, then the caller's planes for the
    // pop. It is therefore set again at the top of each pass.
    for (std::size_t c = 0; c < channels; ++c) s.out_ptrs[c] = out[c] + done;
    // What does not fit stays queued for the next flush. In that case done has reached capacity
    // and the loop ends, so soxr is not asked for more while frames are waiting.
    done += pop_output(s.fifo, s.capacity, s.head, s.count, s.out_ptrs.data(), capacity - done,
                       channels);
  }
  return done;
}

// --------------------------------------------------------- resampled reads

ResampledReader::ResampledReader(const std::string& path, double rate,
                                 std::uint32_t layout_bitfield, std::size_t block)
    : reader_(path, layout_bitfield), rate_(rate), block_(std::max<std::size_t>(block, 64)) {
  if (!(rate > 0.0) || !std::isfinite(rate)) fail(path, "cannot read at " + std::to_string(rate) + " Hz");
  // With equal rates no resampler is created. A null resampler_ is what frames() and read() test
  // to pass straight through to the reader.
  if (reader_.info().sample_rate != rate) {
    try {
      resampler_ = std::make_unique<Resampler>(channels(), reader_.info().sample_rate, rate, block_);
    } catch (const AudioError& e) {
      fail(path, e.what());
    }
    const auto c = static_cast<std::size_t>(channels());
    in_.resize(c * block_);
    // These pointers aim into in_, so it must not be resized after this.
    for (std::size_t i = 0; i < c; ++i) in_planes_.push_back(in_.data() + i * block_);
    out_planes_.resize(c);
  }
}

ResampledReader::~ResampledReader() = default;

// The length after conversion, rounded to the nearest frame with halves going up: 1001 source
// frames at a ratio() of 1.5 give 1501.5, hence 1502. read() delivers exactly this total.
std::int64_t ResampledReader::frames() const {
  if (resampler_ == nullptr) return reader_.info().frames;
  return static_cast<std::int64_t>(
      std::llround(static_cast<double>(reader_.info().frames) * resampler_->ratio()));
}

std::size_t ResampledReader::read(float* const* planes, std::size_t frames) {
  if (resampler_ == nullptr) return reader_.read(planes, frames);
  try {
    // Exactly frames() in all: the converter's last frame may fall either
    // side of the rounded length, so it is cut or a zero is added.
    const auto expected = static_cast<std::uint64_t>(std::max<std::int64_t>(this->frames(), 0));
    // The inner min keeps the unsigned difference from wrapping below zero. With 1502 expected and
    // 1500 delivered, a request for 512 becomes 2, and the one after that 0.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames, expected - std::min(expected, delivered_)));
    std::size_t done = read_resampled(planes, want);
    // read_resampled falls short only once the converter is drained, so the gap is filled with
    // zeros and counted as delivered.
    if (done < want) {
      for (std::size_t c = 0; c < static_cast<std::size_t>(channels()); ++c)
        std::fill(planes[c] + done, planes[c] + want, 0.0f);
      done = want;
    }
    delivered_ += done;
    return done;
  } catch (const AudioError& e) {
    const std::string what = e.what();
    // Errors from the reader already start with the path and are rethrown unchanged. Those from
    // the resampler do not, so they get the prefix.
    if (what.rfind(reader_.path() + ": ", 0) == 0) throw;
    fail(reader_.path(), what);
  }
}

// Runs through three states: feeding input, flushing once input_done_ is set, and finished once
// drained_ is set. Both flags persist between calls, so a later call resumes in the right state.
std::size_t ResampledReader::read_resampled(float* const* planes, std::size_t frames) {
  const auto c = static_cast<std::size_t>(channels());
  std::size_t done = 0;
  while (done < frames && !drained_) {
    for (std::size_t i = 0; i < c; ++i) out_planes_[i] = planes[i] + done;
    if (input_done_) {
      const std::size_t n = resampler_->flush(out_planes_.data(), frames - done);
      // The loop condition guarantees room for at least one frame, so a return of 0 means that the
      // converter is empty, not that the output was full.
      if (n == 0) drained_ = true;
      done += n;
      continue;
    }
    // Leftover output first, then one more block of input.
    done += resampler_->process(in_planes_.data(), 0, out_planes_.data(), frames - done);
    // Stopping before another block is read keeps surplus output from piling up in the queue when
    // callers ask for small pieces.
    if (done == frames) break;
    // done may have moved on with the leftover frames, so the output pointers must be advanced
    // before the next call writes through them.
    for (std::size_t i = 0; i < c; ++i) out_planes_[i] = planes[i] + done;
    const std::size_t got = reader_.read(in_planes_.data(), block_);
    // A short but nonzero block is still converted; the end is recognised on the read that returns
    // nothing, and the next pass flushes.
    if (got == 0) {
      input_done_ = true;
      continue;
    }
    done += resampler_->process(in_planes_.data(), got, out_planes_.data(), frames - done);
  }
  return done;
}

}  // namespace vell::host
