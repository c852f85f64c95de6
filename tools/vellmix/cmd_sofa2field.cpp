// vellmix sofa2field IN.sofa OUTDIR: a measured head (SimpleFreeFieldHRIR)
// as the SOFA renderer's order-5 field folder.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "vellmix_host/field.h"
#include "vellmix_host/sofa.h"

// Fits a field to a measured head and writes it as a folder, with an optional JSON report and an
// optional plot. The options are checked first, then the SOFA file is read, fitted under a
// progress callback that can stop the fit, and saved to pending outputs. The plot is drawn by a
// separate Python process that reads the report from disk, so the report text has to be written
// before that process starts. The commits come last, after every step that can fail on bad input
// or a missing plotting tool.
extern char** environ;

namespace vell::cli {
namespace {

struct Sofa2FieldArgs {
  std::string in, out, report, plot;
  double holdout = 0.0;
  double regularisation = 1e-3;
  double magnitude_above = 2500.0;
  uint32_t seed = 1;
  bool diffuse_eq = false;
  bool quiet = false;
};

// The stream is closed before it is tested, because buffered text may only reach the disk at the
// close and a full disk would show up there. The name is the path as the user gave it, for the
// message, while path may be a temporary.
void write_text(const std::filesystem::path& path, const std::string& text, const std::string& name) {
  std::ofstream o(path, std::ios::binary);
  o << text;
  o.close();
  if (!o) throw InputError(name + ": cannot write");
}

// Runs the plotting script with a fixed interpreter and the paths as
// arguments (no shell, so no quoting of file names).
void run_plot(const std::string& report_path, const std::string& png_path, const std::string& name) {
  // The script sits at the same place relative to the program in the build
  // tree and in an install, so no absolute path is built in.
  std::error_code exe_ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", exe_ec);
  const std::string script = (exe.parent_path() / VELL_PLOT_SCRIPT).lexically_normal().string();
  const std::string python = "/usr/bin/python3";
  std::error_code ec;
  if (!std::filesystem::exists(script, ec))
    throw InputError(name + ": plot script " + script + " not found");
  if (access(python.c_str(), X_OK) != 0)
    throw InputError(name + ": " + python + " not found (install python3-matplotlib)");
  // Owns the strings that argv points into, so it must not change or go away before the spawn.
  std::vector<std::string> args = {python, script, report_path, png_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number directly instead of -1, so any nonzero value is a failure.
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    throw InputError(name + ": cannot start " + python);
  int status = 0;
  // A signal such as Ctrl-C can break the wait with EINTR while the child still runs; waiting
  // again avoids leaving it unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw InputError(name + ": lost the plotting process");
  }
  // The exit code only has a meaning after a normal exit, so a script killed by a signal is caught
  // by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw InputError(name + ": plotting failed (needs python3-matplotlib)");
}

void run(const Sofa2FieldArgs& a) {
  namespace fs = std::filesystem;
  const auto started = std::chrono::steady_clock::now();
  const fs::path target(a.out);
  std::error_code ec;
  // Only a field folder or an empty directory may be replaced; an ordinary file or a folder with
  // other content stops the run before the slow fit.
  if (fs::exists(target, ec) && !vell::host::is_field_folder(a.out) &&
      !(fs::is_directory(target, ec) && fs::is_empty(target, ec)))
    throw InputError(a.out + ": exists and is not a field folder (not replaced)");
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The two
  // checks below work the same way.
  if (!(a.holdout >= 0.0 && a.holdout <= 0.5)) throw UsageError("--holdout: must be within 0..0.5");
  if (!(a.regularisation >= 0.0 && a.regularisation < 1e3))
    throw UsageError("--regularisation: must be within 0..1000");
  if (!(a.magnitude_above >= 0.0)) throw UsageError("--magnitude-above: must be >= 0");

  vell::host::HrirSet set;
  std::string error;
  if (!vell::host::read_sofa(a.in, 48000.0, &set, &error, kSofaReadSeconds)) throw InputError(error);
  check_interrupted();
  vell::host::FitOptions opt;
  opt.holdout = a.holdout;
  opt.diffuse_eq = a.diffuse_eq;
  opt.regularisation = a.regularisation;
  opt.magnitude_above = a.magnitude_above;
  opt.seed = a.seed;
  // A bar on a terminal; Ctrl-C stops the fit between steps.
  const bool bar = !a.quiet && isatty(STDERR_FILENO) != 0;
  // Set one second back so that the first progress call already passes the 100 ms limit and draws
  // the bar.
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  opt.progress = [&](double fraction) {
    const auto now = std::chrono::steady_clock::now();
    if (bar && now - last >= std::chrono::milliseconds(100)) {
      last = now;
      // Rounds to whole characters out of 30: a fraction of 0.5 gives 15.5, cut to 15 marks, and
      // the format pads the rest with spaces.
      const int filled = static_cast<int>(fraction * 30 + 0.5);
      std::fprintf(stderr, "\r[%-30.*s] %3.0f%%  fitting %s ", filled, "##############################",
                   100.0 * fraction, set.source_name.c_str());
      std::fflush(stderr);
    }
    // False asks the fit to stop. This is evaluated on every call, also when no bar is drawn.
    return !interrupted();
  };
  vell::host::Field field;
  vell::host::FitReport report;
  const bool fitted = vell::host::fit_field(set, opt, &field, &report, &error);
  // Clears the bar before an error message or the table can land on the same line.
  if (bar) std::fprintf(stderr, "\r\033[K");
  if (!fitted) throw InputError(error);
  check_interrupted();

  // Every output is complete in its temporary before any is renamed.
  PendingOutput folder(target, PendingOutput::Kind::kFolder);
  if (!vell::host::save_field(field, folder.path().string(), &error)) throw InputError(error);
  std::unique_ptr<PendingOutput> report_file, plot_file;
  if (!a.report.empty()) {
    report_file = std::make_unique<PendingOutput>(a.report, PendingOutput::Kind::kFile);
    write_text(report_file->path(), report.json, a.report);
  }
  if (!a.plot.empty()) {
    plot_file = std::make_unique<PendingOutput>(a.plot, PendingOutput::Kind::kFile);
    // Without --report the plot still needs the JSON on disk, so it borrows a scratch file inside
    // the pending folder.
    fs::path data = report_file ? report_file->path() : folder.path() / ".report.json";
    if (!report_file) write_text(data, report.json, a.plot);
    run_plot(data.string(), plot_file->path().string(), a.plot);
    // Has to go before the folder is committed, or the scratch report would become part of the
    // field folder.
    if (!report_file) fs::remove(data, ec);
  }
  // Last check before the renames; from here on the outputs are put in place without another look
  // at Ctrl-C.
  check_interrupted();
  folder.commit();
  if (report_file) report_file->commit();
  if (plot_file) plot_file->commit();
  if (!a.quiet) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s", report.table.c_str());
    std::printf("%zu measurements at %g Hz from %s fitted in %.2f s; field written to %s\n",
                set.count, set.original_rate, set.source_name.c_str(), seconds, a.out.c_str());
  }
}

}  // namespace

void add_sofa2field(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "sofa2field",
      "Fit the SOFA renderer's order-5 field to a measured head (SimpleFreeFieldHRIR file)");
  // Held by the callback as well, so the bound options outlive this function until parsing has
  // filled them in.
  auto a = std::make_shared<Sofa2FieldArgs>();
  cmd->add_option("IN", a->in, "SOFA file (SimpleFreeFieldHRIR)")->required();
  cmd->add_option("OUTDIR", a->out, "Field folder to write (an existing field folder is replaced)")
      ->required();
  cmd->add_option("--report", a->report, "Write the fit report as JSON to this file");
  cmd->add_option("--holdout", a->holdout,
                  "Fraction of measurements left out of the fit and reported apart (0..0.5)");
  cmd->add_option("--plot", a->plot,
                  "Draw fit error and interaural differences to this PNG (python3-matplotlib)");
  cmd->add_flag("--diffuse-eq", a->diffuse_eq, "Equalise to the diffuse field (off: as measured)");
  cmd->add_option("--regularisation", a->regularisation,
                  "Relative Tikhonov weight of the spherical-harmonic fits")
      ->capture_default_str();
  cmd->add_option("--magnitude-above", a->magnitude_above,
                  "Fit only magnitudes above this frequency, Hz")
      ->capture_default_str();
  cmd->add_option("--seed", a->seed, "Choice of held-out directions")->capture_default_str();
  cmd->add_flag("-q,--quiet", a->quiet, "Print nothing on success");
  cmd->callback([a] { run(*a); });
}

}  // namespace vell::cli
