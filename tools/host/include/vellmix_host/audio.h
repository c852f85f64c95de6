// Sound files through libsndfile and sample-rate conversion through libsoxr,
// both streamed in blocks: nothing holds a whole file in memory.
//
// Samples are planar float, full scale +-1. Every error is an AudioError
// whose text names the file first: "in.wav: not a sound file".
//
// Channel masks (WAVE_FORMAT_EXTENSIBLE): a WAV file stores its channels in
// ascending mask-bit order, while the speaker renderer writes its layouts in
// its own output order (L R C LFE, then Ls Rs, or Lb Rb Ls Rs when the layout
// has a back pair, then the top pairs Ltf Rtf Ltb Rtb or Ltm Rtm or both, and
// Lw Rw last). Writing or reading with a layout reorders between the two;
// callers always see layout order. Ls/Rs get the side bits, Lb/Rb the back
// bits, Lw/Rw front left/right of centre, Ltf/Rtf top front, Ltb/Rtb top
// back. Ltm/Rtm take the top-front bits when the layout has no Ltf/Rtf and
// are otherwise left out of the mask (stored after the masked channels),
// since the format has no top-middle pair. WAV and RF64 files carry the
// mask; W64, FLAC and AIFF files are written without one but in the same
// channel order, and a file without a mask is read in that order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::host {

struct AudioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Container. kWav switches to RF64 by itself when the file grows past 4 GB
// (and stays a plain WAV otherwise); kAiff cannot pass 4 GB, and a write
// that would take it there throws.
enum class FileType { kWav, kRf64, kW64, kFlac, kAiff };
enum class SampleFormat { kFloat32, kPcm16, kPcm24 };

// From the extension: .wav, .rf64, .w64, .flac, .aif/.aiff (any case).
// Throws AudioError naming the path for anything else.
FileType file_type_for_path(const std::string& path);
// "wav", "float32", ... and back (throw AudioError for an unknown name).
const char* file_type_name(FileType type);
const char* sample_format_name(SampleFormat format);
SampleFormat parse_sample_format(const std::string& name);

// WAV channel mask of a speaker layout bitfield (vell_speaker_layout_channel_count
// lists them); 0 for an unknown bitfield.
std::uint32_t layout_channel_mask(std::uint32_t layout_bitfield);
// File channel of each layout channel (the permutation described above);
// empty for an unknown bitfield.
std::vector<int> layout_file_order(std::uint32_t layout_bitfield);
// Short channel names in layout order ("L", "R", "C", "LFE", "Ls", ...).
std::vector<std::string> layout_channel_names(std::uint32_t layout_bitfield);

struct AudioInfo {
  int channels = 0;
  double sample_rate = 0.0;
  std::int64_t frames = 0;       // as the header says
  FileType type = FileType::kWav;
  SampleFormat format = SampleFormat::kFloat32;  // closest of the three
  std::uint32_t channel_mask = 0;  // 0 when the file has none
};

// Header of a file, without reading audio.
AudioInfo probe_audio(const std::string& path);

class AudioReader {
 public:
  // Opens and checks the header (channels 1..64, rate > 0; a WAV, RF64,
  // W64 or AIFF file must hold the samples its header announces). With a
  // nonzero layout bitfield the file must have that layout's channel count
  // and mask (when it has one), and its channels are handed out in layout
  // order.
  explicit AudioReader(const std::string& path, std::uint32_t layout_bitfield = 0);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  const AudioInfo& info() const { return info_; }
  const std::string& path() const { return path_; }
  // Reads up to `frames` frames into channels() planes; returns the frames
  // read, 0 at the end. Throws AudioError on a read fault.
  std::size_t read(float* const* planes, std::size_t frames);

 private:
  struct File;
  std::unique_ptr<File> file_;
  std::string path_;
  AudioInfo info_;
  std::vector<int> order_;
  std::vector<float> interleaved_;
};

struct WriteOptions {
  int channels = 1;
  double sample_rate = 48000.0;
  FileType type = FileType::kWav;
  SampleFormat format = SampleFormat::kFloat32;
  // Speaker layout of the channels (layout order); 0 writes no mask for
  // mono and stereo and the "direct out" mask 0 otherwise.
  std::uint32_t layout_bitfield = 0;
};

class AudioWriter {
 public:
  // Creates (or truncates) the file. PCM samples are rounded to the nearest
  // step and clip at full scale instead of wrapping; NaN is written as 0.
  AudioWriter(const std::string& path, const WriteOptions& options);
  ~AudioWriter();  // closes without throwing
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  void write(const float* const* planes, std::size_t frames);
  // Completes the header; throws AudioError when the file cannot be
  // finished. Later writes throw.
  void close();
  std::int64_t frames_written() const { return written_; }

 private:
  struct File;
  std::unique_ptr<File> file_;
  std::string path_;
  WriteOptions options_;
  std::vector<int> order_;
  std::vector<float> interleaved_;
  std::vector<std::int32_t> pcm_;
  std::int64_t written_ = 0;
};

// Streaming sample-rate conversion of planar float (libsoxr, high quality).
// Output frame 0 lines up with input frame 0 (soxr removes its own delay); an
// input of N frames gives about N * out_rate / in_rate frames once flushed.
class Resampler {
 public:
  // Sized for process() calls of up to `max_input` frames whose output is
  // taken in full: those never allocate; larger ones may grow a queue.
  Resampler(int channels, double in_rate, double out_rate, std::size_t max_input = 4096);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double ratio() const { return out_rate_ / in_rate_; }
  // Output frames that `frames` input frames can produce at most in one call.
  std::size_t max_output(std::size_t frames) const;
  // Consumes all `frames`; writes at most `capacity` frames and returns
  // their number. Output that does not fit waits for the next call; with
  // capacity >= max_output(frames) little waits.
  std::size_t process(const float* const* in, std::size_t frames, float* const* out,
                      std::size_t capacity);
  // After the last input: writes the rest, at most `capacity` per call, 0
  // once drained.
  std::size_t flush(float* const* out, std::size_t capacity);

 private:
  struct State;
  std::unique_ptr<State> state_;
  int channels_;
  double in_rate_, out_rate_;
};

// A file read at a chosen rate: AudioReader plus a Resampler when the rates
// differ (none when they match, so samples pass through unchanged).
class ResampledReader {
 public:
  ResampledReader(const std::string& path, double rate, std::uint32_t layout_bitfield = 0,
                  std::size_t block = 4096);
  ~ResampledReader();
  ResampledReader(const ResampledReader&) = delete;
  ResampledReader& operator=(const ResampledReader&) = delete;

  int channels() const { return reader_.info().channels; }
  double rate() const { return rate_; }
  const AudioInfo& file_info() const { return reader_.info(); }
  // Frames at the output rate: the header's count converted and rounded;
  // read() delivers exactly that many in all.
  std::int64_t frames() const;
  // As AudioReader::read, at the output rate.
  std::size_t read(float* const* planes, std::size_t frames);

 private:
  std::size_t read_resampled(float* const* planes, std::size_t frames);

  AudioReader reader_;
  double rate_;
  std::size_t block_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> in_;
  std::vector<float*> in_planes_, out_planes_;
  std::uint64_t delivered_ = 0;
  bool input_done_ = false, drained_ = false;
};

}  // namespace vell::host
