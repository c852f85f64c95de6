#include "render_common.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>

#include "vellmix_host/sha256.h"
#include "vellmix_host/sofa.h"

namespace vell::cli {

OutputSpec parse_output(const std::string& path, const std::string& format, double rate) {
  OutputSpec s;
  s.path = path;
  s.rate = rate;
  // Sound files store whole rates; NaN passes CLI11's range check.
  if (!std::isfinite(rate) || rate != std::floor(rate))
    throw UsageError("--rate: must be a whole number of Hz");
  try {
    s.type = host::file_type_for_path(path);
    s.format = host::parse_sample_format(format);
  } catch (const host::AudioError& e) {
    throw UsageError(e.what());
  }
  if (s.type == host::FileType::kFlac && s.format == host::SampleFormat::kFloat32)
    s.format = host::SampleFormat::kPcm24;  // FLAC has no float samples
  return s;
}

OutputFile::OutputFile(const OutputSpec& spec, int channels, std::uint32_t layout_bitfield)
    : spec_(spec), channels_(channels), pending_(spec.path, PendingOutput::Kind::kFile) {
  host::WriteOptions o;
  o.channels = channels;
  o.sample_rate = spec.rate;
  o.type = spec.type;
  o.format = spec.format;
  o.layout_bitfield = layout_bitfield;
  // The temporary keeps the target's extension out of its name; the type is
  // given explicitly.
  guarded([&] { writer_ = std::make_unique<host::AudioWriter>(pending_.path().string(), o); });
  if (spec.rate != 48000.0) {
    resampler_ = std::make_unique<host::Resampler>(channels, 48000.0, spec.rate);
  }
}

OutputFile::~OutputFile() = default;

void OutputFile::guarded(const std::function<void()>& f) {
  try {
    f();
  } catch (const host::AudioError& e) {
    // Name the file the user asked for, not its temporary.
    std::string text = e.what();
    const std::string temp = pending_.path().string();
    for (auto at = text.find(temp); at != std::string::npos; at = text.find(temp))
      text.replace(at, temp.size(), spec_.path);
    throw InputError(text);
  }
}

void OutputFile::put(const float* const* planes, std::size_t frames) {
  for (int c = 0; c < channels_; ++c) {
    // Eight running maxima the compiler keeps in one vector register;
    // samples beyond full scale are counted only in blocks that have some.
    // z stays 0 unless a sample is NaN or infinite (x * 0 is NaN then),
    // which the maxima alone would pass over for NaN.
    const float* p = planes[c];
    float m[8] = {}, z[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8)
      for (int k = 0; k < 8; ++k) {
        const float x = p[i + static_cast<std::size_t>(k)];
        const float v = std::fabs(x);
        m[k] = v > m[k] ? v : m[k];
        z[k] += x * 0.0f;
      }
    float peak = 0.0f, zero = 0.0f;
    for (; i < frames; ++i) {
      peak = std::max(peak, std::fabs(p[i]));
      zero += p[i] * 0.0f;
    }
    for (float v : m) peak = std::max(peak, v);
    for (float v : z) zero += v;
    if (zero != 0.0f) {
      char at[32];
      std::snprintf(at, sizeof at, "%.3f", static_cast<double>(frames_put_) / spec_.rate);
      throw InputError(spec_.path + ": not written: the output holds NaN or infinite samples from " +
                       at + " s on (an input holds such samples, or values too large)");
    }
    peak_ = std::max(peak_, static_cast<double>(peak));
    if (peak > 1.0f)
      for (i = 0; i < frames; ++i) clipped_ += std::fabs(p[i]) > 1.0f ? 1u : 0u;
  }
  // The worker writes a copy while the caller goes on.
  guarded([&] { worker_.wait(); });
  pending_block_.resize(static_cast<std::size_t>(channels_));
  pending_planes_.resize(static_cast<std::size_t>(channels_));
  for (std::size_t c = 0; c < pending_block_.size(); ++c) {
    pending_block_[c].assign(planes[c], planes[c] + frames);
    pending_planes_[c] = pending_block_[c].data();
  }
  worker_.submit([this, frames] { writer_->write(pending_planes_.data(), frames); });
  frames_put_ += frames;
}

void OutputFile::write(const float* const* planes, std::size_t frames) {
  if (!resampler_) {
    put(planes, frames);
    return;
  }
  const std::size_t cap = resampler_->max_output(frames) + 16;
  rbuf_.resize(static_cast<std::size_t>(channels_));
  std::vector<float*> out;
  for (auto& b : rbuf_) {
    b.resize(cap);
    out.push_back(b.data());
  }
  const std::size_t n = resampler_->process(planes, frames, out.data(), cap);
  put(out.data(), n);
}

void OutputFile::finish() {
  if (resampler_) {
    rbuf_.resize(static_cast<std::size_t>(channels_));
    std::vector<float*> out;
    for (auto& b : rbuf_) {
      b.resize(4096);
      out.push_back(b.data());
    }
    for (;;) {
      const std::size_t n = resampler_->flush(out.data(), 4096);
      if (n == 0) break;
      put(out.data(), n);
    }
  }
  guarded([&] {
    worker_.wait();
    writer_->close();
  });
  pending_.commit();
}

host::Scene load_scene_checked(const std::string& path, const Target& target) {
  host::Scene scene;
  std::string error;
  if (!host::load_scene(path, &scene, &error)) throw InputError(path + ": " + error);
  const std::string fit =
      host::check_scene_inputs(scene, target.max_inputs(), target.lfe_counts(), target.name);
  if (!fit.empty()) throw InputError(path + ": " + fit);
  return scene;
}

namespace {

std::filesystem::path cache_root() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "vellmix";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".cache" / "vellmix";
  return {};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

namespace {

// What a cached field depends on besides the file: the field format, the
// fit's method and options, and the program that fitted it.
std::string field_cache_key(const std::string& checksum, const host::FitOptions& o) {
  char text[512];
  std::snprintf(text, sizeof text,
                "source sha256 %s\nformat_version %d\nfit_revision %d\nvellmix %s\n"
                "holdout %.17g\ndiffuse_eq %d\nregularisation %.17g\nmagnitude_above %.17g\n"
                "seed %u\n",
                checksum.c_str(), host::kFieldFormatVersion, host::kFitRevision, version(),
                o.holdout, o.diffuse_eq ? 1 : 0, o.regularisation, o.magnitude_above,
                static_cast<unsigned>(o.seed));
  return text;
}

}  // namespace

const host::Field* resolve_field(const std::string& hrtf, const std::string& field_dir,
                                 host::Field* storage, bool quiet) {
  std::string error;
  if (!field_dir.empty()) {
    if (!host::load_field(field_dir, storage, &error)) throw InputError(error);
    return storage;
  }
  if (hrtf.empty()) return &host::default_field();
  namespace fs = std::filesystem;
  const host::FitOptions options{};
  // The file's bytes are hashed first, so a cached field costs no reading
  // of the measurements; an unreadable file is reported by read_sofa below.
  const std::string checksum = host::sha256_file(hrtf);
  const std::string key = checksum.empty() ? std::string() : field_cache_key(checksum, options);
  const fs::path root = cache_root();
  const fs::path dir = root.empty() || key.empty()
                           ? fs::path()
                           : root / "fields" / host::sha256_hex(key.data(), key.size());
  std::error_code ec;
  if (!dir.empty() && host::is_field_folder(dir.string()) && read_text(dir / "cache_key") == key &&
      host::load_field(dir.string(), storage, &error))
    return storage;
  host::HrirSet set;
  if (!host::read_sofa(hrtf, 48000.0, &set, &error, kSofaReadSeconds)) throw InputError(error);
  if (!quiet) std::fprintf(stderr, "vellmix: fitting a field to %s\n", hrtf.c_str());
  host::FitReport report;
  if (!host::fit_field(set, options, storage, &report, &error))
    throw InputError(hrtf + ": " + error);
  // The file may have changed between the hash and the read.
  if (dir.empty() || set.checksum != checksum) return storage;
  // Written beside its final name and renamed, so concurrent runs never see
  // half a field; a cache that cannot be written only costs time.
  fs::create_directories(dir.parent_path(), ec);
  std::random_device rd;
  const fs::path tmp =
      dir.parent_path() / ("." + dir.filename().string() + ".tmp-" + std::to_string(rd()));
  bool cached = false;
  if (!ec && fs::create_directory(tmp, ec) && host::save_field(*storage, tmp.string(), &error) &&
      write_text(tmp / "cache_key", key)) {
    fs::remove_all(dir, ec);  // an entry that failed its check above
    fs::rename(tmp, dir, ec);
    cached = !ec;
  }
  fs::remove_all(tmp, ec);
  if (!cached && !quiet)
    std::fprintf(stderr, "vellmix: the field could not be cached in %s; it is fitted again next time\n",
                 dir.parent_path().string().c_str());
  return storage;
}

void print_summary(const OutputFile& out, double seconds, double wall, const std::string& extra) {
  const double db = out.peak() > 0 ? 20.0 * std::log10(out.peak()) : -HUGE_VAL;
  std::printf("%s: %.2f s, %d channels at %.0f Hz in %.2f s (%.1fx real time), peak %.1f dBFS, "
              "%llu clipped samples%s\n",
              out.spec().path.c_str(), seconds, out.channels(), out.spec().rate, wall,
              wall > 0 ? seconds / wall : 0.0, db,
              static_cast<unsigned long long>(out.clipped()), extra.c_str());
}

}  // namespace vell::cli
