// vellmix-kernelset OUTDIR: writes the kernel set as raw little-endian files
// and prints the number of synthesis entries.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "vellmix_kernels.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vellmix-kernelset OUTDIR\n");
    return 2;
  }
  vell::kernels::KernelSet ks;
  if (!vell::kernels::build_kernel_set(&ks)) {
    std::fprintf(stderr, "vellmix-kernelset: out of memory\n");
    return 1;
  }
  // The output folder is made when it does not exist yet.
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "vellmix-kernelset: cannot create %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::string error;
  if (!vell::kernels::write_kernel_set(ks, argv[1], &error)) {
    std::fprintf(stderr, "vellmix-kernelset: %s\n", error.empty() ? "write failed" : error.c_str());
    return 1;
  }
  std::printf("%u\n", ks.entry_count);
  return 0;
}
