#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a sample folder includes a folder above it. Dependencies run one way: tools/ may
# use every folder; formats/, filters/, transforms/, regions/, protocols/ and preview/ only
# themselves and common/; common/ only itself.
set -euo pipefail
cd "$(dirname "$0")/../examples"
status=0
for folder in common formats filters transforms regions protocols preview; do
  allowed="common|$folder"
  while IFS= read -r line; do
    echo "check-sample-layers.sh: examples/$line: $folder/ may include only ${allowed//|/ and }" >&2
    status=1
  done < <(grep -HnE '^#include "[a-z-]+/' -r "$folder" | grep -vE "^[^:]+:[0-9]+:#include \"($allowed)/" || true)
done
exit $status
