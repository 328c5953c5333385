#!/usr/bin/env bash
# The checks CI runs beside scripts/test.sh: the test suite under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, once under valgrind memcheck, the fuzz
# harnesses for a bounded time, and every benchmark once, briefly (no timing is judged). Each
# check is also a command of its own:
#   scripts/reliability.sh [asan] [tsan] [memcheck] [fuzz] [bench]   (none given: all five)
# LUMERIS_FUZZ_SECONDS sets each harness's time (default 30). Builds go to build/<check>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t packages < <(cat scripts/build-packages.txt scripts/test-packages.txt)
scripts/install-deps.sh "${packages[@]}" valgrind libclang-rt-14-dev

jobs=$(nproc)
checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan tsan memcheck fuzz bench)

preset_build() {
  [ -f "build/$1/build.ninja" ] || cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

memcheck() {
  preset_build memcheck
  local status=0 log
  log=$(mktemp -d)
  # Each test program once, all its cases in one process; the instruction-heavy "large" cases
  # stay out.
  while read -r program; do
    [ -n "$program" ] || continue
    (valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
      --show-leak-kinds=definite,indirect,possible --track-fds=no \
      "$program" --gtest_brief=1 > "$log/$(basename "$program").log" 2>&1 ||
      { echo "memcheck: $(basename "$program") failed"; cat "$log/$(basename "$program").log"; exit 1; }) &
  done < build/memcheck/test-programs.txt
  for pid in $(jobs -p); do
    wait "$pid" || status=1
  done
  rm -rf "$log"
  [ $status -eq 0 ] && echo "memcheck: every test program ran clean"
  return $status
}

fuzz() {
  preset_build fuzz
  local seconds=${LUMERIS_FUZZ_SECONDS:-30} corpus output status
  for harness in FileProtocolFuzzer:file-protocol SpatialFilterFuzzer:spatial-filter \
    PointFileFuzzer:point-file; do
    corpus=$(mktemp -d) # the committed seeds stay as they are; findings go here
    status=0
    output=$(cd "$corpus" && "$root/build/fuzz/tests/fuzz/${harness%%:*}" \
      -max_total_time="$seconds" -print_final_stats=1 "$corpus" \
      "$root/tests/fuzz/corpus/${harness##*:}" 2>&1) || status=$?
    rm -rf "$corpus"
    if [ $status -ne 0 ]; then
      echo "$output" | tail -60
      echo "fuzz: ${harness%%:*} failed" >&2
      return $status
    fi
    echo "${harness%%:*}: $(grep -E '^stat::number_of_executed_units' <<< "$output") in ${seconds} s"
  done
}

for check in "${checks[@]}"; do
  echo "== $check"
  case "$check" in
    asan | tsan)
      preset_build "$check"
      ctest --preset "$check" -j "$jobs"
      ;;
    memcheck) memcheck ;;
    fuzz) fuzz ;;
    bench) bench/run.sh --smoke > /dev/null && echo "bench: every benchmark ran" ;;
    *)
      echo "unknown check $check: asan, tsan, memcheck, fuzz or bench" >&2
      exit 2
      ;;
  esac
done
