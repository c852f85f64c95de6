// The host library's loaders under allocation failure: each allocation of
// each loader fails in turn. A loader that reports through a flag and a
// text must return false with the text (no exception, no crash); the sound
// file reader, which reports by exception, must throw AudioError or
// std::bad_alloc. LeakSanitizer (sanitizer build) checks that the partial
// work is freed; after every failure the same load succeeds and matches.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "alloc_counter.h"
#include "sofa_writer.h"
#include "vellmix_host/audio.h"
#include "vellmix_host/field.h"
#include "vellmix_host/scene.h"
#include "vellmix_host/side_info.h"
#include "vellmix_host/sofa.h"

namespace host = vell::host;

namespace {

// Small inputs written once per test.
struct Files {
  sofa_test::TempDir dir;
  std::string sofa = dir.file("set.sofa"), wav = dir.file("a.wav"), scene = dir.file("s.json"),
              side = dir.file("side.jsonl"), field = dir.file("field");
  std::filesystem::path scene_path = scene;  // made here, not inside the failing call

  Files() {
    sofa_test::SphereSet s;
    s.scattered = true;
    s.scattered_count = 40;
    s.length = 32;
    s.sample_rate = 44100;  // the reader resamples
    s.per_ear_delay = true;
    std::string error;
    EXPECT_TRUE(sofa_test::write_sofa(sofa, sofa_test::make_sphere_set(s).file, &error)) << error;

    host::WriteOptions o;
    o.channels = 2;
    o.sample_rate = 44100;
    host::AudioWriter w(wav, o);
    std::vector<float> l(300), r(300);
    for (std::size_t i = 0; i < l.size(); ++i) {
      l[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
      r[i] = -l[i];
    }
    const float* planes[2] = {l.data(), r.data()};
    w.write(planes, l.size());
    w.close();

    std::ofstream(scene) << R"({"objects": [
      {"file": "a.wav", "channel": 1, "keyframes": [
        {"time": 0, "position": {"x": 0, "y": 0}},
        {"time": 0.5, "ramp": 1, "direction": {"azimuth": 90, "distance": 2}}]}],
      "lfe": {"file": "a.wav"}})";

    host::SideInfoHeader h;
    h.length = 2000;
    h.objects = {"a", "b"};
    h.frames = host::side_info_frames_for(h.length);
    host::SideInfoWriter sw;
    EXPECT_TRUE(sw.open(side, h, &error)) << error;
    for (std::uint64_t f = 0; f < h.frames; ++f) {
      host::DecoderSideInfo d;
      d.object_mask = 3;
      d.parameter_bands[1] = 5;
      d.matrix[23 * 5 * 2 + 1] = 0.25 * static_cast<double>(f);
      EXPECT_TRUE(sw.write(d, &error)) << error;
    }
    EXPECT_TRUE(sw.close(&error)) << error;

    std::filesystem::create_directories(field);
    EXPECT_TRUE(host::save_field(host::default_field(), field, &error)) << error;
  }
};

// A loader run: its verdict and a digest of what it produced.
struct Outcome {
  bool ok = false;
  bool threw_bad_alloc = false;
  bool changed_output = false;  // a failed call wrote to what it was given
  std::string error;
  std::string digest;
};

struct Loader {
  const char* name;
  bool reports_by_exception;
  bool json_inside;
  std::function<Outcome()> load;
};

std::string digest(const std::vector<double>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

// A deadline of 0 reads in this process, a positive one in a child.
std::function<Outcome()> read_sofa_within(const Files& f, double deadline) {
  return [&f, deadline] {
    Outcome o;
    host::HrirSet set;
    o.ok = host::read_sofa(f.sofa, 48000.0, &set, &o.error, deadline);
    vell_test::stop_failing_nth();  // what follows is the test's
    if (o.ok) o.digest = digest(set.ir) + digest(set.directions) + set.checksum;
    return o;
  };
}

std::vector<Loader> loaders(const Files& f) {
  return {
      {"read_sofa", false, false, read_sofa_within(f, 0.0)},
      {"read_sofa in a child", false, false, read_sofa_within(f, 60.0)},
      {"load_field", false, true,
       [&] {
         Outcome o;
         host::Field field;
         o.ok = host::load_field(f.field, &field, &o.error);
         vell_test::stop_failing_nth();
         if (o.ok) o.digest = digest(field.coefficients) + digest(field.delays);
         return o;
       }},
      {"load_scene", false, true,
       [&] {
         Outcome o;
         host::Scene scene;
         o.ok = host::load_scene(f.scene_path, &scene, &o.error);
         vell_test::stop_failing_nth();
         if (o.ok) {
           const host::ObjectState s = scene.objects.at(0).state_at(1.0);
           o.digest = std::to_string(s.direction.azimuth) + std::to_string(scene.lfe.frames) +
                      std::to_string(scene.duration());
         }
         return o;
       }},
      {"side_info_reader", false, true,
       [&] {
         Outcome o;
         host::SideInfoReader r;
         o.ok = r.open(f.side, &o.error);
         host::DecoderSideInfo d;
         double sum = 0.0;
         while (o.ok && r.next(&d, &o.error)) sum += d.matrix[23 * 5 * 2 + 1];
         o.ok = o.ok && o.error.empty();
         vell_test::stop_failing_nth();
         if (o.ok) o.digest = std::to_string(r.frames_read()) + " " + std::to_string(sum);
         return o;
       }},
      {"audio_reader", true, false,
       [&] {
         Outcome o;
         host::ResampledReader r(f.wav, 48000.0, 0x1, 128);
         std::vector<float> l(5000), rr(5000);
         float* planes[2] = {l.data(), rr.data()};
         const std::size_t n = r.read(planes, l.size());
         vell_test::stop_failing_nth();
         o.ok = true;
         o.digest = std::string(reinterpret_cast<const char*>(l.data()), n * sizeof(float));
         return o;
       }},
  };
}

// The field fit of the same set: a failed fit must leave the field and the
// report it was given as they were.
Loader fit_loader(const Files& f) {
  auto set = std::make_shared<host::HrirSet>();
  std::string error;
  EXPECT_TRUE(host::read_sofa(f.sofa, 48000.0, set.get(), &error)) << error;
  return {"fit_field", false, true, [set] {
            Outcome o;
            // Marks that need no allocation, which would count as the fit's.
            host::Field field;
            field.reference_distance = 42.0;
            field.removed_delay = -7.0;
            host::FitReport report{"untouched", "untouched"};
            o.ok = host::fit_field(*set, host::FitOptions{}, &field, &report, &o.error);
            vell_test::stop_failing_nth();
            if (o.ok) {
              o.digest = digest(field.coefficients) + digest(field.delays) + report.table;
            } else {
              o.changed_output = field.reference_distance != 42.0 || field.removed_delay != -7.0 ||
                                 !field.coefficients.empty() || !field.delays.empty() ||
                                 report.json != "untouched" || report.table != "untouched";
            }
            return o;
          }};
}

Outcome guarded(const Loader& l) {
  try {
    return l.load();
  } catch (const std::bad_alloc&) {
    Outcome o;
    o.threw_bad_alloc = true;
    return o;
  } catch (const host::AudioError& e) {
    Outcome o;
    o.error = e.what();
    return o;
  }
}

// Checks one run with allocation k failing; "" when it keeps the promise.
std::string judge(const Loader& l, const Outcome& reference, std::uint64_t k, const Outcome& o) {
  if (k == 0 || o.ok) {
    // Nothing failed, or the failure was absorbed: the full result.
    if (!o.ok) return "failed with nothing failing: " + o.error;
    if (o.digest != reference.digest) return "a different result";
    return "";
  }
  if (o.changed_output) return "a failed call changed its output";
  if (l.reports_by_exception) {
    if (!o.threw_bad_alloc && o.error.empty()) return "failed without a report";
  } else {
    if (o.threw_bad_alloc) return "bad_alloc escaped";
    if (o.error.empty()) return "false without an error text";
    if (o.error.find('\n') != std::string::npos) return "error of several lines: " + o.error;
  }
  const Outcome again = guarded(l);
  if (!again.ok || again.digest != reference.digest) return "the next load differs";
  return "";
}

// nlohmann::json allocates in its destructor (a work list, so that deep
// values do not recurse) and terminates when that allocation fails: a
// library limit no caller can avoid. Runs of the JSON loaders happen in a
// child process, and a child that terminates on bad_alloc counts as that
// limit (the destructors are inlined into the callers, so the stack cannot
// tell them apart; every such end seen was one, checked in a debugger).
[[noreturn]] void on_terminate() {
  bool bad_alloc = false;
  try {
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    bad_alloc = true;
  } catch (...) {
  }
  std::_Exit(bad_alloc ? 42 : 43);
}

// With malloc failing too, some C libraries underneath crash on a null
// they do not check (libsoxr 0.1.3 in soxr_create, for one, in most of the
// runs that reach it). A child that faults inside one of them counts as
// that library's limit; a fault in our code or the test is a failure.
// The library a fault is in: the one of the faulting instruction, or for a
// fault inside libc (a memcpy from a null a caller did not check) the first
// caller outside libc.
std::string faulting_library(const void* pc) {
  void* frames[48];
  const int n = backtrace(frames, 48);
  int start = n;  // the interrupted frame, past the handler and the signal trampoline
  for (int i = 0; i < n; ++i)
    if (frames[i] == pc) start = i;
  for (int i = start; i <= n; ++i) {
    Dl_info info{};
    const void* p = i < n ? frames[i] : pc;
    if (dladdr(p, &info) == 0 || info.dli_fname == nullptr) return "?";
    const std::string name = info.dli_fname;
    if (name.find("libc.so") == std::string::npos || i == n)
      return name.substr(name.rfind('/') + 1);
  }
  return "?";
}

void on_fault(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const void* pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
  const std::string lib = faulting_library(pc);
  // The libraries under the host layer (sound files with their codecs,
  // resampling, SOFA); a fault anywhere else is a failure.
  static const char* const kTheirs[] = {"libsoxr", "libsndfile", "libFLAC", "libvorbis", "libogg",
                                        "libopus", "libmpg123", "libmp3lame", "libmysofa"};
  bool ours = true;
  for (const char* t : kTheirs) ours = ours && lib.rfind(t, 0) != 0;
  if (std::getenv("VELL_TEST_VERBOSE") != nullptr || ours) {
    const std::string line = "fault in " + lib + "\n";
    if (write(2, line.data(), line.size()) < 0) {
    }
  }
  std::_Exit(ours ? 45 : 44);
}

struct Tally {
  std::uint64_t runs = 0, json_limit = 0, library_faults = 0;
};

// Fails allocation k = 1, 2, 3, ... of the loader in turn until a run
// needs fewer. With `spread` set, only the first and the last `spread`
// allocations fail in turn (set-up, and the results handed out), and
// `spread` more spaced evenly between them.
void each_failure(const Loader& l, bool malloc_too, Tally* tally = nullptr,
                  std::uint64_t spread = 0) {
  SCOPED_TRACE(l.name);
  const Outcome reference = guarded(l);
  ASSERT_TRUE(reference.ok) << reference.error;
  std::vector<std::uint64_t> plan;
  if (spread > 0) {
    vell_test::fail_nth_allocation(UINT64_MAX, malloc_too);
    guarded(l);
    vell_test::stop_failing_nth();
    const std::uint64_t n = vell_test::nth_allocations_seen();
    for (std::uint64_t k = 1; k <= n; ++k) {
      const bool middle = k > spread && k + spread <= n;
      if (!middle || (k - spread) % std::max<std::uint64_t>(1, (n - 2 * spread) / spread) == 0)
        plan.push_back(k);
    }
    plan.push_back(n + 1);  // needs none to fail: ends the loop
  }
  std::uint64_t k = 0, runs = 0, json_limit = 0, library_faults = 0;
  for (;; ++runs) {
    // Past the plan (a run needing more than counted), on in turn.
    k = runs < plan.size() ? plan[runs] : k + 1;
    if (!l.json_inside && !malloc_too) {
      vell_test::fail_nth_allocation(k, malloc_too);
      const Outcome o = guarded(l);
      const bool failed = vell_test::stop_failing_nth();
      EXPECT_EQ(judge(l, reference, failed ? k : 0, o), "") << "allocation " << k;
      if (!failed) break;
      continue;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::set_terminate(on_terminate);
      struct sigaction sa{};
      sa.sa_sigaction = on_fault;
      sa.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &sa, nullptr);
      sigaction(SIGBUS, &sa, nullptr);
      vell_test::fail_nth_allocation(k, malloc_too);
      const Outcome o = guarded(l);
      const bool failed = vell_test::stop_failing_nth();
      const std::string fault = judge(l, reference, failed ? k : 0, o);
      if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
      std::exit(!fault.empty() ? 1 : failed ? 0 : 3);  // exit, so LeakSanitizer looks
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "allocation " << k << ": child ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    if (code == 44 && malloc_too) {
      ++library_faults;
      continue;
    }
    if (code == 42) {
      if (std::getenv("VELL_TEST_VERBOSE") != nullptr) std::printf("%s: allocation %llu ended in a json destructor\n", l.name, static_cast<unsigned long long>(k));
      ++json_limit;
      continue;
    }
    EXPECT_TRUE(code == 0 || code == 3) << "allocation " << k << ": exit " << code;
    if (code != 0 && code != 1) break;
  }
  EXPECT_GT(runs, 0u);
  // The limit is rare: a handful of the allocations at most, or up to half
  // of a spread plan, whose last allocations mostly build JSON reports.
  EXPECT_LE(json_limit * (spread > 0 ? 2 : 4), runs)
      << json_limit << " of " << runs << " runs ended in a json destructor";
  std::printf("%s: %llu allocations failed in turn (up to number %llu), %llu ended in a json destructor, %llu in a C library\n",
              l.name, static_cast<unsigned long long>(runs), static_cast<unsigned long long>(k - 1),
              static_cast<unsigned long long>(json_limit), static_cast<unsigned long long>(library_faults));
  if (tally != nullptr) {
    tally->runs += runs;
    tally->json_limit += json_limit;
    tally->library_faults += library_faults;
  }
}

}  // namespace

TEST(HostOutOfMemory, EachAllocationOfEachLoaderFailsCleanly) {
  const Files files;
  for (const Loader& l : loaders(files)) each_failure(l, false);
}

// The fit makes tens of thousands of allocations (a tenth of a second a fit
// here), too many to fail each in turn: the first and last 50 fail in
// turn and 50 between them, then the same with malloc too where it is ours.
// The sanitizers make a fit several times slower: 20 each there.
TEST(HostOutOfMemory, SpreadAllocationsOfTheFieldFitFailCleanly) {
  const Files files;
  const Loader fit = fit_loader(files);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  each_failure(fit, false, nullptr, 50);
  each_failure(fit, true, nullptr, 50);
#else
  each_failure(fit, false, nullptr, 20);
#endif
}

// The same with malloc failing as well, so that libmysofa, libsndfile and
// libsoxr see the failures too (sanitizer builds keep malloc to
// themselves, so there the test would repeat the one above).
TEST(HostOutOfMemory, EachMallocOfEachLoaderFailsCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
  const Files files;
  Tally tally;
  for (const Loader& l : loaders(files)) each_failure(l, true, &tally);
  std::printf("%llu runs, %llu ended in a C library underneath\n",
              static_cast<unsigned long long>(tally.runs),
              static_cast<unsigned long long>(tally.library_faults));
#endif
}
