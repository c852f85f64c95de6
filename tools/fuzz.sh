#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs one of them.
#   tools/fuzz.sh TARGET SECONDS [extra libFuzzer flags...]
#   tools/fuzz.sh --build              build only
#   tools/fuzz.sh --list               list the targets
# tools/test.sh runs every target for 30 s; run one for hours before a release.
# The seed corpus in tests/fuzz/corpus/TARGET is read, never written; new
# inputs go to build/fuzz/corpus/TARGET (or $VELL_FUZZ_CORPUS) and crashes
# to build/fuzz/artifacts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELL_FUZZ_BUILD:-$root/build/fuzz}"
targets=(decoder_fuzz speaker_fuzz binaural_fuzz sofa_fuzz)
for t in sofa_file_fuzz scene_fuzz side_info_fuzz audio_fuzz; do
  [[ -f "$root/tests/fuzz/$t.cpp" ]] && targets+=("$t")
done

if [[ "${1:-}" == "--list" ]]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi

if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELL_BUILD_FUZZERS=ON -DVELL_WERROR=ON -DVELL_BUILD_TESTS=OFF -DVELL_BUILD_BENCH=OFF \
    -DVELL_BUILD_PYTHON=OFF >/dev/null
fi
# VELL_FUZZ_NO_BUILD: already built (parallel runs must not build at once).
[[ -n "${VELL_FUZZ_NO_BUILD:-}" ]] || cmake --build "$build" -j "${VELL_FUZZ_JOBS:-8}" --target fuzzers
[[ "${1:-}" == "--build" ]] && exit 0

if (($# < 2)); then
  echo "usage: tools/fuzz.sh TARGET SECONDS [libFuzzer flags...] (targets: ${targets[*]})" >&2
  exit 2
fi
target="$1" seconds="$2"
shift 2
binary="$(find "$build/tests/fuzz" -maxdepth 1 -type f -name "$target" | head -n 1)"
if [[ -z "$binary" ]]; then
  echo "fuzz.sh: no target $target (targets: ${targets[*]})" >&2
  exit 2
fi
seeds="$root/tests/fuzz/corpus/$target"
# VELL_FUZZ_CORPUS: a corpus of this run's own. Workers started side by side
# on shards of a large corpus each replay only their shard at start.
work="${VELL_FUZZ_CORPUS:-$build/corpus/$target}"
mkdir -p "$work" "$build/artifacts"
flags=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=3072
       -artifact_prefix="$build/artifacts/$target-")
[[ -f "$root/tests/fuzz/$target.dict" ]] && flags+=(-dict="$root/tests/fuzz/$target.dict")
# libmysofa 1.3.1 spins for hours on some malformed files and cannot be
# interrupted from outside. The target cuts its seek walks short, but some
# loops make no call it can stop: run that target in fork mode, which stops
# such an input and goes on. Valid inputs take a few seconds at most. In
# runs of an hour or more its jobs run 300 s each, and the parent looks at
# the clock only between jobs, so such a run may end a job after SECONDS.
[[ "$target" == sofa_file_fuzz ]] && flags+=(-fork=1 -ignore_timeouts=1 -timeout=10)
# Huge allocation requests must come back as failures, not reports.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:${ASAN_OPTIONS:-}"
# Leaks inside libmysofa on malformed files are its own (tests/fuzz/lsan.supp).
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
dirs=("$work")
[[ -d "$seeds" ]] && dirs+=("$seeds")
if [[ "$target" == sofa_file_fuzz ]]; then
  # A job still spinning inside libmysofa when the time is up ends the run
  # with libFuzzer's timeout status (70); timeouts are ignored here by design.
  status=0
  "$binary" "${flags[@]}" "$@" "${dirs[@]}" || status=$?
  [[ $status -eq 70 ]] && status=0
  exit "$status"
fi
exec "$binary" "${flags[@]}" "$@" "${dirs[@]}"
