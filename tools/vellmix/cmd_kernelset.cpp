// vellmix kernelset OUTDIR: the kernel set as raw little-endian files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli.h"
#include "vellmix_host/kernel_set.h"

namespace vell::cli {

// Builds the kernel set in memory, writes it to a pending folder and puts that in place of OUTDIR
// only once the write has succeeded, so a failed run ends before the commit.
void add_kernelset(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "kernelset", "Write the binaural engines' kernel set to OUTDIR as raw little-endian files");
  // Shared ownership, because the callback runs during parsing, after this function has returned
  // and its locals are gone.
  auto out = std::make_shared<std::string>();
  auto quiet = std::make_shared<bool>(false);
  cmd->add_option("OUTDIR", *out, "Folder to write (created; an existing kernel-set folder is replaced)")
      ->required();
  cmd->add_flag("-q,--quiet", *quiet, "Print nothing on success");
  cmd->callback([out, quiet] {
    namespace fs = std::filesystem;
    const fs::path target(*out);
    std::error_code ec;
    // A target that exists must be empty or a folder holding synthesis_matrix.f64. A folder with
    // only notes.txt in it is refused, so a mistyped OUTDIR does not replace unrelated files.
    if (fs::exists(target, ec) &&
        (!fs::is_directory(target, ec) || !fs::exists(target / "synthesis_matrix.f64", ec)) &&
        !fs::is_empty(target, ec))
      throw InputError(*out + ": exists and is not a kernel-set folder");
    vell::host::KernelSet ks;
    if (!vell::host::build_kernel_set(&ks)) throw InputError("out of memory");
    PendingOutput pending(target, PendingOutput::Kind::kFolder);
    std::string error;
    if (!vell::host::write_kernel_set(ks, pending.path().string(), &error))
      throw InputError(*out + ": " + (error.empty() ? "write failed" : error));
    pending.commit();
    if (!*quiet) std::printf("%u synthesis entries written to %s\n", ks.entry_count, out->c_str());
  });
}

}  // namespace vell::cli
