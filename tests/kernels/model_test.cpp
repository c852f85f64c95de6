// The builder's kernel set checked against a direct-sum model of the binaural
// filter-bank arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "binaural_model.h"

namespace {

using kernels_test::BinauralModel;
using kernels_test::cd;
using vell::kernels::KernelSet;

// Sends a unit impulse through a model of the filter bank and checks that ear 0 returns it 961
// samples later at unit height, while ear 1 stays exactly zero. The kernel set is built once, on
// first use, and shared by every run.
const KernelSet& kernel_set() {
  static KernelSet ks = [] {
    KernelSet k;
    EXPECT_TRUE(vell::kernels::build_kernel_set(&k));
    return k;
  }();
  return ks;
}

TEST(KernelModel, ImpulseComesBackAfter961Samples) {
  for (int pos : {0, 1, 17, 31, 32, 62, 63, 64 * 5 + 40}) {
    BinauralModel m(kernel_set());
    std::vector<double> in(64 * 40, 0.0), e0, e1;
    in[static_cast<std::size_t>(pos)] = 1.0;
    kernels_test::run_model(m, in, &e0, &e1);
    double peak = 0.0, other = 0.0, ear1 = 0.0;
    for (std::size_t t = 0; t < e0.size(); ++t) {
      // For position 360 the peak is due at sample 1321; the rest of ear 0 goes into other.
      if (t == static_cast<std::size_t>(pos + 961)) peak = e0[t];
      else other = std::max(other, std::abs(e0[t]));
      ear1 = std::max(ear1, std::abs(e1[t]));
    }
    std::printf("pos %d: peak-1 %.3g other %.3g ear1 %.3g\n", pos, peak - 1.0, other, ear1);
    EXPECT_NEAR(peak, 1.0, 1e-6) << pos;
    EXPECT_LT(other, 5e-4) << pos;
    EXPECT_EQ(ear1, 0.0) << pos;
  }
}

}  // namespace
