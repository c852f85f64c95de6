#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the threaded
# tests under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
jobs="$(nproc)"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="detect_leaks=1"
export TSAN_OPTIONS="halt_on_error=1"

build() {  # dir, target ("all" for everything), extra cmake args...
  local dir="$1" target="$2"; shift 2
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DVELL_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs" --target "$target"
}

build release all -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

build asan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=address,undefined -DVELL_BUILD_BENCH=OFF
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

build tsan core_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=thread -DVELL_BUILD_BENCH=OFF
ctest --test-dir "$root/build/tsan" --output-on-failure -R '^core_tests$'
