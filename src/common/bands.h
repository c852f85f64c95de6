// Shape of the 64-band complex-modulated filter banks: the decoder's and
// the binaural engines' banks both turn 64 samples into one slot of 64
// complex bands.
#pragma once

namespace vell {

constexpr int kSlotSamples = 64;  // samples per slot
constexpr int kFilterBands = 64;  // complex filter-bank bands per slot

}  // namespace vell
