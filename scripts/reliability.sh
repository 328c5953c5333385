#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The checks CI runs beside scripts/test.sh, each a workflow of CMakePresets.json, configured
# afresh in build/<check>: the test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (asan) and under ThreadSanitizer (tsan), each test program once under valgrind memcheck
# (memcheck), the fuzz harnesses for a bounded time (fuzz), and every benchmark once, briefly,
# with no timing judged (bench).
#   scripts/reliability.sh [asan] [tsan] [memcheck] [fuzz] [bench]   (none given: all five)
# LUMERIS_FUZZ_SECONDS sets each harness's time (default 30); CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL the parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan tsan memcheck fuzz bench)
for check in "${checks[@]}"; do
  case "$check" in
    asan | tsan | memcheck | fuzz | bench) ;;
    *)
      echo "reliability.sh: unknown check $check: asan, tsan, memcheck, fuzz or bench" >&2
      exit 2
      ;;
  esac
done
scripts/install-deps.sh build test reliability bench

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for check in "${checks[@]}"; do
  echo "== $check"
  cmake --workflow --preset "$check" --fresh
done
