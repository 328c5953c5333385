#!/usr/bin/env bash
# Builds the benchmarks (preset "bench") and runs them, repeated, then prints the Markdown table
# of ratios against the platform's primitives, with the CPU and compiler.
#   bench/run.sh            full run (1 GiB file, 5 repetitions, a few minutes)
#   bench/run.sh --update   the same, and writes the table into docs/performance.md
#   bench/run.sh --smoke    every benchmark once, very briefly, on a small file (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh build bench

[ -f build/bench/build.ninja ] || cmake --preset bench >/dev/null
cmake --build --preset bench --target lumeris-bench >/dev/null
program=build/bench/bench/lumeris-bench
compiler="$(c++ --version | head -n 1)"

if [ "${1:-}" = --smoke ]; then
  LUMERIS_BENCH_FILE_MIB=64 "$program" --benchmark_min_time=0.001 --benchmark_format=console
  exit 0
fi

results=$(mktemp)
"$program" --benchmark_repetitions="${LUMERIS_BENCH_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
  --benchmark_context=lumeris_compiler="$compiler" \
  --benchmark_out="$results" --benchmark_out_format=json --benchmark_format=console >&2
table=$(python3 bench/report.py "$results")
rm -f "$results"
echo "$table"

if [ "${1:-}" = --update ]; then
  python3 - "$table" <<'PY'
import re, sys
path = "docs/performance.md"
text = open(path).read()
start, end = "<!-- results -->", "<!-- /results -->"
before, rest = text.split(start, 1)
after = rest.split(end, 1)[1]
open(path, "w").write(before + start + "\n" + sys.argv[1] + "\n" + end + after)
PY
  echo "wrote docs/performance.md" >&2
fi
