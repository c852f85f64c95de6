// vellmix-kernelset OUTDIR: writes the kernel set as raw little-endian files
// and prints the number of synthesis entries.
#include <cstdio>
#include <string>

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
  std::string error;
  if (!vell::kernels::write_kernel_set(ks, argv[1], &error)) {
    std::fprintf(stderr, "vellmix-kernelset: %s\n", error.empty() ? "write failed" : error.c_str());
    return 1;
  }
  std::printf("%u\n", ks.entry_count);
  return 0;
}
