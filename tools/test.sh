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
# Staged install, then the C, C++ and Python consumers against it.
bash "$root/tools/check_install.sh" "$root/build/release"

build asan all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=address,undefined -DVELL_BUILD_BENCH=OFF
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

build tsan core_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=thread -DVELL_BUILD_BENCH=OFF
ctest --test-dir "$root/build/tsan" --output-on-failure -R '^core_tests$'

# libFuzzer targets (clang, ASan + UBSan): built, then each run for 30 s from
# its seed corpus, all at once; a crash or broken promise prints the log.
fuzz_build="$root/build/fuzz"
VELL_FUZZ_BUILD="$fuzz_build" VELL_FUZZ_JOBS="$jobs" bash "$root/tools/fuzz.sh" --build
fuzz_pids=() fuzz_names=()
for t in $(bash "$root/tools/fuzz.sh" --list); do
  VELL_FUZZ_BUILD="$fuzz_build" VELL_FUZZ_NO_BUILD=1 bash "$root/tools/fuzz.sh" "$t" 30 \
    >"$fuzz_build/$t.log" 2>&1 &
  fuzz_pids+=($!) fuzz_names+=("$t")
done
for i in "${!fuzz_pids[@]}"; do
  if ! wait "${fuzz_pids[$i]}"; then
    echo "fuzz target ${fuzz_names[$i]} failed (log $fuzz_build/${fuzz_names[$i]}.log):" >&2
    tail -n 80 "$fuzz_build/${fuzz_names[$i]}.log" >&2
    exit 1
  fi
  # Fork mode (the SOFA file target) prints no final stats, only its progress lines.
  { grep -h '^stat::number_of_executed_units' "$fuzz_build/${fuzz_names[$i]}.log" ||
    grep -h '^#[0-9]' "$fuzz_build/${fuzz_names[$i]}.log" | tail -n 1 || true; } |
    sed "s/^/${fuzz_names[$i]}: /"
done

# The committed tree on its own: a clone of HEAD in a fresh directory with
# nothing beside it, one quick optimised build (the release flags without
# debug information) and the normal suite. A test
# or build step that reaches outside the repository (a sibling folder, this
# checkout) finds nothing there and fails; the generated build files must
# not name this checkout either.
clone_parent="$(mktemp -d)"
trap 'rm -rf "$clone_parent"' EXIT
clone="$clone_parent/vellmix-core"
git clone --quiet --no-hardlinks "$root" "$clone"
cmake -S "$clone" -B "$clone/build" -G Ninja -DVELL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
      -DVELL_BUILD_BENCH=OFF >/dev/null
cmake --build "$clone/build" -j "$jobs"
if grep -rIl --exclude-dir=Testing -- "$root" "$clone/build"; then
  echo "the clone's build refers to $root (listed above)" >&2
  exit 1
fi
ctest --test-dir "$clone/build" --output-on-failure -j "$jobs"
