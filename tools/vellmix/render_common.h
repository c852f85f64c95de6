// What the rendering commands share: output files with level statistics,
// scene loading with target checks, fields from --hrtf / --field.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "scene_render.h"
#include "worker.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/field.h"
#include "vellmix_host/scene.h"

namespace vell::cli {

struct OutputSpec {
  std::string path;
  host::FileType type = host::FileType::kWav;
  host::SampleFormat format = host::SampleFormat::kFloat32;
  double rate = 48000.0;
};
// Throws UsageError for an unknown extension or format.
OutputSpec parse_output(const std::string& path, const std::string& format, double rate);

// A sound file written beside its target and renamed on finish(); 48 kHz
// planes in, resampled when the output rate differs. Counts the peak and the
// samples beyond full scale. Blocks are written on a background thread
// while the caller renders the next; write errors surface at the next
// write() or at finish().
class OutputFile {
 public:
  OutputFile(const OutputSpec& spec, int channels, std::uint32_t layout_bitfield);
  ~OutputFile();
  void write(const float* const* planes, std::size_t frames);
  void finish();
  const OutputSpec& spec() const { return spec_; }
  int channels() const { return channels_; }
  double peak() const { return peak_; }
  std::uint64_t clipped() const { return clipped_; }

 private:
  void put(const float* const* planes, std::size_t frames);
  // Runs f; a sound-file error comes out as an InputError naming the target.
  void guarded(const std::function<void()>& f);
  OutputSpec spec_;
  int channels_;
  PendingOutput pending_;
  std::unique_ptr<host::AudioWriter> writer_;
  std::unique_ptr<host::Resampler> resampler_;
  std::vector<std::vector<float>> rbuf_;
  std::vector<std::vector<float>> pending_block_;  // the block the worker writes
  std::vector<const float*> pending_planes_;
  double peak_ = 0.0;
  std::uint64_t clipped_ = 0;
  std::uint64_t frames_put_ = 0;  // frames handed to the writer so far
  Worker worker_;  // last: joins before the writer goes
};

// Loads the scene and checks it fits the target; InputError "FILE: fault".
host::Scene load_scene_checked(const std::string& path, const Target& target);

// The field for headphone targets: --field DIR, --hrtf FILE.sofa (fitted
// once and cached under $XDG_CACHE_HOME/vellmix or ~/.cache/vellmix, keyed
// by the file's SHA-256, the field format, the fit's revision and options
// and the program's version), or the built-in head. Returns a pointer to
// *storage or to the built-in field.
const host::Field* resolve_field(const std::string& hrtf, const std::string& field_dir,
                                 host::Field* storage, bool quiet);

// "OUT: 12.00 s, 6 channels at 48000 Hz in 0.31 s (38.7x real time), peak
// -3.1 dBFS, 0 clipped samples" and `extra` on one line on stdout.
void print_summary(const OutputFile& out, double seconds, double wall,
                   const std::string& extra = "");

}  // namespace vell::cli
