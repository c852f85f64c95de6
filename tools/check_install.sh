#!/usr/bin/env bash
# Installs a build into a temporary prefix as a packager would, checks what
# was installed, moves the prefix elsewhere (the install must not depend on
# where it was made) and builds and runs the out-of-tree consumers against
# it: a C program through pkg-config, a C++ program through find_package and,
# when the module was built, the Python module.
#   bash tools/check_install.sh [build-folder]     (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/staged" --strip >/dev/null
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[[ -n "$version" ]] || fail "no project version in $build/CMakeCache.txt"
major="${version%%.*}"
p="$work/staged"
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
libdir="${libdir:-lib}"

for f in "$libdir/libvellmix_core.so.$version" "$libdir/libvellmix_core.so.$major" \
         "$libdir/libvellmix_core.so" "$libdir/libvellmix_host.so.$major" include/vellmix_core.h \
         include/vellmix_host/kernel_set.h bin/vellmix "$libdir/pkgconfig/vellmix_core.pc" \
         "$libdir/cmake/vellmix_core/vellmix_coreConfig.cmake" \
         "$libdir/cmake/vellmix_core/vellmix_coreConfigVersion.cmake"; do
  [[ -e "$p/$f" ]] || fail "not installed: $f"
done
[[ -L "$p/$libdir/libvellmix_core.so" ]] || fail "libvellmix_core.so is not a symbolic link"
readelf -d "$p/$libdir/libvellmix_core.so.$version" | grep -q "soname: \[libvellmix_core.so.$major\]" ||
  fail "soname is not libvellmix_core.so.$major"

# Nothing installed may name the source or build tree; run paths stay relative.
if hits="$(grep -rlF -e "$root" -e "$build" "$p")"; then
  fail "absolute build paths in: $hits"
fi
while IFS= read -r -d '' f; do
  if readelf -d "$f" 2>/dev/null | grep -E '(RPATH|RUNPATH)' | grep -vq '\$ORIGIN'; then
    fail "absolute run path in ${f#"$p"/}"
  fi
done < <(find "$p" -type f -print0)

# A moved prefix must still work.
mv "$p" "$work/moved"
p="$work/moved"
export PKG_CONFIG_PATH="$p/$libdir/pkgconfig"
[[ "$(pkg-config --modversion vellmix_core)" == "$version" ]] || fail "pkg-config version"
echo "pkg-config --cflags --libs vellmix_core: $(pkg-config --cflags --libs vellmix_core)"
[[ "$("$p/bin/vellmix" --version)" == "vellmix $version" ]] || fail "vellmix --version"

mkdir -p "$work/c"
make -s -C "$root/tests/consumer/c" OUT="$work/c"
LD_LIBRARY_PATH="$p/$libdir" "$work/c/consumer_c"

cmake -S "$root/tests/consumer/cpp" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$p" >/dev/null
cmake --build "$work/cpp" >/dev/null
"$work/cpp/consumer_cpp"
# The version file accepts the same major only.
mkdir -p "$work/next"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(next NONE)\nfind_package(vellmix_core %s CONFIG REQUIRED)\n' \
  "$((major + 1)).0" >"$work/next/CMakeLists.txt"
cmake -S "$work/next" -B "$work/next/build" -DCMAKE_PREFIX_PATH="$p" >/dev/null 2>&1 &&
  fail "find_package accepted major version $((major + 1))"

site="$(sed -n 's/^VELL_PYTHON_INSTALL_DIR:STRING=//p' "$build/CMakeCache.txt")"
python="$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")"
if [[ -n "$site" && -n "$python" ]] && compgen -G "$p/$site/vellmix*.so" >/dev/null; then
  (cd "$work" && PYTHONPATH="$p/$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c "
import vellmix, sys
assert vellmix.__version__ == '$version', vellmix.__version__
assert vellmix.__file__.startswith('$p/'), vellmix.__file__
print('python consumer: vellmix', vellmix.__version__, 'from', vellmix.__file__[len('$p/'):])
")
  # The whole Python suite against the installed module and library.
  if "$python" -c "import pytest" 2>/dev/null; then
    (cd "$work" && PYTHONPATH="$p/$site" PYTHONDONTWRITEBYTECODE=1 \
       VELL_CORE_LIBRARY="$p/$libdir/libvellmix_core.so.$major" \
       "$python" -m pytest -q -p no:cacheprovider "$root/tests/python" | tail -n 1)
  fi
fi
# The Debian package holds the same files.
if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  cpack_log="$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" 2>&1)" ||
    { echo "$cpack_log" >&2; fail "cpack -G DEB failed"; }
  deb="$(compgen -G "$work/deb/*.deb")" || fail "cpack made no .deb"
  listing="$(dpkg-deb -c "$deb")"
  for f in "libvellmix_core.so.$version" include/vellmix_core.h bin/vellmix pkgconfig/vellmix_core.pc; do
    grep -qF "$f" <<<"$listing" || fail "$f missing from $(basename "$deb")"
  done
fi
echo "check_install: ok ($version)"
