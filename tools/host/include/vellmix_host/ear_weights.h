// Ear weights of the parametric binaural renderer from a head-related field,
// so both headphone engines render the same head.
//
// The binaural renderer has no delay line: a field's ear delay can only enter
// as a phase per band. The SOFA renderer applies the whole slots (64 samples)
// of a delay as a delay and the rest as exactly this phase, and a field is
// fitted with that phase and its level loss in mind. So while both ears'
// delays fall into one slot (the usual case: fields advance their delays so
// the smallest is near 0) the weights are the SOFA path gains, and the two
// engines give the same ears, the binaural one earlier by the whole slots
// returned. When the ears fall into different slots a whole slot cannot be
// turned into phase without wrecking the band, so both ears are advanced by
// whole samples to put the earlier one near 0, and each band is rescaled
// from the level the SOFA renderer's phase keeps to the level the smaller
// phase keeps (measured once through the SOFA renderer on first need).
//
//   double w[4928];  // the ear_weights argument of vell_binaural_renderer_process
//   for (int k = 0; k < 16; ++k)
//     vell::host::ear_weights_from_field(field, directions[k], gains[k], w + 308 * k);
#pragma once
#include <cstddef>

#include "vellmix_host/field.h"

namespace vell::host {

// Doubles per object: 2 ears x 77 bands, complex (real, imaginary).
inline constexpr std::size_t kEarWeightsPerObject = 2 * 77 * 2;

// Writes the weights of one object, [ear][band] complex, for a source at
// `direction` (renderer frame: +x right, +y ahead, +z up; any length > 0,
// zero meaning straight ahead as in the SOFA renderer) scaled by `gain`.
// Returns the delay in whole samples left out of both ears (a whole number of
// slots while both ears fall into one): delaying the object's signal by it
// lines the binaural ears up with the SOFA renderer's.
double ear_weights_from_field(const Field& field, const double direction[3], double gain,
                              double* out);

}  // namespace vell::host
