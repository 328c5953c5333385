#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks (preset "bench") and runs them, repeated, then prints Markdown tables:
# the library against the platform's primitives, and lx-select end to end against the read floor,
# numpy and Open3D on generated 3- and 20-million-point files (bench/e2e.py), with the CPU and
# compiler and every target marked met or missed.
#   bench/run.sh            the primitives: 1 GiB file, 5 repetitions, a few minutes
#   bench/run.sh --e2e      the end-to-end comparison: files written once under build/bench/e2e
#                           (about 2 GB), 5 runs of each tool, a few minutes
#   bench/run.sh --update   both, written into docs/performance.md, and the plot of the
#                           end-to-end times into docs/e2e-times.svg
#   bench/run.sh --smoke    every benchmark once, very briefly, and the end-to-end comparison
#                           once on small files, counts checked and no timing judged, and the
#                           comparison of --against of this build with itself (CI)
#   bench/run.sh --remote   lx-select on a URL of a 20-million-point file behind a shaped link
#                           against curl and a local selection, and GDAL's /vsicurl/
#                           (bench/remote.py), about 10 minutes
#   bench/run.sh --against REV [bench/compare.py options]
#                           these samples against REV's: REV exported (git archive, so that the
#                           repository's worktrees stay as they are) into build/against/REV and
#                           built there with REV's bench preset, then every end-to-end row both
#                           builds run, the builds alternated run by run, 9 runs each (or
#                           LUMERIS_BENCH_REPETITIONS), the rows that write every point once into
#                           build/bench/against and once into a tmpfs folder (/dev/shm), and a
#                           table of the medians with a Mann-Whitney test (bench/compare.py);
#                           --data DIR reads the e2e files from DIR. About 20 minutes
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh build bench
python=/usr/bin/python3 # Debian's, which has Debian's numpy, Open3D and matplotlib

mode=${1:-}
case "$mode" in
  "" | --e2e | --update | --smoke | --remote) ;;
  --against) [ $# -ge 2 ] || mode=usage ;;
  *) mode=usage ;;
esac
if [ "$mode" = usage ]; then
  echo "usage: bench/run.sh [--e2e | --update | --smoke | --remote | --against REV [OPTIONS]]" >&2
  exit 2
fi

[ -f build/bench/build.ninja ] || cmake --preset bench >/dev/null
cmake --build --preset bench --target lumeris-bench lumeris-scan-files lumeris-read-floor \
  lx-select lx-index lx-info lx-sample >/dev/null
program=build/bench/bench/lumeris-bench
compiler="$(c++ --version | head -n 1)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ "$mode" = --smoke ]; then
  LUMERIS_BENCH_FILE_MIB=64 "$program" --benchmark_min_time=0.001 --benchmark_format=console
  "$python" bench/e2e.py run build/bench "$scratch/e2e.json" --sizes 200000 --repetitions 1
  "$python" bench/report.py e2e "$scratch/e2e.json" "$scratch/e2e.svg" 2>&1
  "$python" bench/compare.py run build/bench build/bench "$scratch/compare.json" --sizes 200000 \
    --runs 1 --outputs "$scratch/compare"
  "$python" bench/compare.py table "$scratch/compare.json"
  "$python" bench/remote.py build/bench "$scratch/remote.json" --points 300000 --settings 2:1000
  exit 0
fi

if [ "$mode" = --remote ]; then
  "$python" bench/remote.py build/bench build/bench/remote/results.json
  exit 0
fi

if [ "$mode" = --against ]; then
  rev=$(git rev-parse --short=7 --verify "$2^{commit}")
  before=build/against/$rev
  if [ ! -f "$before/source/CMakePresets.json" ]; then
    rm -rf "$before"
    mkdir -p "$before/unpacking"
    git archive "$rev" | tar -x -C "$before/unpacking"
    mv "$before/unpacking" "$before/source"
  fi
  (
    cd "$before/source"
    [ -f build/bench/build.ninja ] || cmake --preset bench >/dev/null
    known=$(ninja -C build/bench -t targets all)
    targets=()
    for target in lx-select lx-info lumeris-read-floor; do
      if grep -q "^$target:" <<<"$known"; then targets+=("$target"); fi
    done
    cmake --build --preset bench -j 4 --target "${targets[@]}" >/dev/null
  )
  outputs=$(mktemp -d /dev/shm/lumeris-against.XXXXXX)
  trap 'rm -rf "$scratch" "$outputs"' EXIT
  results=build/bench/against/results.json # kept: compare.py table can print it again
  mkdir -p build/bench/against
  rm -f "$results"
  after=$(git rev-parse --short=7 HEAD)$(git diff --quiet HEAD || echo +) # + for changes
  status=0 # the table of outputs that differ is printed too, then the run fails
  "$python" bench/compare.py run "$before/source/build/bench" build/bench "$results" \
    --labels "$rev,$after" --outputs "build/bench/against,$outputs" \
    --runs "${LUMERIS_BENCH_REPETITIONS:-9}" "${@:3}" || status=$?
  [ -f "$results" ] || exit "$status"
  echo "Compiler: $compiler."
  "$python" bench/compare.py table "$results"
  exit "$status"
fi

if [ "$mode" != --e2e ]; then
  "$program" --benchmark_repetitions="${LUMERIS_BENCH_REPETITIONS:-5}" \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_context=lumeris_compiler="$compiler" \
    --benchmark_out="$scratch/micro.json" --benchmark_out_format=json \
    --benchmark_format=console >&2
  "$python" bench/report.py micro "$scratch/micro.json" > "$scratch/micro.md"
  cat "$scratch/micro.md"
fi

if [ "$mode" = --e2e ] || [ "$mode" = --update ]; then
  results=build/bench/e2e/results.json # kept: report.py e2e can print it again
  "$python" bench/e2e.py run build/bench "$results" --repetitions "${LUMERIS_BENCH_REPETITIONS:-5}"
  svg=()
  [ "$mode" = --update ] && svg=(docs/e2e-times.svg)
  { echo "Compiler: $compiler."; "$python" bench/report.py e2e "$results" "${svg[@]}"; } \
    > "$scratch/e2e.md"
  cat "$scratch/e2e.md"
fi

if [ "$mode" = --update ]; then
  "$python" bench/report.py update docs/performance.md results "$scratch/micro.md"
  "$python" bench/report.py update docs/performance.md e2e "$scratch/e2e.md"
fi
