// Sound files and rate conversion: round trips per container and sample
// format, the channel mask and order of every speaker layout (checked
// against the header bytes and against the renderer itself), resampling to
// 48 kHz aligned with the input, and one-line errors that name the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "vellmix_core.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/stream.h"

namespace {

namespace fs = std::filesystem;
using vell::host::AudioError;
using vell::host::FileType;
using vell::host::SampleFormat;
using Planes = std::vector<std::vector<float>>;

// The same ten bitfields, in the same order, as the table in the mask test below. The renderer
// order test walks this list, so a new layout has to be added in both places to get its file order
// and its speaker order checked.
constexpr std::uint32_t kLayouts[] = {0x1, 0x7, 0xF, 0x1F, 0x40F, 0xA0F, 0x41F, 0xA1F, 0xA9F, 0xE9F};

// Gives each test an empty scratch folder and removes it afterwards. Tests that only compute in
// memory use plain TEST instead and never touch the disk.
class AudioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // Tests within one process share the name, which works because each one's TearDown empties it
    // before the next SetUp.
    dir_ = fs::temp_directory_path() / ("vellmix_audio_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// One generator fills the channels one after the other, so channels differ from each other while
// the same seed always gives the same planes. The default level stays below 1, so PCM round trips
// measure rounding and never clipping.
Planes noise(int channels, std::size_t frames, unsigned seed, float level = 0.9f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-level, level);
  Planes p(static_cast<std::size_t>(channels), std::vector<float>(frames));
  for (auto& c : p)
    for (float& v : c) v = u(rng);
  return p;
}

// The pointers borrow from the planes: they hold only while the vectors are neither resized nor
// destroyed.
std::vector<const float*> cptrs(const Planes& p) {
  std::vector<const float*> v;
  for (const auto& c : p) v.push_back(c.data());
  return v;
}

// Writes all planes through one writer and closes it. The planes must be of equal length and at
// least one must exist, since p[0] sets the frame count; the caller sets o.channels to match the
// number of planes.
void write_file(const std::string& file, const Planes& p, const vell::host::WriteOptions& o) {
  vell::host::AudioWriter w(file, o);
  const auto ptr = cptrs(p);
  // Uneven pieces, to cross the writer's internal blocks.
  std::size_t done = 0, step = 1;
  // The pieces grow as 1, 10, 37, 118, 361 and so on, the last one cut to what is left. For 10007
  // frames that makes eight writes, the eighth of 5113 frames instead of 9838.
  while (done < p[0].size()) {
    const std::size_t n = std::min(step, p[0].size() - done);
    std::vector<const float*> at;
    for (const float* c : ptr) at.push_back(c + done);
    w.write(at.data(), n);
    done += n;
    step = step * 3 + 7;
  }
  // Closed by hand rather than by the destructor, so that an error on closing surfaces here and
  // the frame count is checked on a finished file.
  w.close();
  EXPECT_EQ(w.frames_written(), static_cast<std::int64_t>(done));
}

// Reads everything in pieces of `piece` frames.
template <class Reader>
Planes read_all(Reader& r, int channels, std::size_t piece = 1000) {
  // Works for both AudioReader and ResampledReader, as both offer the same read call. The channel
  // count must be the reader's own, because it decides how many buffers the reader is handed.
  Planes out(static_cast<std::size_t>(channels));
  std::vector<std::vector<float>> buf(static_cast<std::size_t>(channels), std::vector<float>(piece));
  std::vector<float*> ptr;
  for (auto& b : buf) ptr.push_back(b.data());
  // Only a read of zero frames ends the loop. A short read is appended as it is and the loop goes
  // on, so the result does not depend on how full each read comes back.
  for (;;) {
    const std::size_t n = r.read(ptr.data(), piece);
    if (n == 0) break;
    for (std::size_t c = 0; c < out.size(); ++c) out[c].insert(out[c].end(), buf[c].begin(), buf[c].begin() + static_cast<long>(n));
  }
  return out;
}

std::string header_id(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  // Zeroed first, so a missing or very short file gives NUL bytes that match none of the expected
  // ids. The explicit length below keeps those NULs in the string.
  char id[4] = {};
  f.read(id, 4);
  return std::string(id, 4);
}

// dwChannelMask of a RIFF/RF64 file's WAVE_FORMAT_EXTENSIBLE "fmt " chunk
// read straight from the bytes; -1 without one.
long long riff_mask(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Little-endian. The top byte is widened to unsigned before its shift, because a byte of 0x80 or
  // more shifted by 24 as an int would run into the sign bit.
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
  };
  // Chunks start after the 12 bytes of file id, size and "WAVE". Each has an 8-byte header, and
  // the loop stops when no whole header is left. The ds64 chunk that opens an RF64 file is stepped
  // over like any other.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = u32(at + 4);
    if (std::memcmp(&b[at], "fmt ", 4) == 0) {
      // The extensible form takes 40 bytes and carries the tag 0xFFFE. Its mask sits 20 bytes into
      // the chunk body: 16 bytes of basic format, 2 of extension size, 2 of valid bits. A shorter
      // chunk or another tag has no mask to return.
      if (size < 40 || (b[at + 8] | b[at + 9] << 8) != 0xFFFE) return -1;
      return u32(at + 8 + 20);
    }
    // RIFF pads a chunk of odd length with one byte that its size does not count. Without that
    // step the walk would land one byte early and read garbage as the next header.
    at += 8 + size + (size & 1u);
  }
  return -1;
}

// ------------------------------------------------------------ round trips

TEST_F(AudioFiles, RoundTripsEveryContainerAndSampleFormat) {
  struct Case {
    const char* name;
    FileType type;
    SampleFormat format;
    double tolerance;  // largest error: exact for float, half a step for PCM
    const char* id;    // first four header bytes
  };
  const Case cases[] = {
      {"a.wav", FileType::kWav, SampleFormat::kFloat32, 0.0, "RIFF"},
      {"b.wav", FileType::kWav, SampleFormat::kPcm16, 0.5 / 32768.0, "RIFF"},
      {"c.wav", FileType::kWav, SampleFormat::kPcm24, 0.5 / 8388608.0, "RIFF"},
      {"d.rf64", FileType::kRf64, SampleFormat::kFloat32, 0.0, "RF64"},
      {"e.rf64", FileType::kRf64, SampleFormat::kPcm24, 0.5 / 8388608.0, "RF64"},
      {"f.w64", FileType::kW64, SampleFormat::kFloat32, 0.0, "riff"},
      {"g.w64", FileType::kW64, SampleFormat::kPcm16, 0.5 / 32768.0, "riff"},
      {"h.flac", FileType::kFlac, SampleFormat::kPcm16, 0.5 / 32768.0, "fLaC"},
      {"i.flac", FileType::kFlac, SampleFormat::kPcm24, 0.5 / 8388608.0, "fLaC"},
      {"j.aiff", FileType::kAiff, SampleFormat::kFloat32, 0.0, "FORM"},
      {"k.aif", FileType::kAiff, SampleFormat::kPcm16, 0.5 / 32768.0, "FORM"},
      {"l.aiff", FileType::kAiff, SampleFormat::kPcm24, 0.5 / 8388608.0, "FORM"},
  };
  // Not a multiple of the read size used below: 10007 = 12 * 777 + 683, so the end of the file
  // falls inside a read.
  const std::size_t frames = 10007;
  const Planes in = noise(3, frames, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    // Checks the type derived from the file name separately; the writer gets its type through the
    // options. Both .aif and .aiff must map to AIFF.
    EXPECT_EQ(vell::host::file_type_for_path(file), c.type);
    vell::host::WriteOptions o;
    o.channels = 3;
    o.sample_rate = 44100.0;
    o.type = c.type;
    o.format = c.format;
    write_file(file, in, o);
    EXPECT_EQ(header_id(file), c.id);
    const vell::host::AudioInfo info = vell::host::probe_audio(file);
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.sample_rate, 44100.0);
    EXPECT_EQ(info.frames, static_cast<std::int64_t>(frames));
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.format, c.format);
    vell::host::AudioReader r(file);
    const Planes out = read_all(r, 3, 777);
    ASSERT_EQ(out[0].size(), frames);
    double worst = 0.0;
    for (std::size_t ch = 0; ch < 3; ++ch)
      for (std::size_t f = 0; f < frames; ++f)
        worst = std::max(worst, std::fabs(static_cast<double>(out[ch][f]) - in[ch][f]));
    // The factor leaves room for floating-point rounding around half a step, about 1.53e-5 for 16
    // bits. With a tolerance of zero it changes nothing, so float files must come back exactly.
    EXPECT_LE(worst, c.tolerance * 1.0001);
  }
}

TEST_F(AudioFiles, PcmClipsAtFullScaleInsteadOfWrappingAndWritesNanAsSilence) {
  // A single channel of seven samples. The options below do not set a channel count, so the test
  // relies on the default matching one plane.
  const Planes in = {{1.5f, -3.0f, 0.999f, -1.0f, 40.0f, std::nanf(""), -0.0f}};
  for (SampleFormat f : {SampleFormat::kPcm16, SampleFormat::kPcm24}) {
    const std::string file = path(std::string("clip_") + vell::host::sample_format_name(f) + ".wav");
    vell::host::WriteOptions o;
    o.format = f;
    write_file(file, in, o);
    vell::host::AudioReader r(file);
    const Planes out = read_all(r, 1);
    ASSERT_EQ(out[0].size(), 7u);
    // Positive full scale has no exact PCM code: the largest 16-bit value is 32767 / 32768, about
    // 0.99997. Hence a range here, while the negative side reaches exactly -1.
    EXPECT_GT(out[0][0], 0.999f);
    EXPECT_LE(out[0][0], 1.0f);
    EXPECT_EQ(out[0][1], -1.0f);
    EXPECT_EQ(out[0][3], -1.0f);
    EXPECT_GT(out[0][4], 0.999f);
    EXPECT_EQ(out[0][5], 0.0f);  // NaN: silence, not full scale
    EXPECT_EQ(out[0][6], 0.0f);
  }
}

// --------------------------------------------------------- channel layout

// WAVE masks by hand: FL FR FC LFE BL BR FLC FRC - SL SR - TFL - TFR TBL - TBR.
TEST_F(AudioFiles, EveryLayoutWritesItsMaskAndChannelsInMaskOrder) {
  // Entry k of file_channel is the place in the file where layout channel k lands. For 0xA9F entry
  // 12 is 6, so the thirteenth layout channel is the seventh in the file.
  struct Case {
    std::uint32_t layout;
    std::uint32_t mask;
    std::vector<int> file_channel;  // of each layout channel
  };
  const Case cases[] = {
      {0x1, 0x3, {0, 1}},
      {0x7, 0xF, {0, 1, 2, 3}},
      {0xF, 0x60F, {0, 1, 2, 3, 4, 5}},
      {0x1F, 0x63F, {0, 1, 2, 3, 4, 5, 6, 7}},  // L R C LFE Lb Rb Ls Rs
      {0x40F, 0x560F, {0, 1, 2, 3, 4, 5, 6, 7}},  // Ltm/Rtm on the top-front bits
      {0xA0F, 0x2D60F, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0x41F, 0x563F, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0xA1F, 0x2D63F, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      // Lw/Rw (front of centre, bits 0x40/0x80) come before the sides in the file.
      {0xA9F, 0x2D6FF, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 6, 7}},
      // Ltm/Rtm have no bit beside Ltf/Rtf: after the masked channels.
      {0xE9F, 0x2D6FF, {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("layout " + std::to_string(c.layout));
    const int n = vell_speaker_layout_channel_count(c.layout);
    // Must hold before the loops below, which index file_channel with every channel up to n.
    ASSERT_EQ(static_cast<int>(c.file_channel.size()), n);
    EXPECT_EQ(vell::host::layout_channel_mask(c.layout), c.mask);
    EXPECT_EQ(vell::host::layout_file_order(c.layout), c.file_channel);
    EXPECT_EQ(vell::host::layout_channel_names(c.layout).size(), static_cast<std::size_t>(n));
    // Channel k holds the constant k + 1, to follow it through the file.
    Planes in(static_cast<std::size_t>(n));
    // The constants are scaled by 0.01, so even sixteen channels stay at or below 0.16. In layout
    // 0xA9F channel 12 carries 0.13, and the raw read must find that value in file channel 6.
    for (int k = 0; k < n; ++k) in[static_cast<std::size_t>(k)].assign(64, 0.01f * static_cast<float>(k + 1));
    for (FileType type : {FileType::kWav, FileType::kRf64, FileType::kW64}) {
      SCOPED_TRACE(vell::host::file_type_name(type));
      const std::string file = path("layout." + std::string(vell::host::file_type_name(type)));
      vell::host::WriteOptions o;
      o.channels = n;
      o.type = type;
      o.layout_bitfield = c.layout;
      write_file(file, in, o);
      // Wave64 as libsndfile writes it has no extensible format.
      const std::uint32_t mask = type == FileType::kW64 ? 0 : c.mask;
      // A Wave64 file reports no mask, yet the checks below still expect its channels in the same
      // order as in the other two containers.
      EXPECT_EQ(vell::host::probe_audio(file).channel_mask, mask);
      if (type != FileType::kW64) {
        EXPECT_EQ(riff_mask(file), static_cast<long long>(c.mask));
      }
      {
        // Opened without a layout, the reader hands out channels as they lie in the file, which
        // shows the order the writer chose.
        vell::host::AudioReader raw(file);
        const Planes got = read_all(raw, n);
        for (int k = 0; k < n; ++k)
          EXPECT_EQ(got[static_cast<std::size_t>(c.file_channel[static_cast<std::size_t>(k)])][10],
                    in[static_cast<std::size_t>(k)][0])
              << "layout channel " << k;
      }
      // Given the layout, the reader must undo the reordering. This holds for Wave64 too, where no
      // mask in the file could tell it the order.
      vell::host::AudioReader ordered(file, c.layout);
      const Planes got = read_all(ordered, n);
      for (int k = 0; k < n; ++k)
        EXPECT_EQ(got[static_cast<std::size_t>(k)], in[static_cast<std::size_t>(k)]) << "channel " << k;
    }
  }
}

// The channel names are the renderer's own output order: an object placed
// on a named speaker comes out on that channel and nowhere else.
TEST(AudioLayouts, ChannelNamesFollowTheRenderersOutputOrder) {
  // Coordinates run from 0 to 32767: x from left to right, y from front to back, z from the floor
  // layer up to the height speakers.
  struct Position {
    const char* name;
    std::uint16_t x, y, z;
  };
  for (std::uint32_t layout : kLayouts) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    // Bit 0x10 adds the back pair. With it the side speakers stand halfway back, at 16384; without
    // it, as in 0xF, they take the rear corners at 32767.
    const std::uint16_t side_y = (layout & 0x10) != 0 ? 16384 : 32767;
    const Position positions[] = {
        {"L", 0, 0, 0},          {"R", 32767, 0, 0},          {"C", 16384, 0, 0},
        {"Ls", 0, side_y, 0},    {"Rs", 32767, side_y, 0},    {"Lb", 0, 32767, 0},
        {"Rb", 32767, 32767, 0}, {"Lw", 0, 5285, 0},          {"Rw", 32767, 5285, 0},
        {"Ltf", 7928, 7928, 32767}, {"Rtf", 24840, 7928, 32767}, {"Ltm", 7928, 16384, 32767},
        {"Rtm", 24840, 16384, 32767}, {"Ltb", 7928, 24840, 32767}, {"Rtb", 24840, 24840, 32767},
    };
    const std::vector<std::string> names = vell::host::layout_channel_names(layout);
    ASSERT_EQ(static_cast<int>(names.size()), vell_speaker_layout_channel_count(layout));
    for (std::size_t ch = 0; ch < names.size(); ++ch) {
      // The LFE has no position to aim an object at, so only its place as fourth channel is
      // checked.
      if (names[ch] == "LFE") {
        EXPECT_EQ(ch, 3u);
        continue;
      }
      SCOPED_TRACE(names[ch]);
      const Position* p = nullptr;
      for (const Position& q : positions)
        if (names[ch] == q.name) p = &q;
      ASSERT_NE(p, nullptr);
      // A new stream for every speaker, so that nothing of the previous object's sound or position
      // can show up as a leak.
      vell::host::SpeakerStream s(layout);
      vell::host::SpeakerEvent e;
      e.objects[0].x = p->x;
      e.objects[0].y = p->y;
      e.objects[0].z = p->z;
      ASSERT_TRUE(s.add_event(e));
      Planes in(16, std::vector<float>(512, 0.0f));
      // The signal goes into input channel 1 while the position is set on objects[0]: the event's
      // object index runs one behind the input channel here.
      in[1].assign(512, 1.0f);
      Planes out(names.size(), std::vector<float>(512, 0.0f));
      std::vector<float*> op;
      for (auto& o : out) op.push_back(o.data());
      const auto ip = cptrs(in);
      // The first call holds back the latency, so fewer than 512 frames come out. The sample
      // looked at below, frame 100, has to lie within them, as the rest of the buffer keeps its
      // zeros.
      ASSERT_EQ(s.process(ip.data(), 512, op.data()), 512u - s.latency());
      for (std::size_t k = 0; k < out.size(); ++k) {
        if (k == ch) {
          // A loose lower limit: this test is about which channel sounds, not about its gain. The
          // limit for the other channels is five orders of magnitude tighter.
          EXPECT_GT(std::fabs(out[k][100]), 0.1f);
        } else {
          EXPECT_LT(std::fabs(out[k][100]), 1e-6f) << "leaks into channel " << k << " (" << names[k] << ")";
        }
      }
    }
  }
}

// ------------------------------------------------------------- resampling

TEST_F(AudioFiles, ResampledReadsAreAlignedAndKeepTheSignal) {
  struct Case {
    double rate;
    std::size_t frames;
  };
  // The odd extra frames make the converted length fractional, which tests its rounding: 88217
  // frames at 44.1 kHz give 96018.5034 and so 96019, 96005 at 96 kHz give 48002.5 and so 48003.
  const Case cases[] = {{44100.0, 44100 * 2 + 17}, {96000.0, 96000 + 5}, {32000.0, 32000 + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.rate));
    // Channel 0: 1 kHz sine; channel 1: one impulse.
    const std::size_t impulse = c.frames / 3;
    Planes in(2, std::vector<float>(c.frames, 0.0f));
    for (std::size_t f = 0; f < c.frames; ++f)
      in[0][f] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / c.rate));
    in[1][impulse] = 1.0f;
    const std::string file = path("rate.wav");
    vell::host::WriteOptions o;
    o.channels = 2;
    o.sample_rate = c.rate;
    write_file(file, in, o);

    vell::host::ResampledReader r(file, 48000.0, 0, 999);
    EXPECT_EQ(r.rate(), 48000.0);
    const double ratio = 48000.0 / c.rate;
    EXPECT_EQ(r.frames(), std::llround(static_cast<double>(c.frames) * ratio));
    const Planes out = read_all(r, 2, 1234);
    // Length: the input's duration at the new rate, exactly as announced.
    EXPECT_EQ(static_cast<std::int64_t>(out[0].size()), r.frames());
    // Alignment: the impulse peaks where its time falls at 48 kHz.
    const auto peak = static_cast<std::size_t>(
        std::max_element(out[1].begin(), out[1].end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
        out[1].begin());
    // From 44.1 kHz the impulse sits at frame 29405, which falls at 32005.44 at the new rate. The
    // peak must be the nearest whole frame, 32005; one frame either way already fails.
    EXPECT_LE(std::fabs(static_cast<double>(peak) - static_cast<double>(impulse) * ratio), 0.5);
    // The sine: same time, same level, away from the ends.
    double worst = 0.0;
    // The sine starts and stops abruptly, so the filter rings near both ends. Adding 2000 on the
    // left, instead of subtracting it from the size, keeps a short output from wrapping the
    // unsigned difference.
    for (std::size_t f = 2000; f + 2000 < out[0].size(); ++f) {
      const double want = 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0);
      worst = std::max(worst, std::fabs(out[0][f] - want));
    }
    // This bounds the delay as well as the level. One frame of offset would turn the sine by 0.13
    // radians and give an error of about 0.065, so the limit allows only some 0.0015 of a frame.
    EXPECT_LT(worst, 1e-4);
  }
}

// The 30 kHz tone is valid at 96 kHz but lies above the 24 kHz that a 48 kHz stream can hold.
// Without filtering it would fold down to 18 kHz at full level.
TEST_F(AudioFiles, ResamplingRemovesWhatAbove24kHzAndPassesMatchingRatesUntouched) {
  const std::size_t frames = 96000;
  Planes in(1, std::vector<float>(frames));
  for (std::size_t f = 0; f < frames; ++f)
    in[0][f] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 30000.0 * static_cast<double>(f) / 96000.0));
  const std::string file = path("high.wav");
  vell::host::WriteOptions o;
  o.sample_rate = 96000.0;
  write_file(file, in, o);
  {
    vell::host::ResampledReader r(file, 48000.0);
    const Planes out = read_all(r, 1);
    double peak = 0.0;
    for (std::size_t f = 2000; f + 2000 < out[0].size(); ++f) peak = std::max(peak, std::fabs(static_cast<double>(out[0][f])));
    EXPECT_LT(peak, 0.5 * 1e-5);  // below -100 dB
  }
  vell::host::ResampledReader same(file, 96000.0);
  const Planes out = read_all(same, 1, 333);
  // Exact equality: with equal rates the samples must not pass through a filter at all, not even a
  // very good one.
  EXPECT_EQ(out[0], in[0]);
}

// The same conversion whatever the piece sizes of the reads.
TEST(AudioResampler, OutputDoesNotDependOnCallSizes) {
  const Planes in = noise(2, 30011, 7, 0.5f);
  // Converts the whole input in random pieces drawn from the seed. Two seeds give two different
  // cuts of the same signal.
  const auto run = [&](unsigned seed) {
    vell::host::Resampler r(2, 44100.0, 48000.0);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 3000);
    Planes out(2);
    std::vector<std::vector<float>> buf(2);
    std::vector<float*> op(2);
    std::size_t pos = 0;
    for (;;) {
      // Zero once the input is used up, which switches the loop from processing to flushing.
      const std::size_t k = pos < in[0].size() ? std::min(size(rng), in[0].size() - pos) : 0;
      // While input remains, the buffer takes the most the resampler may return for k frames. The
      // flush gets a random size instead, so that draining is cut into uneven pieces too.
      const std::size_t cap = pos < in[0].size() ? r.max_output(k) : size(rng);
      for (std::size_t c = 0; c < 2; ++c) {
        buf[c].assign(cap, 0.0f);
        // Taken anew on each round, because assign may move the buffer.
        op[c] = buf[c].data();
      }
      std::size_t n;
      if (k > 0) {
        const float* ip[2] = {in[0].data() + pos, in[1].data() + pos};
        n = r.process(ip, k, op.data(), cap);
        pos += k;
      } else {
        n = r.flush(op.data(), cap);
        if (n == 0) break;
      }
      for (std::size_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), buf[c].begin(), buf[c].begin() + static_cast<long>(n));
    }
    return out;
  };
  const Planes a = run(1), b = run(2);
  ASSERT_EQ(a[0].size(), b[0].size());
  // The exact length is 30011 * 160 / 147, about 32665.03 frames, so 32665 and 32666 both pass.
  // The comparison that follows then asks for identical samples, not merely close ones.
  EXPECT_LE(std::fabs(static_cast<double>(a[0].size()) - 30011.0 * 48000.0 / 44100.0), 1.0);
  EXPECT_EQ(a, b);
}

// Output at another rate (--rate): the render's 48 kHz converted, aligned.
TEST(AudioResampler, ImpulseKeepsItsTimeAtEveryOutputRate) {
  const std::size_t n = 48000, at = 20011;
  std::vector<float> in(n, 0.0f);
  in[at] = 1.0f;
  for (double rate : {44100.0, 96000.0, 22050.0, 192000.0}) {
    SCOPED_TRACE(rate);
    vell::host::Resampler r(1, 48000.0, rate);
    std::vector<float> out(r.max_output(n));
    float* op = out.data();
    const float* ip = in.data();
    std::size_t got = r.process(&ip, n, &op, out.size());
    // Room for the tail held in the filter. Resizing may move the storage, so the pointer into it
    // is worked out again before each flush.
    out.resize(got + 8192);
    // The comma operator sets the write position first and flushes second, so each call appends
    // after the frames already there. A flush that returns nothing ends the loop.
    for (std::size_t k; (op = out.data() + got, k = r.flush(&op, out.size() - got)) > 0;) got += k;
    out.resize(got);
    const double ratio = rate / 48000.0;
    EXPECT_LE(std::fabs(static_cast<double>(got) - static_cast<double>(n) * ratio), 1.0);
    const auto peak = static_cast<std::size_t>(
        std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
        out.begin());
    EXPECT_LE(std::fabs(static_cast<double>(peak) - static_cast<double>(at) * ratio), 0.5);
  }
}

// Constant memory whatever the length: once the first blocks have gone
// through, reading (with or without conversion) and writing allocate nothing.
TEST_F(AudioFiles, BlockReadsAndWritesDoNotAllocateAfterTheFirst) {
  const std::size_t piece = 3000, pieces = 200;  // 12.5 s at 48 kHz
  const Planes block = noise(4, piece, 5);
  const auto bp = cptrs(block);
  Planes buf(4, std::vector<float>(piece));
  std::vector<float*> rp;
  for (auto& b : buf) rp.push_back(b.data());
  for (const double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const std::string file = path("long.wav");
    {
      vell::host::WriteOptions o;
      o.channels = 4;
      o.sample_rate = rate;
      o.format = SampleFormat::kPcm24;
      vell::host::AudioWriter w(file, o);
      // The first write stays outside the counted scope, since setting up buffers may allocate.
      // The other 199 may not.
      w.write(bp.data(), piece);
      std::uint64_t count;
      {
        // The count is copied out while the scope is alive, and the expectation runs after it has
        // closed, so the test framework's own allocations are not counted.
        vell_test::AllocationScope scope;
        for (std::size_t k = 1; k < pieces; ++k) w.write(bp.data(), piece);
        count = scope.count();
      }
      EXPECT_EQ(count, 0u) << "writing";
      w.close();
    }
    vell::host::ResampledReader r(file, 48000.0);
    std::size_t total = 0;
    // Warm-up reads, which may allocate. Each must come back full, or the later count would start
    // from an unknown place.
    for (int k = 0; k < 5; ++k) total += r.read(rp.data(), piece);
    ASSERT_EQ(total, 5 * piece);
    std::uint64_t count;
    {
      vell_test::AllocationScope scope;
      // Counts 175 reads and stops well short of the end. At 48 kHz the file lasts 200 reads, at
      // 44.1 kHz about 217, so the flush stays outside the counted scope in both cases.
      for (std::size_t k = 5; k < pieces - 20; ++k) total += r.read(rp.data(), piece);
      count = scope.count();
    }
    EXPECT_EQ(count, 0u) << "reading";
    // The end (libsoxr's flush allocates once, whatever the length).
    while (const std::size_t n = r.read(rp.data(), piece)) total += n;
    EXPECT_EQ(static_cast<std::int64_t>(total), r.frames());
    // For the 44.1 kHz file, 600000 frames become 653061.2 and so 653061.
    EXPECT_EQ(r.frames(), std::llround(static_cast<double>(piece * pieces) * 48000.0 / rate));
  }
}

// Past 4 GB a .wav turns into RF64 with its mask and reads back whole. It
// writes 4.3 GB, so it runs only on request:
//   host_tests --gtest_also_run_disabled_tests --gtest_filter='*BecomesRf64*'
TEST_F(AudioFiles, DISABLED_WavPast4GBBecomesRf64AndReadsBackWhole) {
  const std::string file = path("big.wav");
  const std::int64_t frames = 67200000;  // 16 channels of float: 4.3 GB
  const std::size_t piece = 48000;
  Planes p(16, std::vector<float>(piece));
  // Each sample follows from its frame and channel alone, so the reading side can work out what to
  // expect without keeping gigabytes in memory. Frame 1234 of channel 5 is 0.0234 + 0.00005 =
  // 0.02345.
  const auto value = [](std::int64_t f, std::size_t c) {
    return static_cast<float>(static_cast<double>(f % 1000) * 1e-4 + static_cast<double>(c) * 1e-5);
  };
  {
    vell::host::WriteOptions o;
    o.channels = 16;
    o.layout_bitfield = 0xE9F;
    vell::host::AudioWriter w(file, o);
    const auto cp = cptrs(p);
    for (std::int64_t done = 0; done < frames;) {
      const auto k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(piece), frames - done));
      for (std::size_t c = 0; c < 16; ++c)
        for (std::size_t i = 0; i < k; ++i) p[c][i] = value(done + static_cast<std::int64_t>(i), c);
      w.write(cp.data(), k);
      done += static_cast<std::int64_t>(k);
    }
    w.close();
  }
  // 67200000 frames of 64 bytes are 4300800000 bytes of samples, just above the 4294967295 that a
  // 32-bit size can hold.
  EXPECT_GT(fs::file_size(file), 0xFFFFFFFFull);
  EXPECT_EQ(header_id(file), "RF64");
  const vell::host::AudioInfo info = vell::host::probe_audio(file);
  EXPECT_EQ(info.type, FileType::kRf64);
  EXPECT_EQ(info.frames, frames);
  EXPECT_EQ(info.channel_mask, vell::host::layout_channel_mask(0xE9F));
  vell::host::AudioReader r(file, 0xE9F);
  std::vector<float*> rp;
  for (auto& c : p) rp.push_back(c.data());
  std::int64_t total = 0;
  std::size_t wrong = 0;
  // The planes that fed the writer now serve as read buffers. Every 97th frame of each block is
  // compared in all channels, which keeps the check cheap yet spread over the whole file.
  while (const std::size_t n = r.read(rp.data(), piece)) {
    for (std::size_t c = 0; c < 16; ++c)
      for (std::size_t i = 0; i < n; i += 97) wrong += p[c][i] != value(total + static_cast<std::int64_t>(i), c);
    total += static_cast<std::int64_t>(n);
  }
  EXPECT_EQ(total, frames);
  EXPECT_EQ(wrong, 0u);
  fs::remove(file);
}

// ------------------------------------------------------------------ errors

TEST_F(AudioFiles, BadFilesGiveOneLineErrorsNamingTheFile) {
  const std::string text = path("notes.wav");
  std::ofstream(text) << "not a sound file at all\n";
  const std::string truncated = path("truncated.wav");
  {
    const Planes in = noise(2, 1000, 3);
    vell::host::WriteOptions o;
    o.channels = 2;
    write_file(truncated, in, o);
    // The fmt body begins at byte 20, after the 12-byte file header and the 8-byte chunk header,
    // so 30 leaves only its first 10 bytes.
    fs::resize_file(truncated, 30);  // inside the fmt chunk
  }
  // Cut inside the samples: libsndfile alone would read a shorter file.
  std::vector<std::string> cut;
  for (const char* name : {"cut.wav", "cut.rf64", "cut.w64", "cut.aiff"}) {
    cut.push_back(path(name));
    vell::host::WriteOptions o;
    o.channels = 2;
    o.type = vell::host::file_type_for_path(cut.back());
    write_file(cut.back(), noise(2, 1000, 4), o);
    // A stereo float frame takes 8 bytes, so 2001 bytes remove 250 frames and one byte more. That
    // leaves 749 whole frames, the number the wav case expects in its message.
    fs::resize_file(cut.back(), fs::file_size(cut.back()) - 2001);
  }
  const std::string six = path("six.wav");
  {
    vell::host::WriteOptions o;
    o.channels = 6;
    o.layout_bitfield = 0xF;
    write_file(six, Planes(6, std::vector<float>(10, 0.0f)), o);
  }
  const std::string missing_dir = path("no/such/folder/out.wav");
  // The field file is what the message must begin with, and run is the call that has to fail. The
  // lambdas capture by reference and are run before this function returns.
  struct Case {
    const char* what;
    std::string file;
    std::function<void()> run;
    const char* text;  // part of the message after "file: "
  };
  const Case cases[] = {
      {"missing", path("missing.wav"), [&] { vell::host::AudioReader r(path("missing.wav")); }, "no such file"},
      {"folder", dir_.string(), [&] { vell::host::probe_audio(dir_.string()); }, "folder"},
      {"text", text, [&] { vell::host::AudioReader r(text); }, "not a readable sound file"},
      {"truncated", truncated, [&] { vell::host::AudioReader r(truncated); }, "not a readable sound file"},
      {"cut wav", cut[0], [&] { vell::host::AudioReader r(cut[0]); }, "truncated: the header announces 1000 frames, the file holds 749"},
      {"cut rf64", cut[1], [&] { vell::host::probe_audio(cut[1]); }, "truncated: the header announces 1000 frames"},
      {"cut w64", cut[2], [&] { vell::host::ResampledReader r(cut[2], 44100.0); }, "truncated: the header announces 1000 frames"},
      {"cut aiff", cut[3], [&] { vell::host::AudioReader r(cut[3]); }, "truncated: the header announces 1000 frames"},
      {"channels for layout", six, [&] { vell::host::AudioReader r(six, 0xA0F); }, "6 channels, the layout has 10"},
      {"no folder", missing_dir, [&] { vell::host::AudioWriter w(missing_dir, {}); }, "cannot create"},
      {"flac float", path("f.flac"),
       [&] {
         vell::host::WriteOptions o;
         o.type = FileType::kFlac;
         vell::host::AudioWriter w(path("f.flac"), o);
       },
       "FLAC holds no float samples"},
      {"extension", path("x.mp3"), [&] { vell::host::file_type_for_path(path("x.mp3")); }, "unknown sound file type"},
      {"rate", six, [&] { vell::host::ResampledReader r(six, -1.0); }, "cannot read at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only AudioError is caught. Any other exception leaves the test body and fails it, so the
    // type of the error is checked along with its text.
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const AudioError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind(c.file + ": ", 0), 0u) << m;
      EXPECT_NE(m.find(c.text), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
  }
  // A writer that cannot open its target must leave nothing behind at that path.
  EXPECT_FALSE(fs::exists(missing_dir));
}

// AIFF counts its bytes in 32 bits: a write that would take the file past
// 4 GB is refused whole instead of leaving a header that lies.
TEST_F(AudioFiles, AiffRefusesToGrowPast4GB) {
  const std::string file = path("big.aiff");
  vell::host::WriteOptions o;
  o.channels = 64;
  o.type = FileType::kAiff;
  vell::host::AudioWriter w(file, o);
  // A frame of 64 float channels takes 256 bytes. With 4096 bytes set aside from the 32-bit
  // maximum, 16777199 whole frames fit.
  const std::size_t limit = (0xFFFFFFFFull - 4096) / (4 * 64);
  // Sharing the plane keeps the test at about 64 MB of memory instead of more than 4 GB.
  const std::vector<float> silence(limit + 1, 0.0f);  // one plane shared by all channels
  const std::vector<const float*> planes(64, silence.data());
  w.write(planes.data(), 1000);
  try {
    // Together with the first 1000 frames this asks for limit + 1, one frame too many.
    w.write(planes.data(), limit - 999);
    ADD_FAILURE() << "no error";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(file + ": AIFF holds at most 4 GB", 0), 0u) << e.what();
  }
  // The refused write must not count even in part, and the file must still close into a valid one
  // that holds the first 1000 frames.
  EXPECT_EQ(w.frames_written(), 1000);
  w.close();
  EXPECT_EQ(vell::host::probe_audio(file).frames, 1000);
}

// A 6-channel file with a 5.1 mask is refused for another 6-channel reading
// whose mask differs; a file without a mask is taken in layout order.
TEST_F(AudioFiles, MaskMismatchIsRefusedAndMissingMaskTrusted) {
  const Planes in = noise(8, 50, 9);
  const std::string masked = path("71.wav");
  vell::host::WriteOptions o;
  o.channels = 8;
  o.layout_bitfield = 0x1F;  // 7.1
  write_file(masked, in, o);
  try {
    // Both layouts have 8 channels, so the channel count cannot tell them apart and only the mask
    // stored in the file can.
    vell::host::AudioReader r(masked, 0x40F);  // 5.1.2, also 8 channels
    ADD_FAILURE() << "read with another layout's mask";
  } catch (const AudioError& e) {
    EXPECT_NE(std::string(e.what()).find(masked + ": channel mask 0x63F"), std::string::npos) << e.what();
  }
  const std::string plain = path("plain.aiff");  // AIFF has no mask
  o.type = FileType::kAiff;
  o.layout_bitfield = 0;
  write_file(plain, in, o);
  EXPECT_EQ(vell::host::probe_audio(plain).channel_mask, 0u);
  vell::host::AudioReader r(plain, 0x40F);
  // Layout 0x40F has the same order in a file as in the renderer, so the planes come back in the
  // order they were written.
  EXPECT_EQ(read_all(r, 8), in);
}

}  // namespace
