// Complex sample as two doubles, real part first: the filter-bank value
// every engine but the speaker renderer works in. Plain data, so arrays of
// it can be read and written as doubles by the vector kernels.
#pragma once

namespace vell {

struct Complex {
  double re;
  double im;
};

}  // namespace vell
