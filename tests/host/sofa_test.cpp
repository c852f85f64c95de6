// Measured heads into fields: the SOFA reader on synthetic rigid-sphere
// files, its refusals of bad files, field folders on disk, vellmix
// sofa2field end to end, and the Debian KEMAR set (when installed) rendered
// through a converted field against plain convolution of its responses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine_fixture.h"
#include "hrtf_metrics.h"
#include "sofa_writer.h"
#include "vellmix_host/field.h"
#include "vellmix_host/sofa.h"

// Takes heads from SOFA files to fields and to rendered sound, checking each stage against
// something computed independently. Synthetic sphere sets are written to a temporary folder, read
// back by read_sofa, fitted by fit_field and compared with the analytic sphere or with the data
// that was written; convert bundles the reading and fitting. Fields are also saved, spoilt and
// reloaded, and the command line program is run as a child process with its output captured. The
// first test instead feeds a hand-made field straight to the renderer, and the last one renders an
// installed measured set, skipping itself when that is absent.
extern char** environ;

namespace {

using kernels_test::builder_set;
using hrtf_metrics::cd;
constexpr double kPi = std::numbers::pi;
const char* const kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

// Omnidirectional field that passes ear 0 at unit gain after `delay` samples
// and silences ear 1: only the order-0 coefficient is set, and the order-0
// basis value is 1 / sqrt(4 pi).
int configure_unit_field(vell_sofa_binaural* h, double delay) {
  // The constant is 4 pi, so this is the reciprocal of the order-0 basis value: a coefficient of
  // inv_y0 times 1 / sqrt(4 pi) evaluates to exactly the wanted gain of 1, and the delay below is
  // scaled the same way.
  const double inv_y0 = std::sqrt(12.566370614359172);
  std::vector<double> field(11088, 0.0), delays(72, 0.0);
  // The index runs coefficient, ear, band, then real and imaginary part, which makes 36 * 2 * 77 *
  // 2 = 11088 values. Coefficient 0 of ear 0 fills the first 154 of them; only the real parts are
  // set, so every band gets phase 0.
  for (int b = 0; b < 77; ++b) field[2 * ((0 * 2 + 0) * 77 + b)] = inv_y0;
  delays[0] = delay * inv_y0;
  // Two minimum and maximum pairs, left ear first. The left range has to reach the requested
  // delay, as 0 to 192 does for a delay of 192, while the right ear stays at 0.
  const double limits[4] = {0.0, delay, 0.0, 0.0};
  return vell_sofa_binaural_configure_field(h, field.data(), delays.data(), limits,
                                            builder_set().band_frequencies.data(), 1.0);
}

// Supplies the room the renderer is configured with although the test listens for the direct path
// alone: it demands silence in ear 1 and less than 5e-4 away from the expected tap, so an audible
// contribution from this room would fail it.
int configure_dry_room(vell_sofa_binaural* h) {
  const double size[3] = {6.0, 8.0, 3.0}, listener[3] = {2.0, 3.0, 1.5};
  const double walls[6] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  const uint32_t late_lengths[4] = {1013, 1237, 1459, 1601};
  const double late_gains[4] = {0.8, 0.78, 0.76, 0.74};
  const uint32_t allpass_lengths[2] = {142, 379};
  const double allpass_coefficients[2] = {0.7, 0.6};
  return vell_sofa_binaural_configure_room(h, size, listener, walls, late_lengths, late_gains,
                                           343.3, 0.32, 0.22, allpass_lengths,
                                           allpass_coefficients, 0, 0);
}

TEST(BuilderThroughSofa, ImpulseLinesUpWithItsInputFrame) {
  // The renderer drops the first 961 frames, the latency of this kernel set,
  // so a direct path without delay returns the impulse on its own frame.
  struct Case {
    double ear_delay;  // samples, whole slots so the band phase stays 1
    int position;
  };
  const Case cases[] = {{0.0, 0},  {0.0, 1},  {0.0, 31}, {0.0, 63},
                        {0.0, 700}, {192.0, 5}, {192.0, 1000}};
  const auto& ks = builder_set();
  // Each case gets a renderer of its own, so no filter history or dropped-latency count carries
  // over from the case before.
  for (const Case& c : cases) {
    vell_sofa_binaural* h = vell_sofa_binaural_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vell_sofa_binaural_configure_kernels(
                  h, ks.analysis_window.data(), ks.hybrid_matrix.data(), ks.entries.data(),
                  ks.weights.data(), ks.entry_count, ks.synthesis_matrix.data(),
                  ks.synthesis_window.data()),
              0)
        << vell_sofa_binaural_last_error(h);
    ASSERT_EQ(configure_unit_field(h, c.ear_delay), 0) << vell_sofa_binaural_last_error(h);
    ASSERT_EQ(configure_dry_room(h), 0) << vell_sofa_binaural_last_error(h);
    const double position[3] = {0.0, 1.0, 0.0};
    ASSERT_EQ(vell_sofa_binaural_set_source(h, 6, position, 0, 1.0, 1, 0, 0), 0);

    const std::size_t frames = 512 * 8;
    std::vector<double> in(16 * frames, 0.0), out, buf(1024);
    // The input interleaves 16 channels, and the impulse must sit in channel 6, the one set_source
    // placed. For position 700 that is element 16 * 700 + 6 = 11206.
    in[16 * static_cast<std::size_t>(c.position) + 6] = 1.0;
    for (std::size_t f = 0; f < frames; f += 512) {
      const int n = vell_sofa_binaural_process(h, in.data() + 16 * f, 512, buf.data(), 1.0);
      ASSERT_GE(n, 0);
      // The return value counts stereo frames and can be below 512 while the leading latency is
      // being dropped. Appending just 2 * n values keeps frame i of out aligned with input frame
      // i.
      out.insert(out.end(), buf.begin(), buf.begin() + 2 * n);
    }
    vell_sofa_binaural_destroy(h);

    // Makes sure the expected tap and a tail after it were rendered before out is indexed. For
    // position 1000 and delay 192 the tap is frame 1192, and more than 4384 values are required.
    ASSERT_GT(out.size(), 2 * (c.position + c.ear_delay + 1000));
    const auto tap = static_cast<std::size_t>(c.position + c.ear_delay);
    double other = 0.0, ear1 = 0.0;
    for (std::size_t f = 0; 2 * f < out.size(); ++f) {
      if (f != tap) other = std::max(other, std::abs(out[2 * f]));
      ear1 = std::max(ear1, std::abs(out[2 * f + 1]));
    }
    EXPECT_NEAR(out[2 * tap], 1.0, 1e-6) << c.position << " delay " << c.ear_delay;
    EXPECT_LT(other, 5e-4) << c.position << " delay " << c.ear_delay;
    // Exact zero is a fair demand here, because all coefficients of ear 1 are 0 and no rounding
    // residue can arise from them.
    EXPECT_EQ(ear1, 0.0) << c.position << " delay " << c.ear_delay;
  }
}

// ---------------------------------------------------------------------------
// Helpers.

namespace fs = std::filesystem;
using sofa_test::SphereSet;
using sofa_test::TempDir;

// The edit runs last, so it can override the length chosen from the rate; several tests shorten it
// to 64 samples that way. The longer default above 50 kHz keeps the time span similar: 512 samples
// at 96 kHz last 5.3 ms, 256 at 44.1 kHz last 5.8 ms.
SphereSet sphere(double rate, void (*edit)(SphereSet&) = nullptr) {
  SphereSet s;
  s.sample_rate = rate;
  s.length = rate > 50000 ? 512 : 256;
  if (edit != nullptr) edit(s);
  return s;
}

// Result of one trip from file to field. held and fitted split the measurement indices 0 to
// set.count - 1 between them without overlap, and both index set.directions in steps of three.
struct Conversion {
  vell::host::HrirSet set;
  vell::host::Field field;
  vell::host::FitReport report;
  std::vector<std::size_t> held, fitted;
};

// Stops at the first step that fails and leaves its message in error, so the members filled by
// later steps mean nothing after a false return. A holdout of 0 asks for every measurement to be
// fitted.
bool convert(const std::string& path, double holdout, Conversion* c, std::string* error) {
  if (!vell::host::read_sofa(path, 48000.0, &c->set, error)) return false;
  vell::host::FitOptions opt;
  opt.holdout = holdout;
  if (!vell::host::fit_field(c->set, opt, &c->field, &c->report, error)) return false;
  // The list has to be asked for with the same count and options the fit was given; other options
  // could name measurements that did take part in the fit.
  c->held = vell::host::held_out_measurements(c->set.count, opt);
  // Emptied first so that a Conversion used twice does not collect indices from both runs. The
  // search below relies on held being in ascending order.
  c->fitted.clear();
  for (std::size_t m = 0; m < c->set.count; ++m)
    if (!std::binary_search(c->held.begin(), c->held.end(), m)) c->fitted.push_back(m);
  return true;
}

// Response of x (rate fs, sample 0 at time t0 samples) at frequency f.
cd dtft(const double* x, std::size_t n, double fs, double f, double t0) {
  // Evaluates the transform directly at one frequency, which need not fall on a transform bin.
  // Subtracting t0 moves the phase origin, so a response with t0 samples of lead-in compares with
  // one that starts at 0 without a phase ramp between them.
  cd s = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    s += x[i] * std::polar(1.0, -2.0 * kPi * f * (static_cast<double>(i) - t0) / fs);
  return s;
}

// ---------------------------------------------------------------------------
// The reader.

TEST(SofaReader, EveryVariantArrivesInTheHeadFrameWithItsEarsAndDelays) {
  // What must come out of each variant: the head-frame directions the
  // writer started from (so cartesian positions and the rotated listener are
  // undone), the left ear as ear 0 whatever the receiver order, Data.Delay
  // per measurement or per file in samples at 48 kHz, and responses whose
  // spectrum below the resampler's roll-off is the file's, once the
  // resampler's lead-in is taken into account.
  struct Variant {
    const char* name;
    SphereSet set;
    std::vector<double> file_delay;  // per file, in file receiver order (empty: as the set has)
  };
  // Rates below, at and above 48 kHz are all present, so responses are resampled upwards,
  // downwards and not at all. The 100-sample case also covers a length that is not a power of two.
  const Variant variants[] = {
      {"48 kHz", sphere(48000), {}},
      {"44.1 kHz, per-ear delay", sphere(44100, [](SphereSet& s) { s.per_ear_delay = true; }), {}},
      {"96 kHz, cartesian", sphere(96000, [](SphereSet& s) { s.cartesian = true; }), {}},
      {"44.1 kHz, hole below -40", sphere(44100, [](SphereSet& s) { s.hole_below = true; }), {}},
      {"48 kHz, rotated listener", sphere(48000, [](SphereSet& s) { s.rotated = true; }), {}},
      {"48 kHz, right receiver first, delay per file",
       sphere(48000, [](SphereSet& s) { s.right_first = true; }), {7.0, 3.0}},
      {"44.1 kHz, scattered", sphere(44100, [](SphereSet& s) { s.scattered = true; s.scattered_count = 300; }), {}},
      {"32 kHz, 100-sample responses", sphere(32000, [](SphereSet& s) { s.length = 100; }), {}},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    sofa_test::SphereData d = sofa_test::make_sphere_set(v.set);
    // Two values replace whatever delays the set came with and so apply to the whole file. They
    // are in file order, so with the right receiver first the left ear must come out with 3 and
    // the right ear with 7.
    if (!v.file_delay.empty()) d.file.delay = v.file_delay;
    const std::string path = dir.file("head.sofa");
    std::string error;
    ASSERT_TRUE(sofa_test::write_sofa(path, d.file, &error)) << error;
    vell::host::HrirSet set;
    ASSERT_TRUE(vell::host::read_sofa(path, 48000.0, &set, &error)) << error;
    const std::size_t M = d.file.measurements;
    ASSERT_EQ(set.count, M);
    EXPECT_EQ(set.sample_rate, 48000.0);
    EXPECT_EQ(set.original_rate, v.set.sample_rate);
    EXPECT_EQ(set.source_name, "head.sofa");
    EXPECT_EQ(set.checksum.size(), 64u);
    // Converts delays from file samples to samples at 48 kHz: 1.5 for a 32 kHz file, 0.5 for a 96
    // kHz one. Leaving it out would change the delay in seconds.
    const double ratio = 48000.0 / v.set.sample_rate;
    for (std::size_t m = 0; m < M; ++m) {
      for (int i = 0; i < 3; ++i)
        ASSERT_NEAR(set.directions[3 * m + i], d.head_directions[3 * m + i], 2e-6) << m;
      EXPECT_NEAR(set.distances[m], v.set.distance, 1e-5);
    }
    // Directions were checked for every measurement above; the spectra cost a full sum per
    // frequency, so a spread of every seventeenth measurement stands for the rest.
    for (std::size_t m = 0; m < M; m += 17) {
      for (int ear = 0; ear < 2; ++ear) {
        // Maps an ear to its place in the file: with the right receiver first, ear 0 is found in
        // slot 1 and ear 1 in slot 0. Both the expected delay and the original response are looked
        // up through it.
        const std::size_t slot = v.set.right_first ? 1 - ear : ear;
        double want = 0.0;
        if (d.file.delay.size() == 2) want = d.file.delay[slot];
        if (d.file.delay.size() == 2 * M) want = d.file.delay[2 * m + slot];
        EXPECT_NEAR(set.delays[2 * m + ear], want * ratio, 1e-9) << m;
        // The file's own response of this ear against the one read.
        const double* in = &d.file.ir[(2 * m + slot) * d.file.length];
        const double* out = &set.ir[(2 * m + ear) * set.length];
        // The top frequency follows the lower of the two rates to stay below the resampler's
        // roll-off: 11200 Hz for a 32 kHz file and 16800 Hz for a 96 kHz one.
        for (double f : {300.0, 4000.0, 0.35 * std::min(v.set.sample_rate, 48000.0)}) {
          const cd a = dtft(in, d.file.length, v.set.sample_rate, f, 0.0);
          const cd b = dtft(out, set.length, 48000.0, f, set.lead_in);
          // The comparison is complex, so a timing error shows as well as a level error. The added
          // 0.1 gives the tolerance a floor, otherwise a deep notch or a strongly shadowed ear
          // would demand almost exact agreement.
          EXPECT_LT(std::abs(a - b), 1e-3 * (std::abs(a) + 0.1)) << m << " ear " << ear << " " << f << " Hz";
        }
      }
    }
  }
}

// A file the reader must refuse, made by editing a small valid one.
struct BadFile {
  const char* name;
  void (*edit)(sofa_test::SofaFile&);
  // Must be text specific to the intended fault, since a file refused for some other reason would
  // otherwise pass the case.
  const char* says;  // part of the message
};

TEST(SofaReader, BadFilesAreRefusedWithOneLineNamingTheFileAndTheFault) {
  const BadFile cases[] = {
      {"not SimpleFreeFieldHRIR", [](sofa_test::SofaFile& f) { f.conventions = "GeneralFIR"; }, "GeneralFIR"},
      // Attribute text is quoted with its control characters made harmless.
      {"line break and escape in an attribute",
       [](sofa_test::SofaFile& f) { f.conventions = "Simple\r\nFree\x1b[2J"; }, "'Simple??Free?[2J'"},
      {"positions disagree with the responses",
       [](sofa_test::SofaFile& f) { f.positions.resize(f.positions.size() - 3); }, "not a valid SOFA file"},
      {"NaN sample", [](sofa_test::SofaFile& f) { f.ir[5 * f.length + 9] = std::nan(""); }, "not finite"},
      {"infinite sample",
       [](sofa_test::SofaFile& f) { f.ir[3] = std::numeric_limits<double>::infinity(); }, "not finite"},
      {"silent response", [](sofa_test::SofaFile& f) { std::fill_n(f.ir.begin() + 2 * static_cast<std::ptrdiff_t>(f.length), f.length, 0.0); }, "all zeros"},
      {"sample rate 0", [](sofa_test::SofaFile& f) { f.sample_rate = 0.0; }, "sample rate"},
      {"absurd sample rate", [](sofa_test::SofaFile& f) { f.sample_rate = 1e9; }, "sample rate"},
      {"negative sample rate", [](sofa_test::SofaFile& f) { f.sample_rate = -48000.0; }, "sample rate"},
      {"no sample rate", [](sofa_test::SofaFile& f) { f.write_sample_rate = false; }, "SamplingRate"},
      {"position at the origin",
       [](sofa_test::SofaFile& f) { f.positions[3 * 4 + 2] = 0.0; }, "origin"},
      {"three receivers",
       [](sofa_test::SofaFile& f) {
         f.receivers = 3;
         f.receiver_positions.insert(f.receiver_positions.end(), {0.0, 0.0, 0.1});
         std::vector<double> ir;
         // Responses are stored measurement by measurement, so the third one has to be woven in
         // after each pair. For m = 2 and 64 samples, values 256 to 383 are copied and 64 constant
         // samples follow. Growing the data along with the receiver count keeps the file
         // consistent, leaving the count itself as the thing to refuse.
         for (std::size_t m = 0; m < f.measurements; ++m) {
           ir.insert(ir.end(), f.ir.begin() + static_cast<std::ptrdiff_t>(2 * m * f.length),
                     f.ir.begin() + static_cast<std::ptrdiff_t>((2 * m + 2) * f.length));
           ir.insert(ir.end(), f.length, 0.5);
         }
         f.ir = ir;
       },
       "receivers"},
      {"ears at one place",
       [](sofa_test::SofaFile& f) { f.receiver_positions = {0.0, 0.1, 0.0, 0.0, 0.1, 0.0}; }, "left ear"},
      {"negative Data.Delay", [](sofa_test::SofaFile& f) { f.delay = {2.0, -1.0}; }, "Data.Delay"},
      {"no samples", [](sofa_test::SofaFile& f) { f.length = 0; f.ir.clear(); }, "empty impulse responses"},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const sofa_test::SphereData good = sofa_test::make_sphere_set(sphere(44100, [](SphereSet& s) {
    s.scattered = true;
    s.scattered_count = 60;
    s.length = 64;
  }));
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so exactly one fault is present at a time.
    sofa_test::SofaFile f = good.file;
    c.edit(f);
    const std::string path = dir.file("bad.sofa");
    std::string error;
    ASSERT_TRUE(sofa_test::write_sofa(path, f, &error)) << error;
    vell::host::HrirSet set;
    ASSERT_FALSE(vell::host::read_sofa(path, 48000.0, &set, &error));
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the path.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // No control character may survive from the file into the message, which is why a carriage
    // return, line feed and escape are expected as question marks. The cast matters where char is
    // signed: bytes of 0x80 and above would otherwise be negative and count as control characters.
    EXPECT_TRUE(std::none_of(error.begin(), error.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
        << error;
  }

  // Files that are no SOFA at all, and no file.
  std::ofstream(dir.file("text.sofa")) << "just some text\n";
  const std::string not_files[][2] = {{dir.file("missing.sofa"), "cannot open"},
                                      {dir.path(), "folder"},
                                      {dir.file("text.sofa"), "not a valid SOFA file"}};
  for (const auto& [path, says] : not_files) {
    vell::host::HrirSet set;
    std::string error;
    EXPECT_FALSE(vell::host::read_sofa(path, 48000.0, &set, &error)) << path;
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

// The reader in a child process: what it reads, and the faults it names, are
// those of the reader in this process; a file on which libmysofa loops (found
// by fuzzing) ends in an error at the deadline, and the set is untouched.
TEST(SofaReader, ChildProcessReadsAsThisProcessAndStopsALoopingReader) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  sofa_test::SphereData d = sofa_test::make_sphere_set(sphere(44100));
  std::string error;
  ASSERT_TRUE(sofa_test::write_sofa(dir.file("good.sofa"), d.file, &error)) << error;
  std::ofstream(dir.file("text.sofa")) << "just some text\n";
  // One path that succeeds and three that fail in different ways, so both the transfer of a whole
  // set and the transfer of error text are exercised.
  for (const std::string& path :
       {dir.file("good.sofa"), dir.file("text.sofa"), dir.file("missing.sofa"), dir.path()}) {
    SCOPED_TRACE(path);
    vell::host::HrirSet here, there;
    std::string here_error, there_error;
    const bool ok = vell::host::read_sofa(path, 48000.0, &here, &here_error);
    // The extra argument is the time limit in seconds that selects the child process. 30 is
    // generous so that a slow machine does not turn an ordinary read into a timeout.
    EXPECT_EQ(vell::host::read_sofa(path, 48000.0, &there, &there_error, 30.0), ok);
    EXPECT_EQ(there_error, here_error);
    EXPECT_EQ(there.count, here.count);
    EXPECT_EQ(there.length, here.length);
    EXPECT_EQ(there.sample_rate, here.sample_rate);
    EXPECT_EQ(there.original_rate, here.original_rate);
    EXPECT_EQ(there.lead_in, here.lead_in);
    // Exact equality: the values must cross the process boundary without rounding. Comparing to a
    // truth value keeps a mismatch from printing the vectors.
    EXPECT_TRUE(there.directions == here.directions);
    EXPECT_TRUE(there.distances == here.distances);
    EXPECT_TRUE(there.ir == here.ir);
    EXPECT_TRUE(there.delays == here.delays);
    EXPECT_EQ(there.source_name, here.source_name);
    EXPECT_EQ(there.checksum, here.checksum);
  }
  const std::string loops = std::string(VELL_DATA_DIR) + "/sofa_loops.sofa";
  vell::host::HrirSet set;
  // A marker value no read has produced; finding it unchanged afterwards shows that the failed
  // read did not touch the caller's set.
  set.count = 7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(vell::host::read_sofa(loops, 48000.0, &set, &error, 0.5));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(error, loops + ": the SOFA reader gave no answer within 0.5 s (a malformed file can "
                           "make libmysofa loop)");
  EXPECT_EQ(set.count, 7u);
  // Well above the 0.5 s limit to allow for a loaded machine, yet short enough to notice a call
  // that waits for the child instead of stopping it.
  EXPECT_LT(seconds, 10.0);  // stopped, not waited for
}

TEST(FieldFit, RefusesSetsTooSmallForOrderFive) {
  // 30 directions cannot determine 36 coefficients; 40 can, until a
  // held-out fifth leaves 32.
  TempDir dir;
  // Order 5 has (5 + 1) * (5 + 1) = 36 coefficients. Holding out 0.2 of 40 directions removes 8,
  // so the third case fails although its file is the same size as that of the second.
  for (const auto& [count, holdout, ok] : {std::tuple{30, 0.0, false}, std::tuple{40, 0.0, true},
                                           std::tuple{40, 0.2, false}}) {
    SCOPED_TRACE(std::to_string(count) + " directions, holdout " + std::to_string(holdout));
    SphereSet s = sphere(48000);
    s.scattered = true;
    s.scattered_count = static_cast<std::size_t>(count);
    s.length = 64;
    std::string error;
    ASSERT_TRUE(sofa_test::write_sofa(dir.file("few.sofa"), sofa_test::make_sphere_set(s).file, &error)) << error;
    Conversion c;
    EXPECT_EQ(convert(dir.file("few.sofa"), holdout, &c, &error), ok) << error;
    if (!ok) {
      EXPECT_NE(error.find("at least 36"), std::string::npos) << error;
    }
  }
}

TEST(FieldFit, ProgressRisesToTheEndAndCanStopTheFit) {
  TempDir dir;
  std::string error;
  SphereSet s = sphere(48000);
  s.scattered = true;
  s.scattered_count = 100;
  s.length = 64;
  ASSERT_TRUE(sofa_test::write_sofa(dir.file("p.sofa"), sofa_test::make_sphere_set(s).file, &error)) << error;
  vell::host::HrirSet set;
  ASSERT_TRUE(vell::host::read_sofa(dir.file("p.sofa"), 48000.0, &set, &error)) << error;
  // -1 lets the fit finish, while 5 makes the fifth progress call return false. The callback
  // records before it decides, so a fit that stops at once leaves exactly five entries, and a
  // sixth would mean the answer was ignored.
  for (const int stop_after : {-1, 5}) {
    std::vector<double> seen;
    vell::host::FitOptions opt;
    opt.progress = [&](double f) {
      seen.push_back(f);
      return stop_after < 0 || static_cast<int>(seen.size()) < stop_after;
    };
    vell::host::Field field;
    vell::host::FitReport report;
    const bool ok = vell::host::fit_field(set, opt, &field, &report, &error);
    // Equal neighbouring values pass, so progress may pause but must not go back. This holds for
    // the interrupted run too.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    if (stop_after < 0) {
      EXPECT_TRUE(ok) << error;
      ASSERT_GT(seen.size(), 50u);
      EXPECT_GT(seen.back(), 0.95);
      EXPECT_LE(seen.back(), 1.0);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(seen.size(), 5u);
      // The message carries the source name stored in the set, without its folder, because
      // fit_field works from the set and is given no path.
      EXPECT_EQ(error, "p.sofa: interrupted");
    }
  }
}

TEST(FieldFit, DiffuseEqualisationIsOptInAndLevelsTheDiffuseField) {
  // A sphere three times as loud as the model: as measured, the field keeps
  // the ~9.5 dB; equalised, the mean power over the (uniformly scattered)
  // directions is 0 dB in every band.
  TempDir dir;
  SphereSet s = sphere(48000, [](SphereSet& x) {
    x.scattered = true;
    x.scattered_count = 400;
    x.length = 128;
  });
  sofa_test::SphereData d = sofa_test::make_sphere_set(s);
  // Tripling every sample raises each band by 20 * log10(3) = 9.54 dB without altering the shape
  // or the timing of a response.
  for (double& v : d.file.ir) v *= 3.0;
  std::string error;
  ASSERT_TRUE(sofa_test::write_sofa(dir.file("loud.sofa"), d.file, &error)) << error;
  vell::host::HrirSet set;
  ASSERT_TRUE(vell::host::read_sofa(dir.file("loud.sofa"), 48000.0, &set, &error)) << error;
  for (bool eq : {false, true}) {
    SCOPED_TRACE(eq ? "equalised" : "as measured");
    vell::host::FitOptions opt;
    opt.diffuse_eq = eq;
    vell::host::Field field;
    vell::host::FitReport report;
    ASSERT_TRUE(vell::host::fit_field(set, opt, &field, &report, &error)) << error;
    EXPECT_EQ(nlohmann::json::parse(field.info_json)["fit_settings"]["diffuse_eq"], eq);
    // Collects mean power per band over both ears and all directions, hence the division by twice
    // the count. Power is averaged rather than complex values, which would partly cancel between
    // directions, and so 10 * log10 is the right conversion below.
    double power[77] = {};
    for (std::size_t m = 0; m < set.count; ++m) {
      const auto v = vell::host::evaluate_field(field, &set.directions[3 * m]);
      for (int b = 0; b < 77; ++b)
        power[b] += (std::norm(v.response[0][b]) + std::norm(v.response[1][b])) / (2.0 * static_cast<double>(set.count));
    }
    for (int b = 0; b < 77; ++b) {
      const double level = 10.0 * std::log10(power[b]);
      // Mirrored bands have negative frequencies, so the magnitude of the frequency decides which
      // bands are left out.
      if (std::fabs(field.band_frequencies[static_cast<std::size_t>(b)]) > 20000.0) continue;  // above the model's roll-off
      if (eq)
        EXPECT_NEAR(level, 0.0, 1.0) << "band " << b;
      else
        EXPECT_GT(level, 6.0) << "band " << b;
    }
  }
}

TEST(FieldFit, AHoleBelowTheGridStaysTame) {
  // Nothing measured below -40 degrees: there the field is an
  // extrapolation, but regularised it must stay near the sphere rather than
  // blow up. Directions in the hole, against the analytic sphere.
  TempDir dir;
  std::string error;
  ASSERT_TRUE(sofa_test::write_sofa(dir.file("hole.sofa"),
                                    sofa_test::make_sphere_set(sphere(44100, [](SphereSet& s) { s.hole_below = true; })).file,
                                    &error))
      << error;
  Conversion c;
  ASSERT_TRUE(convert(dir.file("hole.sofa"), 0.0, &c, &error)) << error;
  const auto& freqs = c.field.band_frequencies;
  double itd_max = 0.0, level_max = 0.0;
  // Five elevations by twelve azimuths, all at least 10 degrees below the last measured elevation.
  // At -90 the azimuth has no effect, and all twelve directions point straight down.
  for (int el = -50; el >= -90; el -= 10)
    for (int az = 0; az < 360; az += 30) {
      const double e = el * kPi / 180.0, a = az * kPi / 180.0;
      // Azimuth 0 is ahead along +y and 90 is the left side along -x. For azimuth 90 and elevation
      // -60 this gives (-0.5, 0, -0.87).
      const double u[3] = {-std::sin(a) * std::cos(e), std::cos(a) * std::cos(e), std::sin(e)};
      const auto v = vell::host::evaluate_field(c.field, u);
      const auto fitted = hrtf_metrics::band_ears(v, freqs);
      hrtf_metrics::BandEars truth;
      for (int ear = 0; ear < 2; ++ear)
        for (int b = 0; b < 77; ++b) {
          const double f = freqs[static_cast<std::size_t>(b)];
          const cd h = sofa_test::sphere_ear(std::fabs(f), ear, u);
          // A real signal has conjugate values at negative frequencies, so the sphere is evaluated
          // at the positive frequency and conjugated for mirrored bands. Without that the time
          // differences of truth and field would disagree in sign there.
          truth.ear[ear][b] = f < 0 ? std::conj(h) : h;
          // Magnitudes alone are compared, so the separately stored delay need not be applied
          // first: a delay changes phase, not level.
          if (std::fabs(f) < 8000.0)
            level_max = std::max(level_max, std::fabs(20.0 * std::log10(std::abs(v.response[ear][b]) / std::abs(h))));
        }
      itd_max = std::max(itd_max, 1e6 * std::fabs(hrtf_metrics::band_itd(fitted, freqs) -
                                                    hrtf_metrics::band_itd(truth, freqs)));
    }
  std::printf("[ hole ] below -40 degrees: ITD error max %.1f us, band level error below 8 kHz max %.2f dB\n",
              itd_max, level_max);
  // Measured 2.9 us and 2.8 dB; without regularisation 12.6 us and 9.3 dB.
  EXPECT_LT(itd_max, 10.0);
  // Both limits lie between the regularised and the unregularised figures, so losing the
  // regularisation fails the test: 9.3 dB exceeds 4 and 12.6 us exceeds 10.
  EXPECT_LT(level_max, 4.0);
}

// ---------------------------------------------------------------------------
// Field folders.

TEST(FieldFolder, SavedFieldLoadsBackAndEveryFaultIsNamed) {
  TempDir dir;
  const vell::host::Field& ref = vell::host::default_field();
  std::string error;
  const std::string good = dir.file("good");
  fs::create_directory(good);
  ASSERT_TRUE(vell::host::save_field(ref, good, &error)) << error;
  ASSERT_TRUE(vell::host::is_field_folder(good));
  vell::host::Field back;
  ASSERT_TRUE(vell::host::load_field(good, &back, &error)) << error;
  // Compared without tolerance, because the folder stores raw doubles and a round trip must return
  // the same values.
  EXPECT_EQ(back.coefficients, ref.coefficients);
  EXPECT_EQ(back.delays, ref.delays);
  EXPECT_EQ(back.band_frequencies, ref.band_frequencies);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back.limits[i], ref.limits[i]);
  EXPECT_EQ(back.reference_distance, ref.reference_distance);

  // Writes raw doubles over an existing file, truncating it first, so a shorter vector really
  // leaves a shorter file.
  auto put = [](const std::string& path, const std::vector<double>& v) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
  };
  struct Fault {
    const char* name;
    const char* file;
    // Receives the full path of the file named above, inside a copy of the folder. It is a
    // std::function because several cases capture ref, nan or put, which a plain function pointer
    // cannot hold.
    std::function<void(const std::string&)> spoil;
    const char* says;
  };
  const double nan = std::nan("");
  const Fault faults[] = {
      {"short coefficients", "field_coefficients.f64",
       [&](const std::string& p) { put(p, std::vector<double>(100, 0.0)); }, "bytes, expected"},
      {"NaN delay", "delay_coefficients.f64",
       [&](const std::string& p) { std::vector<double> v = ref.delays; v[3] = nan; put(p, v); }, "not finite"},
      {"limits out of order", "delay_limits.f64",
       [&](const std::string& p) { put(p, {0.0, 40.0, 30.0, 10.0}); }, "right limits"},
      {"negative limit", "delay_limits.f64",
       [&](const std::string& p) { put(p, {-1.0, 40.0, 0.0, 40.0}); }, "left limits"},
      {"band above Nyquist", "band_frequencies.f64",
       [&](const std::string& p) { std::vector<double> v = ref.band_frequencies; v[70] = 30000.0; put(p, v); }, "band 70"},
      {"zero distance", "reference_distance.f64",
       [&](const std::string& p) { put(p, {0.0}); }, "must be > 0"},
      {"missing file", "delay_limits.f64", [](const std::string& p) { fs::remove(p); }, "cannot open"},
      {"JSON that is not", "field.json", [](const std::string& p) { std::ofstream(p) << "{ nope"; }, "not a JSON object"},
      {"wrong format version", "field.json",
       [](const std::string& p) { std::ofstream(p) << "{\"format_version\": 99}"; }, "format_version"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string folder = dir.file("spoilt");
    // Starting again from the good folder keeps faults from piling up, which would let an earlier
    // one hide the one under test. Removing a folder that does not exist yet is no error.
    fs::remove_all(folder);
    fs::copy(good, folder);
    f.spoil((fs::path(folder) / f.file).string());
    vell::host::Field out;
    ASSERT_FALSE(vell::host::load_field(folder, &out, &error));
    EXPECT_NE(error.find(f.file), std::string::npos) << error;
    EXPECT_NE(error.find(f.says), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------------
// vellmix sofa2field end to end.

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal, so neither can be
  // mistaken for an exit status the tests expect.
  int status = -1;
  std::string out, err;
};

// Returns an empty string for a file that cannot be opened, so a missing output shows up as a
// failed content check.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the vellmix program with args; stdout and stderr captured in files
// of `dir`.
Outcome vellmix(const TempDir& dir, std::vector<std::string> args) {
  // posix_spawn does not search PATH, so the first element serves both as the program's location
  // and as its argv[0].
  args.insert(args.begin(), VELL_VELLMIX_PROGRAM);
  const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must therefore not be changed or resized
  // until the child has been started. The null pointer after them ends the list, as the call
  // requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Outcome r;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Waiting comes before the capture files are read, otherwise the output could still be
    // incomplete.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = slurp(out);
  r.err = slurp(err);
  // Removed before returning, so that listing sees just what the program itself left in the
  // folder.
  fs::remove(out);
  fs::remove(err);
  return r;
}

// Everything in dir but the capture files.
std::vector<std::string> listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Sofa2Field, WritesAFieldFolderReportAndPlot) {
  TempDir dir;
  std::string error;
  const std::string in = dir.file("head.sofa");
  ASSERT_TRUE(sofa_test::write_sofa(in, sofa_test::make_sphere_set(sphere(44100, [](SphereSet& s) { s.hole_below = true; })).file, &error)) << error;
  const std::string out = dir.file("head.field"), report = dir.file("head.json"), plot = dir.file("head.png");
  // The options follow the two positional arguments, and both extra outputs are named so that the
  // folder listing further down can account for every file.
  const Outcome r = vellmix(dir, {"sofa2field", in, out, "--report", report, "--holdout", "0.1", "--plot", plot});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("held-out L/R dB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("delay fit error, held out"), std::string::npos) << r.out;

  vell::host::Field field;
  ASSERT_TRUE(vell::host::load_field(out, &field, &error)) << error;
  const auto info = nlohmann::json::parse(field.info_json);
  EXPECT_EQ(info["source"]["file"], "head.sofa");
  EXPECT_EQ(info["source"]["original_sample_rate"], 44100.0);
  EXPECT_EQ(info["fit_settings"]["holdout"], 0.1);
  EXPECT_EQ(info["source"]["sha256"].get<std::string>().size(), 64u);

  const auto rep = nlohmann::json::parse(slurp(report));
  ASSERT_EQ(rep["bands"].size(), 77u);
  for (const auto& b : rep["bands"]) {
    ASSERT_EQ(b["residual_db"].size(), 2u);
    ASSERT_EQ(b["holdout_residual_db"].size(), 2u);
    EXPECT_LT(b["residual_db"][0].get<double>(), -3.0) << b.dump();
    // Bands further than 2500 Hz from zero, on either side, must be reported as fitted by
    // magnitude, the others as complex. Taking the absolute value gives a mirrored band the same
    // label as its positive counterpart.
    EXPECT_EQ(b["fit"], std::fabs(b["frequency_hz"].get<double>()) > 2500.0 ? "magnitude" : "complex");
  }
  EXPECT_GT(rep["horizontal_plane"].size(), 30u);
  EXPECT_GT(rep["fit_figures"]["held_out_directions"].get<int>(), 25);
  EXPECT_LT(rep["fit_figures"]["delay_error"]["held_out"]["left"]["rms_us"].get<double>(), 20.0);
  EXPECT_EQ(rep["fit_figures"]["worst_directions"]["held_out"].size(), 5u);
  // A PNG file starts with a non-text byte followed by these three letters, so the comparison
  // begins at offset 1.
  EXPECT_EQ(slurp(plot).substr(1, 3), "PNG");

  // Run again over the same folder: a field folder is replaced; nothing is
  // left beside it.
  const Outcome again = vellmix(dir, {"sofa2field", in, out, "--quiet"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"head.field", "head.json", "head.png", "head.sofa"}));
}

TEST(Sofa2Field, BadInputAndUsageWriteNothing) {
  TempDir dir;
  std::string error;
  const std::string good = dir.file("head.sofa");
  SphereSet s = sphere(48000);
  s.scattered = true;
  s.scattered_count = 80;
  s.length = 64;
  sofa_test::SphereData d = sofa_test::make_sphere_set(s);
  ASSERT_TRUE(sofa_test::write_sofa(good, d.file, &error)) << error;
  // The good file is already written, so the same data can be spoilt for the second one; a single
  // bad sample must be enough for refusal.
  d.file.ir[40] = std::nan("");
  ASSERT_TRUE(sofa_test::write_sofa(dir.file("nan.sofa"), d.file, &error)) << error;
  fs::create_directory(dir.file("taken"));
  // Makes the folder one that is clearly someone's own data. Its content is compared after every
  // case to show that the program did not replace it.
  std::ofstream(dir.file("taken/notes.txt")) << "mine\n";
  const std::string out = dir.file("out");
  struct Case {
    std::vector<std::string> args;
    // 1 is expected when a file or folder is at fault, 2 when the command line itself is wrong.
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"sofa2field", dir.file("missing.sofa"), out}, 1, dir.file("missing.sofa") + ": cannot open"},
      {{"sofa2field", dir.file("nan.sofa"), out}, 1, dir.file("nan.sofa") + ": measurement"},
      {{"sofa2field", good, dir.file("taken")}, 1, dir.file("taken") + ": exists and is not a field folder"},
      {{"sofa2field", good, dir.file("no/such/parent/out")}, 1, "no/such/parent"},
      {{"sofa2field", good, out, "--holdout", "0.9"}, 2, "--holdout"},
      {{"sofa2field", good, out, "--holdout", "0.6"}, 2, "--holdout"},
      {{"sofa2field", good, out, "--regularisation", "-1"}, 2, "--regularisation"},
      {{"sofa2field", good}, 2, "OUTDIR"},
      {{"sofa2field", good, out, "--bogus"}, 2, "--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome r = vellmix(dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Exactly one line break means a single message of one line, without usage text or a second
    // error after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
    // Checks the whole folder rather than the output alone, so a half-written temporary left
    // beside it is noticed as well.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"head.sofa", "nan.sofa", "taken"}));
    EXPECT_EQ(slurp(dir.file("taken/notes.txt")), "mine\n");
  }
  const Outcome help = vellmix(dir, {"sofa2field", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--holdout"), std::string::npos);
  // Guards against the option being taken as a file or folder name to create.
  EXPECT_FALSE(fs::exists(dir.file("--help")));
}

// ---------------------------------------------------------------------------
// A real head: the Debian KEMAR set against plain convolution.

// The full limits of hrtf_metrics on 128 of the 639 fitted and all 71
// held-out directions (seed 1). Smallest margins when the fit last changed
// (gcc 12, x86-64): measured ILD 4-16 kHz max 3.84 dB (4.0) and 125 Hz-2 kHz
// max 3.55 dB (4.0), held-out ITD max 37.1 us (40).
TEST(KemarField, RenderedAgainstConvolutionAtMeasuredAndHeldOutDirections) {
  if (!fs::exists(kKemar)) GTEST_SKIP() << kKemar << " not installed (Debian package libmysofa1)";
  Conversion c;
  std::string error;
  ASSERT_TRUE(convert(kKemar, 0.1, &c, &error)) << error;
  std::vector<std::size_t> measured;
  // Every fifth of the 639 fitted directions, indices 0 to 635, gives the 128 mentioned above and
  // keeps the rendering time down while still spreading over the grid.
  for (std::size_t i = 0; i < c.fitted.size(); i += 5) measured.push_back(c.fitted[i]);
  const auto a = hrtf_metrics::figures_against_convolution(c.field, c.set, measured);
  const auto b = hrtf_metrics::figures_against_convolution(c.field, c.set, c.held);
  std::printf("%s%s", hrtf_metrics::report("KEMAR, measured", a, hrtf_metrics::kMeasuredLimits).c_str(),
              hrtf_metrics::report("KEMAR, held out", b, hrtf_metrics::kHeldOutLimits).c_str());
  // Where the worst figures are, as SOFA azimuth and elevation.
  auto where = [&](const std::vector<std::size_t>& idx, std::size_t i) {
    const double* u = &c.set.directions[3 * idx[i]];
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%.0f, %.0f)", std::atan2(-u[0], u[1]) * 180.0 / kPi,
                  std::asin(u[2]) * 180.0 / kPi);
    return std::string(buf);
  };
  std::printf("KEMAR worst, measured: ITD %s ILD %s LSD %s; held out: ITD %s ILD %s LSD %s\n",
              where(measured, a.worst_itd).c_str(), where(measured, a.worst_ild).c_str(),
              where(measured, a.worst_lsd).c_str(), where(c.held, b.worst_itd).c_str(),
              where(c.held, b.worst_ild).c_str(), where(c.held, b.worst_lsd).c_str());
  // Checked after everything has been printed, so the figures and their worst directions are in
  // the log even when a limit is exceeded.
  hrtf_metrics::expect_figures_within(a, hrtf_metrics::kMeasuredLimits, "measured");
  hrtf_metrics::expect_figures_within(b, hrtf_metrics::kHeldOutLimits, "held out");
}

}  // namespace
