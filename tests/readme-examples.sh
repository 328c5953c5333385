#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the sample commands of README.md exactly as printed, in order: every line of its sh
# blocks that starts with scripts/run-sample.sh or build/sample/examples/ (continuation lines
# joined). They run in a scratch folder laid out like a checkout whose build/sample/examples is
# the build under test, where scripts/run-sample.sh runs that build's lx-select instead of
# building one. Each must exit 0; an lx-select run (but --help) must select at least one
# point; a file named by --output or --preview must exist afterwards; --json must print JSON.
#   tests/readme-examples.sh README.md EXAMPLES_DIR
set -euo pipefail
readme=$1
examples=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/build/sample"
ln -s "$examples" "$scratch/build/sample/examples"
printf '#!/bin/sh\nexec "%s/lx-select" "$@"\n' "$examples" >"$scratch/scripts/run-sample.sh"
chmod +x "$scratch/scripts/run-sample.sh"

mapfile -t commands < <(awk '
  /^```sh$/ { inside = 1; next }
  /^```/ { inside = 0; next }
  inside {
    line = line $0
    if (sub(/\\$/, "", line)) next
    if (line ~ /^(scripts\/run-sample\.sh|build\/sample\/examples\/)/) print line
    line = ""
  }' "$readme")
[ ${#commands[@]} -gt 0 ] || { echo "readme-examples.sh: no sample command in $readme" >&2; exit 1; }

failures=0
fail() {
  echo "readme-examples.sh: $command: $1" >&2
  failures=$((failures + 1))
}
cd "$scratch"
for command in "${commands[@]}"; do
  echo "\$ $command"
  if ! out=$(bash -c "$command" 2>"$scratch/err"); then
    fail "exit status $?: $(head -c 2000 "$scratch/err")"
    continue
  fi
  printf '%s\n' "$out" | head -n 12
  words=($command)
  for ((i = 0; i + 1 < ${#words[@]}; ++i)); do
    case ${words[i]} in
      --output | --preview) [ -s "${words[i + 1]}" ] || fail "wrote no ${words[i + 1]}" ;;
    esac
  done
  case $command in
    *--help*) ;;
    scripts/run-sample.sh* | */lx-select\ *)
      inside=$(printf '%s\n' "$out" | sed -n 's/^inside: \([0-9]*\)$/\1/p')
      [ "${inside:-0}" -gt 0 ] || fail "selected no point" ;;
  esac
  case $command in
    *--json*) printf '%s' "$out" | python3 -c 'import json, sys; json.load(sys.stdin)' ||
      fail "printed no JSON" ;;
  esac
done
echo "${#commands[@]} README commands, $failures failed"
[ $failures -eq 0 ]
