// Library-wide entry points.
#include "vellmix_core.h"

extern "C" {

VELL_API int32_t vell_abi_version(void) { return VELL_VERSION_MAJOR; }

VELL_API const char* vell_build_info(void) {
  // Static storage: the returned pointer outlives the call and the caller must not free it.
  static const char kInfo[] =
      "vellmix-core abi=1 compiler=GCC fft=fixed64 speaker=double binaural=double";
  return kInfo;
}

}  // extern "C"
