// Writes the seed files of the host parser fuzzers into FOLDER/TARGET/:
// small valid SOFA files (netCDF-4, as the host tests write them), sound
// files of each container and sample format, and side information. The
// committed corpus in tests/fuzz/corpus came from this program (plus
// hand-written scenes); rerun it after a format change.
//   make_seeds FOLDER
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sofa_writer.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/side_info.h"

namespace fs = std::filesystem;
namespace host = vell::host;

namespace {

// Writes one SOFA file per variant and stops at the first that fails. The reason is printed here,
// so main only has to turn the false into exit code 1.
bool sofa_seeds(const fs::path& dir) {
  struct Variant {
    const char* name;
    sofa_test::SphereSet set;
  };
  std::vector<Variant> variants;
  sofa_test::SphereSet s;
  s.scattered = true;
  s.scattered_count = 40;
  s.length = 32;
  variants.push_back({"scattered40_48k.sofa", s});
  // The set is edited in place, so this variant keeps the 40 scattered points and length 32 of the
  // first. The list holds copies, so entries already pushed don't change.
  s.sample_rate = 44100;
  s.cartesian = true;
  s.per_ear_delay = true;
  variants.push_back({"cartesian_delay_44k.sofa", s});
  // Starts again from defaults; otherwise the 44100 rate, the cartesian flag and the per-ear
  // delays would carry over into the rotated set.
  s = {};
  s.scattered = true;
  s.scattered_count = 12;
  s.length = 16;
  s.rotated = true;
  s.right_first = true;
  variants.push_back({"rotated12.sofa", s});
  for (const Variant& v : variants) {
    sofa_test::SphereData d = sofa_test::make_sphere_set(v.set);
    std::string error;
    if (!sofa_test::write_sofa((dir / v.name).string(), d.file, &error)) {
      std::fprintf(stderr, "%s: %s\n", v.name, error.c_str());
      return false;
    }
  }
  return true;
}

// Returns nothing: a host::AudioError leaving this function is caught in main, which prints it and
// exits with 1.
void audio_seeds(const fs::path& dir) {
  struct Variant {
    const char* name;
    int channels;
    host::FileType type;
    host::SampleFormat format;
    double rate;
    std::uint32_t layout;
    std::size_t frames;
  };
  const Variant variants[] = {
      {"stereo_f32.wav", 2, host::FileType::kWav, host::SampleFormat::kFloat32, 48000, 0x1, 64},
      {"mono_16_44k.wav", 1, host::FileType::kWav, host::SampleFormat::kPcm16, 44100, 0, 100},
      {"six_24.wav", 6, host::FileType::kWav, host::SampleFormat::kPcm24, 48000, 0xF, 20},
      {"quad_16.rf64", 4, host::FileType::kRf64, host::SampleFormat::kPcm16, 48000, 0x7, 20},
      {"stereo_f32.w64", 2, host::FileType::kW64, host::SampleFormat::kFloat32, 48000, 0x1, 16},
      {"stereo_16.flac", 2, host::FileType::kFlac, host::SampleFormat::kPcm16, 32000, 0, 200},
      {"mono_24.aiff", 1, host::FileType::kAiff, host::SampleFormat::kPcm24, 96000, 0, 50},
  };
  for (const Variant& v : variants) {
    host::WriteOptions o;
    o.channels = v.channels;
    o.type = v.type;
    o.format = v.format;
    o.sample_rate = v.rate;
    o.layout_bitfield = v.layout;
    host::AudioWriter w((dir / v.name).string(), o);
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(v.channels),
                                           std::vector<float>(v.frames));
    // The planes have their full size before any pointer is taken, so the pointers stay valid
    // until the write.
    std::vector<const float*> p;
    for (std::size_t c = 0; c < planes.size(); ++c) {
      // The remainder runs from 0 to 63, so samples lie between -0.8 and 0.775. For i = 2, c = 1:
      // 85 % 64 = 21, and (21 - 32) / 40 = -0.275. The cast to int comes before the subtraction
      // because an unsigned value below 32 would wrap.
      for (std::size_t i = 0; i < v.frames; ++i)
        planes[c][i] = static_cast<float>((static_cast<int>((i * 37 + c * 11) % 64) - 32) / 40.0);
      p.push_back(planes[c].data());
    }
    w.write(p.data(), v.frames);
    w.close();
  }
}

// Once a step fails, ok skips the later writes and the close, so the message printed is that of
// the first failure.
bool write_side_info(const fs::path& path, const host::SideInfoHeader& h,
                     const std::vector<host::DecoderSideInfo>& frames) {
  host::SideInfoWriter w;
  std::string error;
  bool ok = w.open(path.string(), h, &error);
  for (std::size_t f = 0; ok && f < frames.size(); ++f) ok = w.write(frames[f], &error);
  ok = ok && w.close(&error);
  if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
  return ok;
}

bool side_info_seeds(const fs::path& dir) {
  host::SideInfoHeader h;
  h.length = 1000;
  h.objects = {"a", "b", "c"};
  h.dc_filter = true;
  // Must follow the length, and sizes the frame list below. The side-information fuzzer wants at
  // least (length + 1217) / 1536 frames: 2217 / 1536 is about 1.44 here, so two.
  h.frames = host::side_info_frames_for(h.length);
  std::vector<host::DecoderSideInfo> frames(h.frames);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    host::DecoderSideInfo& d = frames[f];
    // Bits must stay below the object count. The first frame sets all three, later ones drop bit
    // 1, so the mask changes between frames.
    d.object_mask = f == 0 ? 0x7u : 0x5u;
    d.parameter_bands[0] = 3;
    d.parameter_bands[2] = 1;
    d.n_dpoints[2] = 2;
    d.slope_idx[2] = 1;
    d.dpoint_offsets[4] = 3;
    d.dpoint_offsets[5] = 20;
    for (int b = 0; b < 3; ++b) d.matrix[b] = 0.5 + 0.125 * b;
    // The index works out as (5 * 5 + 4) * 23 = 667, far from the three entries set above.
    d.matrix[((2 * 2 + 1) * 5 + 4) * 23] = -0.75;
    // Only the second frame changes these three fields, so the file holds both default and changed
    // values.
    if (f == 1) {
      d.clipgain = 0.5;
      d.phase_new = 0.125f;
      d.output_scale = 2.0f;
    }
  }
  if (!write_side_info(dir / "three_objects.jsonl", h, frames)) return false;
  // The header is reused: whatever is not set again here keeps its value from the first file.
  h.objects = {"solo"};
  h.length = 0;
  // With length 0 the bound is 1217 / 1536, so one frame is enough.
  h.frames = 1;
  h.dc_filter = false;
  frames.assign(1, host::DecoderSideInfo{});
  frames[0].object_mask = 1;
  return write_side_info(dir / "one_object.jsonl", h, frames);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The folders must exist before the seed functions write into them; ones already there are kept,
  // so a rerun works.
  for (const char* t : {"sofa_file_fuzz", "audio_fuzz", "side_info_fuzz"})
    fs::create_directories(root / t);
  try {
    if (!sofa_seeds(root / "sofa_file_fuzz")) return 1;
    audio_seeds(root / "audio_fuzz");
    if (!side_info_seeds(root / "side_info_fuzz")) return 1;
  } catch (const host::AudioError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
