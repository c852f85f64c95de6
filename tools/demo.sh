#!/usr/bin/env bash
# Sets up, builds and runs the example host (decodes a synthetic scene and
# renders it, printing what it measured), then renders the example scene of
# sound files to 5.1, 7.1.4 and headphones with the vellmix program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vellmix_demo vellmix
"$root/build/release/examples/vellmix_demo" "$@"

# The example scene: sources synthesised into a folder of the build, then
# rendered by the program (outputs in build/demo).
out="$root/build/demo"
mkdir -p "$out"
cp "$root/examples/scene/scene.json" "$out/scene.json"
python3 "$root/examples/scene/make_sources.py" "$out"
for target in 5.1 7.1.4 sofa; do
  "$root/build/release/tools/vellmix/vellmix" render "$out/scene.json" -o "$out/scene-$target.wav" \
    --target "$target"
done
