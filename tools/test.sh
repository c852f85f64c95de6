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

build() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DVELL_WERROR=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs"
}

build release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/release" --output-on-failure -j "$jobs"

build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=address,undefined -DVELL_BUILD_BENCH=OFF
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=thread -DVELL_BUILD_BENCH=OFF
ctest --test-dir "$root/build/tsan" --output-on-failure -R '^core_tests$'
