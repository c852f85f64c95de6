// Analysis window in the binaural layout.
//
// The engines weight sample i of the block that is j slots old with
// w[10 i + j] and modulate with exp(-i pi (k + 1/2) (m + 3/2) / 64), the odd
// ages on their own and the even ages multiplied by i (-1)^k. For a block
// of age j, sample i sits at n = 64 (9 - j) + i of a 640-sample buffer; the
// full modulation exp(-i pi (k + 1/2) (n + 3/2) / 64) differs from the
// engine's by (-1)^((9 - j) / 2) for odd j and by -(-1)^((8 - j) / 2) for
// even j. Folding those signs and the prototype's own sign pattern together
// leaves +1 on odd ages and -1 on even ages of the decoder's analysis window
// kQmf5Window[639 - n] = W[64 j + 63 - i]. The scale 1/128 matches the
// decoder's analysis, so the bands carry the decoder's values up to the
// per-band phase exp(-i pi (k + 1/2) / 128), which the synthesis matrix undoes.
#include "vellmix_host/kernel_set.h"

namespace vell::host {

void build_analysis_window(double* out) {
  const double* w = qmf_prototype();
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 10; ++j) {
      const double v = w[64 * j + 63 - i] * (1.0 / 128.0);
      out[10 * i + j] = (j % 2 == 1) ? v : -v;
    }
  }
}

}  // namespace vell::host
