#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a C++ file of the repository differs from what clang-format makes of it, when a
# source file (C++, shell, Python, CMake) lacks the SPDX licence line in its first three lines,
# or when it finds no C++ file. In a git checkout the files are git's (tracked and untracked,
# not ignored); elsewhere (an unpacked source archive) every such file outside build/ and hidden
# folders.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=('*.h' '*.cpp')
other=('*.sh' '*.py' '*.cmake' '*.cmake.in' '*CMakeLists.txt')
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- "${cxx[@]}")
  mapfile -d '' scripts < <(git ls-files -z --cached --others --exclude-standard -- \
    "${other[@]}" .ci/run)
else
  find_named() {
    local names=() pattern
    for pattern in "$@"; do names+=(-o -name "$pattern"); done
    find . \( -path ./build -o -name '.*' ! -name . \) -prune -o -type f \( "${names[@]:1}" \) -print0
  }
  mapfile -d '' files < <(find_named "${cxx[@]}")
  mapfile -d '' scripts < <(find_named "${other[@]}"; [ -f .ci/run ] && printf '%s\0' .ci/run)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format.sh: no C++ files found in $(pwd)" >&2
  exit 1
fi
status=0
for file in "${files[@]}" "${scripts[@]}"; do
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0'; then
    echo "check-format.sh: $file: no SPDX-License-Identifier line in its first three lines" >&2
    status=1
  fi
done
clang-format --dry-run --Werror "${files[@]}" || status=1
exit $status
