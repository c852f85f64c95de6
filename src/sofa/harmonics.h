// Real spherical harmonics of orders 0..5 for the head-related field.
#pragma once

namespace vell::sofa_binaural {

// Y[l*l + l + m] for l = 0..5, m = -l..l, of the unit vector u (x right,
// y ahead, z up). Azimuth grows towards the left: atan2(-x, y).
void direction_weights(const double u[3], double Y[36]);

}  // namespace vell::sofa_binaural
