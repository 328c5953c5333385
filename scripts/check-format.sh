#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes of it, or when it
# finds none. In a git checkout the files are git's (tracked and untracked, not ignored);
# elsewhere (an unpacked source archive) every .h and .cpp outside build/ and hidden folders.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp')
else
  mapfile -d '' files < <(find . \( -path ./build -o -name '.*' ! -name . \) -prune -o \
    -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format.sh: no C++ files found in $(pwd)" >&2
  exit 1
fi
clang-format --dry-run --Werror "${files[@]}"
