#!/usr/bin/env bash
# Sets up, builds and runs the example host: decodes a synthetic scene and
# renders it, printing what it measured.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vellmix_demo vellmix
"$root/build/release/examples/vellmix_demo" "$@"
