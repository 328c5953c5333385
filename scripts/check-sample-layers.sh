#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a sample folder includes a folder above it. Dependencies run one way: tools/ may
# use every folder; selection/ and scan/ the formats, regions and the folders below them;
# formats/, filters/, transforms/, regions/, protocols/ and preview/ only themselves and common/;
# common/ only itself.
set -euo pipefail
cd "$(dirname "$0")/../examples"
base="common"
status=0
check() { # check FOLDER ALLOWED...: FOLDER may include only the ALLOWED folders and itself
  local folder=$1
  shift
  local allowed
  allowed=$(printf '|%s' "$folder" "$@")
  allowed=${allowed:1}
  while IFS= read -r line; do
    echo "check-sample-layers.sh: examples/$line: $folder/ may include only ${allowed//|/, }" >&2
    status=1
  done < <(grep -HnE '^#include "[a-z-]+/' -r "$folder" |
    grep -vE "^[^:]+:[0-9]+:#include \"($allowed)/" || true)
}
check common
for folder in formats filters transforms regions protocols preview; do
  check "$folder" "$base"
done
check selection "$base" formats regions filters transforms
check scan "$base" formats
exit $status
