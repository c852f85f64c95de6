/* The public header must compile as C. */
#include "vellmix_core.h"

int vell_header_c_check(void) { return vell_abi_version(); }
