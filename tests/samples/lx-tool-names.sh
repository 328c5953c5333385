#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# lx-select, lx-select-memory, lx-index and lx-info run by RUNNER ("env" for the native build,
# Wine for the Windows one) on a LAS and a PLY file under names with accents, CJK and an emoji:
# each tool must read the file, and name it as given; the selections must be those of the plain
# name, lx-index must write FILE.lxi beside it and lx-info find that index, and lx-select must
# write its output under such a name.
# Usage: lx-tool-names.sh RUNNER LX_SELECT LX_SELECT_MEMORY LX_INDEX LX_INFO
set -euo pipefail
runner=$1 select=$2 memory=$3 index=$4 info=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
all=(--sphere 0,0,0,1e12 --no-progress)

fail() {
  echo "lx-tool-names.sh: $*" >&2
  exit 1
}

# Runs a tool; its output, or a failure naming the tool, the file and what it printed.
run() {
  local tool=$1 name=$2 output
  shift 2
  output=$("$runner" "$tool" "$@" 2>&1) || fail "$(basename "$tool"): $name: $output"
  printf '%s\n' "$output"
}

# Fails unless `output` of `tool` for `name` holds the line starting `line`.
holds() {
  local tool=$1 name=$2 output=$3 line=$4
  grep -qF -- "$line" <<<"$output" || fail "$(basename "$tool"): $name: no '$line' in:
$output"
}

"$runner" "$select" --no-progress --output plain.las >/dev/null
# One vertex at (1, 2, 3): binary little-endian floats.
printf 'ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n\x00\x00\x80\x3f\x00\x00\x00\x40\x00\x00\x40\x40' >plain.ply

for plain in plain.las plain.ply; do
  extension=${plain##*.}
  expected=$(run "$select" "$plain" "$plain" "${all[@]}" | grep '^inside: ')
  for stem in 'café' 'données' '点群' 'scan_😀' 'données_点云_😀'; do
    name="$stem.$extension"
    cp "$plain" "$name"
    for tool in "$select" "$memory"; do
      output=$(run "$tool" "$name" "$name" "${all[@]}")
      holds "$tool" "$name" "$output" "$expected"
      holds "$tool" "$name" "$output" "file: $name ("
    done
    output=$(run "$index" "$name" "$name")
    holds "$index" "$name" "$output" "index: $name.lxi ("
    [ -f "$name.lxi" ] || fail "$(basename "$index"): $name: no $name.lxi written"
    output=$(run "$info" "$name" "$name")
    holds "$info" "$name" "$output" "file: $name"
    holds "$info" "$name" "$output" "boxes from the index"
    output=$(run "$select" "$name" "$name" "${all[@]}" --output "sortie_$stem.las")
    holds "$select" "$name" "$output" "written: sortie_$stem.las"
    [ -f "sortie_$stem.las" ] || fail "$(basename "$select"): $name: no sortie_$stem.las written"
  done
done
