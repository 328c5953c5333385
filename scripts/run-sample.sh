#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and its sample tools (lx-select, lx-select-memory, lx-index, lx-info and
# lx-sample) in build/sample/examples (later runs rebuild only what changed) and runs lx-select:
# without arguments on a generated sample scan, otherwise with the arguments given. What the
# configure and build steps print is shown only when they fail.
#   scripts/run-sample.sh [FILE] [--box CX,CY,CZ,SX,SY,SZ[,YAW] | --sphere CX,CY,CZ,R]
#       [--where NAME=V1,V2,... | --where NAME=LO..HI]... [--transform M11,...,M44 | --to-crs CRS]
#       [--output OUT.las] [--threads N] [--no-progress]
# (a region is needed with FILE; without FILE the scan's own region is taken unless one is given;
# see scripts/run-sample.sh --help)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build

# Runs a command with its output held back, and prints that output when the command fails.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ $status -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return $status
}

build="$root/build/sample"
quietly cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERIS_BUILD_TESTS=OFF
quietly cmake --build "$build" --target lx-select lx-select-memory lx-index lx-info lx-sample

exec "$build/examples/lx-select" "$@"
