#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libgtest-dev libbenchmark-dev binutils
          libmysofa-dev libmysofa1 libsoxr-dev libsndfile1-dev libeigen3-dev nlohmann-json3-dev
          libcli11-dev python3-dev python3-numpy python3-pybind11 pybind11-dev python3-pytest
          python3-matplotlib clang libclang-rt-14-dev valgrind libnetcdf-dev dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
