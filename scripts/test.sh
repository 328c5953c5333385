#!/usr/bin/env bash
# Runs every test: builds the library, samples, tests and (with g++) the API reference with g++
# and with clang++, warnings as errors, and runs the whole suite with each. Later runs reuse the
# builds under build/.
#   scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build test

jobs=$(nproc)
for compiler in g++ clang++; do
  build="$root/build/test-$compiler"
  docs=OFF
  [ "$compiler" = g++ ] && docs=ON
  echo "== $compiler"
  [ -f "$build/build.ninja" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$compiler" -DLUMERIS_WARNINGS_AS_ERRORS=ON \
      -DLUMERIS_BUILD_DOCS=$docs >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure
done
