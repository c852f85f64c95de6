// Shape of the 64-band complex-modulated filter banks: the decoder's and
// the binaural engines' banks both turn 64 samples into one slot of 64
// complex bands; the binaural engines render two ears.
#pragma once

namespace vell {

constexpr int kSlotSamples = 64;  // samples per slot
constexpr int kFilterBands = 64;  // complex filter-bank bands per slot
constexpr int kEars = 2;          // outputs of the binaural engines, left first

}  // namespace vell
