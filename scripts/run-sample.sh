#!/usr/bin/env bash
# Builds the library and its samples (once; later runs reuse the build) and runs lx-select:
# without arguments on a generated sample scan, otherwise with the arguments given.
#   scripts/run-sample.sh [FILE --box CX,CY,CZ,SX,SY,SZ[,YAW] | --sphere CX,CY,CZ,R] [--output OUT.las]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build

build="$root/build/release"
[ -f "$build/build.ninja" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target lx-select lx-select-memory >/dev/null

exec "$build/examples/lx-select" "$@"
