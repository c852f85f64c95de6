// Distance-scale tables: metres per position unit and late send factor.
#include "sofa/renderer.h"

namespace vell::sofa_binaural {

const double kDistanceM[3] = {1.00000465, 2.19327927, 6.40177584};
const double kLateSend[3] = {0.06, 0.16, 0.28};

}  // namespace vell::sofa_binaural
