// Out-of-tree C++ consumer, found through find_package(vellmix_core): the
// host library builds a kernel set, the binaural renderer renders an impulse
// to the left ear only, and it must come back whole, 961 frames later.
#include <cmath>
#include <cstdio>
#include <vector>

#include <vellmix_core.h>
#include <vellmix_host/kernel_set.h>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "c++ consumer: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  vell::host::KernelSet ks;
  if (!vell::host::build_kernel_set(&ks)) return fail("cannot build the kernel set");
  vell_binaural_renderer* h = vell_binaural_renderer_create();
  if (!h) return fail("create failed");
  if (vell_binaural_renderer_configure_kernels(h, ks.analysis_window.data(), ks.hybrid_matrix.data(),
                                               ks.entries.data(), ks.weights.data(), ks.entry_count,
                                               ks.synthesis_matrix.data(),
                                               ks.synthesis_window.data()) != 0)
    return fail(vell_binaural_renderer_last_error(h));
  // A room with silent lines: direct sound only.
  const uint32_t room_delays[4] = {1, 1, 1, 1};
  // Every gain is zero, so nothing from the room can add to the impulse or reach the right ear.
  const std::vector<double> feedback(16, 0.0), line_gains(512, 0.0), late_gains(256, 0.0),
      ear_gains(1024, 0.0);
  if (vell_binaural_renderer_configure_room(h, 64, 0, nullptr, nullptr, room_delays,
                                            feedback.data(), 0, line_gains.data(),
                                            late_gains.data(), ear_gains.data(), 0, nullptr,
                                            nullptr, nullptr) != 0)
    return fail(vell_binaural_renderer_last_error(h));

  // Object 0 to the left ear with weight 1 in every hybrid band.
  std::vector<double> weights(16 * 2 * 77 * 2, 0.0), sends(16, 0.0);
  // This sets entries 0, 2, up to 152 and leaves the other 4851 at zero, the right ear's among
  // them. That is why the right output can be expected to be silent.
  for (int b = 0; b < 77; ++b) weights[2 * b] = 1.0;
  std::vector<double> objects(512 * 16, 0.0), out(1024), left, right;
  // Three blocks give 1536 output frames. The impulse goes in at frame 0 and comes out at 961,
  // which is frame 449 of the second block, so the later silent blocks are needed to push it
  // through.
  for (int block = 0; block < 3; ++block) {
    std::fill(objects.begin(), objects.end(), 0.0);
    if (block == 0) objects[0] = 1.0;
    if (vell_binaural_renderer_process(h, objects.data(), weights.data(), sends.data(), 1.0,
                                       out.data()) != 0)
      return fail(vell_binaural_renderer_last_error(h));
    for (int i = 0; i < 512; ++i) {
      // The output interleaves the ears, left first. Collecting them across blocks makes the index
      // in each vector the frame number since the start.
      left.push_back(out[2 * i]);
      right.push_back(out[2 * i + 1]);
    }
  }
  vell_binaural_renderer_destroy(h);

  std::size_t peak = 0;
  double right_energy = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // The strict comparison keeps the earliest of equal peaks. An all-zero output leaves peak at
    // 0, which the latency check then rejects.
    if (std::fabs(left[i]) > std::fabs(left[peak])) peak = i;
    right_energy += right[i] * right[i];
  }
  if (peak != static_cast<std::size_t>(vell::host::kLatencySamples)) return fail("impulse late or early");
  if (std::fabs(left[peak] - 1.0) > 1e-3) return fail("impulse not reproduced at unity");
  // Squares cannot cancel each other, and zero weights should give exact zeros, so no tolerance is
  // used here.
  if (right_energy != 0.0) return fail("the right ear should be silent");
  std::printf("c++ consumer: vellmix_core %d.%d.%d, impulse %.6f at frame %zu\n", VELL_VERSION_MAJOR,
              VELL_VERSION_MINOR, VELL_VERSION_PATCH, left[peak], peak);
  return 0;
}
