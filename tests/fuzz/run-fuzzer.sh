#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the libFuzzer harness HARNESS for LUMERIS_FUZZ_SECONDS (default 30) from the committed
# seeds in CORPUS. New inputs go to a scratch folder, so the seeds stay as they are; a finding
# fails the run, printed with the harness's report, and its input is kept in the current folder
# (for ctest, the harness's build folder) to be replayed: HARNESS FILE. An input that takes over
# 10 s (a call that blocks) is a finding too.
#   run-fuzzer.sh HARNESS CORPUS
set -euo pipefail
harness=$(realpath "$1") seeds=$(realpath "$2")
seconds=${LUMERIS_FUZZ_SECONDS:-30}
findings="$(pwd -P)/"
work=$(mktemp -d "${TMPDIR:-/tmp}/lumeris-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
output=$(cd "$work" && "$harness" -max_total_time="$seconds" -print_final_stats=1 \
  -timeout=10 -artifact_prefix="$findings" "$work" "$seeds" 2>&1) || status=$?
if [ $status -ne 0 ]; then
  echo "$output" | tail -60
  echo "run-fuzzer.sh: $(basename "$harness") failed" >&2
  exit $status
fi
echo "$(basename "$harness"): $(grep -E '^stat::number_of_executed_units' <<< "$output") in $seconds s"
