#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the library, its samples and its tests for 64-bit Windows with MinGW-w64 and runs
# the whole GoogleTest suite as Windows programs under Wine.
#   scripts/windows.sh
# Boost.Filesystem and GoogleTest are built for MinGW once (from Debian's sources) and kept in
# LUMERIS_CACHE (default ~/.cache/lumeris); the build goes to build/windows.
# CMAKE_BUILD_PARALLEL_LEVEL sets the parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh build windows

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
prefix="${LUMERIS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumeris}/mingw-w64-x86_64"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# A deb-src entry beside the machine's own Debian entry, for apt-get source.
add_debian_sources() {
  local uri suite
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    suite=$(awk '/^Suites:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
  else
    read -r uri suite < <(awk '$1 == "deb" && $0 !~ /security/ { print $2, $3; exit }' /etc/apt/sources.list)
  fi
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$suite" /usr/share/keyrings/debian-archive-keyring.gpg |
    "${as_root[@]}" tee /etc/apt/sources.list.d/lumeris-deb-src.sources >/dev/null
  "${as_root[@]}" apt-get update -qq
}

build_boost() {
  local work
  work=$(mktemp -d)
  if ! (cd "$work" && apt-get source --download-only boost1.81 >/dev/null 2>&1); then
    add_debian_sources
    (cd "$work" && apt-get source --download-only boost1.81 >/dev/null 2>&1)
  fi
  tar -xf "$work"/boost1.81_*.orig.tar.xz -C "$work"
  cmake -S "$work/boost" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBOOST_INCLUDE_LIBRARIES=filesystem -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work/build" -j "$jobs" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
}

build_googletest() {
  local work
  work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work" -j "$jobs" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
}

[ -f "$prefix/lib/cmake/boost_filesystem-1.81.0/boost_filesystem-config.cmake" ] || build_boost
[ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] || build_googletest

# The workflow preset "windows" configures afresh (a changed flag takes effect), builds and runs
# the suite; it finds Boost and GoogleTest through LUMERIS_MINGW_PREFIX.
export LUMERIS_MINGW_PREFIX="$prefix" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs"

# Wine, headless and private to this build, started and warmed before the tests and stopped
# after: otherwise ctest waits on Wine's own processes. The preset sets the same WINEPREFIX, and
# LC_ALL=C.UTF-8 for non-ASCII file names.
export WINEPREFIX="$root/build/windows-wine" WINEDEBUG=-all LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
cmake --workflow --preset windows --fresh </dev/null
