#!/usr/bin/env bash
# Runs the example hosts and `vellmix render` (a speaker layout, binaural and
# the SOFA renderer with a room) under valgrind memcheck on a short generated
# scene. Exit 1 on any memcheck error or definite/indirect leak.
#   tools/valgrind.sh            (build folder: build/valgrind, or $VELL_VALGRIND_BUILD)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELL_VALGRIND_BUILD:-$root/build/valgrind}"
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_WERROR=ON \
      -DVELL_BUILD_TESTS=OFF -DVELL_BUILD_BENCH=OFF -DVELL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "${VELL_VALGRIND_JOBS:-4}" --target vellmix vellmix_demo stream_to_speakers

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Two short mono signals (0.3 s at 44.1 kHz, so the reader resamples).
python3 - "$work" <<'PY'
import math, struct, sys, wave
for name, f in (("a.wav", 440.0), ("b.wav", 1250.0)):
    with wave.open(f"{sys.argv[1]}/{name}", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * f * i / 44100)))
                               for i in range(13230)))
PY
cat > "$work/scene.json" <<'JSON'
{"objects": [
  {"file": "a.wav", "keyframes": [
    {"time": 0, "position": {"x": 0, "y": 0, "z": 0}},
    {"time": 0.1, "ramp": 0.1, "position": {"x": 1, "y": 0.2, "z": 0.5}}]},
  {"file": "b.wav", "gain": 0.5, "keyframes": [
    {"time": 0, "direction": {"azimuth": 120, "elevation": 10, "distance": 2}}]}],
 "lfe": {"file": "b.wav", "gain": 0.25}}
JSON

vg=(valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect
    --show-leak-kinds=definite,indirect)
status=0
run() {  # name, command...
  local name="$1"; shift
  if "${vg[@]}" --log-file="$work/$name.log" "$@" >"$work/$name.out" 2>&1; then
    echo "valgrind: $name clean"
  else
    status=1
    echo "valgrind: $name FAILED" >&2
    cat "$work/$name.log" "$work/$name.out" >&2
  fi
}
run demo "$build/examples/vellmix_demo" 24
run stream_to_speakers "$build/examples/stream_to_speakers" "$work/a.wav" "$work/speakers.wav"
run render-5.1 "$build/tools/vellmix/vellmix" render "$work/scene.json" -o "$work/r51.wav" -t 5.1 -q
run render-binaural "$build/tools/vellmix/vellmix" render "$work/scene.json" -o "$work/rb.wav" -t binaural -q
run render-sofa "$build/tools/vellmix/vellmix" render "$work/scene.json" -o "$work/rs.wav" -t sofa \
    --room default --tail 0.2 -q
exit "$status"
