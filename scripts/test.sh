#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every test: the workflows "gcc" (the library, samples, tests and API reference built with
# g++, the ABI record, the source archive and Debian packages) and "clang" (the same with
# clang++), warnings as errors, every check required. Each configures afresh in
# build/<workflow> and rebuilds only what changed.
#   scripts/test.sh
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh build test

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for workflow in gcc clang; do
  echo "== $workflow"
  cmake --workflow --preset "$workflow" --fresh
done
