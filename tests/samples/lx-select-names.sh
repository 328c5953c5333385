#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lx-select and lx-select-memory built for Windows, run by RUNNER (Wine), on one LAS file under
# names with accents, CJK and an emoji: each must be read, and give the selection the plain name
# gives.
# Usage: lx-select-names.sh RUNNER LX_SELECT LX_SELECT_MEMORY
set -euo pipefail
runner=$1 program=$2 memory=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$runner" "$program" --no-progress --output plain.las >/dev/null
expected=$("$runner" "$program" plain.las --sphere 0,0,0,1e12 --no-progress | grep '^inside: ')
for name in 'données.las' '点云.las' 'scan_😀.las' 'données_点云_😀.las'; do
  cp plain.las "$name"
  for tool in "$program" "$memory"; do
    if ! output=$("$runner" "$tool" "$name" --sphere 0,0,0,1e12 --no-progress 2>&1); then
      echo "lx-select-names.sh: $(basename "$tool"): $name: $output" >&2
      exit 1
    fi
    if ! grep -qxF "$expected" <<<"$output" || ! grep -qF "file: $name " <<<"$output"; then
      echo "lx-select-names.sh: $(basename "$tool"): $name: not the selection of plain.las:" >&2
      echo "$output" >&2
      exit 1
    fi
  done
done
