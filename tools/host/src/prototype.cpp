// The decoder's 640-coefficient filter-bank prototype, shared from the
// library's constant header so both sides always agree.
#include "core/qmf_window.h"
#include "vellmix_host/kernel_set.h"

namespace vell::host {

static_assert(sizeof(vell::tables::kQmf5Window) / sizeof(double) == kPrototypeLength);

const double* qmf_prototype() { return vell::tables::kQmf5Window; }

}  // namespace vell::host
