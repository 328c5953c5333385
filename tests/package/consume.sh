#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the kit from BUILD into a fresh prefix, moves the prefix elsewhere (it must be
# relocatable), and builds and runs the client in tests/package/client out of tree with MODE:
#   package      find_package(LumerisInterface 1.0 CONFIG REQUIRED)
#   pkg-config   the README's pkg-config recipe, run as written
#   subdirectory add_subdirectory of the source tree, which must build nothing but the library
#   build-tree   find_package from BUILD itself, as a superproject does
#   deb          the Debian packages CPack makes from BUILD, unpacked into a scratch root
#   windows      BUILD is a Windows build: find_package from the moved prefix, cross-built with
#                TOOLCHAIN against Boost in BOOST_PREFIX, the client and the README's quick start
#                run by RUNNER (Wine) with the DLL copied beside them
# Usage: consume.sh MODE SOURCE BUILD COMPILER
#        consume.sh windows SOURCE BUILD TOOLCHAIN BOOST_PREFIX RUNNER
set -euo pipefail
mode=$1 source=$2 build=$3 compiler=${4:-}
client="$source/tests/package/client"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command with its output held back, and prints that output when the command fails.
quietly() {
  local status=0
  "$@" >"$work/log" 2>&1 || status=$?
  [ $status -eq 0 ] || cat "$work/log" >&2
  return $status
}

install_moved_prefix() {
  quietly cmake --install "$build" --prefix "$work/staging"
  mv "$work/staging" "$work/prefix"
  # No absolute path of the build machine in what was installed (the library's own debug
  # information aside; its dynamic section must not name one either).
  if grep -rIl -e "$source" -e "$build" -e "$work/staging" "$work/prefix"; then
    echo "consume.sh: installed files above hold an absolute path" >&2
    exit 1
  fi
  [ "$mode" = windows ] && return
  if readelf -d "$work/prefix"/lib*/libLumerisInterface.so | grep -E 'RPATH|RUNPATH'; then
    echo "consume.sh: the installed library carries a search path" >&2
    exit 1
  fi
}

case "$mode" in
  package)
    install_moved_prefix
    quietly cmake -S "$client" -B "$work/client" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DLUMERIS_CONSUME=package
    quietly cmake --build "$work/client"
    "$work/client/client"
    # Boost.Filesystem through FindBoost alone, as where it has no CMake package of its own.
    quietly cmake -S "$client" -B "$work/client-boost" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DLUMERIS_CONSUME=package \
      -DCMAKE_DISABLE_FIND_PACKAGE_boost_filesystem=ON -DBoost_NO_BOOST_CMAKE=ON
    quietly cmake --build "$work/client-boost"
    "$work/client-boost/client"
    ;;
  pkg-config)
    install_moved_prefix
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name lumeris-interface.pc)")
    [ "$(pkg-config --modversion lumeris-interface)" = 1.0.0 ]
    # The README's recipe as written, built and run on the client and on the quick start, each
    # as main.cpp in a folder of its own: its prefix stands for the moved one, c++ for COMPILER.
    recipe=$(awk '/^From pkg-config:/ { found = 1 }
      found && /^```sh/ { inside = 1; next }
      inside && /^```/ { exit }
      inside' "$source/README.md")
    if [ -z "$recipe" ]; then
      echo "consume.sh: README.md shows no pkg-config recipe" >&2
      exit 1
    fi
    recipe=${recipe//\/opt\/lumeris/$work/prefix}
    c++() { "$compiler" "$@"; }
    for program in "$client/main.cpp" "$source/examples/quick-start/main.cpp"; do
      folder=$(mktemp -d "$work/recipe.XXXXXX")
      cp "$program" "$folder/main.cpp"
      (cd "$folder" && eval "$recipe")
    done
    ;;
  build-tree)
    quietly cmake -S "$client" -B "$work/client" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
      -DLumerisInterface_DIR="$build" -DLUMERIS_CONSUME=package
    quietly cmake --build "$work/client"
    "$work/client/client"
    ;;
  subdirectory)
    quietly cmake -S "$client" -B "$work/client" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
      -DLUMERIS_CONSUME=subdirectory -DLUMERIS_SOURCE_DIR="$source"
    targets=$(cmake --build "$work/client" --target help)
    if grep -E 'Test|lx-|quick-start|bench' <<< "$targets"; then
      echo "consume.sh: an embedded build offers more than the library" >&2
      exit 1
    fi
    quietly cmake --build "$work/client"
    "$work/client/client"
    ;;
  deb)
    quietly cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages"
    mkdir "$work/root"
    for deb in "$work"/packages/*.deb; do
      dpkg-deb -x "$deb" "$work/root"
    done
    runtime=$(ls "$work"/packages/liblumerisinterface1_*.deb)
    development=$(ls "$work"/packages/liblumerisinterface-dev_*.deb)
    # The runtime package holds the shared library alone; the link-time name is development's.
    # (Listings are read whole before grep, which would otherwise stop dpkg-deb mid-write.)
    listing=$(dpkg-deb -c "$runtime")
    if grep -E '\.h$|\.cmake$|\.pc$|\.so$' <<< "$listing"; then
      echo "consume.sh: the runtime package holds development files" >&2
      exit 1
    fi
    listing=$(dpkg-deb -c "$development")
    grep -q 'include/Lumeris/SDK/Platform/LxTestFileProtocol\.h$' <<< "$listing"
    grep -q libboost-filesystem <<< "$(dpkg-deb -f "$runtime" Depends)"
    grep -q "liblumerisinterface1 (= " <<< "$(dpkg-deb -f "$development" Depends)"
    if grep -rIl -e "$source" -e "$build" "$work/root"; then
      echo "consume.sh: packaged files above hold an absolute path" >&2
      exit 1
    fi
    quietly cmake -S "$client" -B "$work/client" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
      -DCMAKE_PREFIX_PATH="$work/root/usr" -DLUMERIS_CONSUME=package
    quietly cmake --build "$work/client"
    "$work/client/client"
    ;;
  windows)
    toolchain=$4 boost=$5 runner=$6
    install_moved_prefix
    # What a Windows user does: the kit's prefix and Boost's in CMAKE_PREFIX_PATH.
    quietly cmake -S "$client" -B "$work/client" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=$work/prefix;$boost" \
      -DLUMERIS_CONSUME=package -DLUMERIS_QUICK_START="$source/examples/quick-start/main.cpp"
    quietly cmake --build "$work/client"
    if [ ! -f "$work/client/LumerisInterface.dll" ]; then
      echo "consume.sh: the DLL was not copied beside the client" >&2
      exit 1
    fi
    "$runner" "$work/client/client.exe"
    "$runner" "$work/client/quick-start.exe"
    ;;
  *)
    echo "usage: consume.sh package|pkg-config|subdirectory|build-tree|deb SOURCE BUILD COMPILER" >&2
    echo "       consume.sh windows SOURCE BUILD TOOLCHAIN BOOST_PREFIX RUNNER" >&2
    exit 2
    ;;
esac
