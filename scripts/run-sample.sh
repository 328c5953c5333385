#!/usr/bin/env bash
# Builds the library and its samples (once; later runs reuse the build) and runs lx-dump on the
# given file, or on this README when none is given.
#   scripts/run-sample.sh [FILE [OFFSET [SIZE]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mapfile -t packages < "$root/scripts/build-packages.txt"
"$root/scripts/install-deps.sh" "${packages[@]}"

build="$root/build/release"
[ -f "$build/build.ninja" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERIS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target lx-dump >/dev/null

[ $# -gt 0 ] || set -- "$root/README.md"
exec "$build/examples/lx-dump" "$@"
