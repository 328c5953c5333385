#!/usr/bin/env python3
"""Turns Google Benchmark JSON (with repetitions) into a Markdown table of ratios.

Usage: report.py RESULTS.json   Prints the table, the machine's CPU and the compiler.
Medians of the repetitions are compared; ratios say how the library does against the baseline
measured in the same run (> 1 is better for throughput, < 1 is better for time).
"""
import json
import platform
import sys


def medians(results):
    table = {}
    for run in results["benchmarks"]:
        if run.get("aggregate_name") == "median":
            table[run["run_name"]] = run
    return table


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    results = json.load(open(sys.argv[1]))
    runs = medians(results)
    rows = []

    def throughput(ours, base, target):
        if ours in runs and base in runs:
            a = runs[ours]["bytes_per_second"]
            b = runs[base]["bytes_per_second"]
            rows.append((ours, base, f"{a / 2**30:.2f} GiB/s", f"{b / 2**30:.2f} GiB/s",
                         a / b, target))

    def time(ours, base, target):
        if ours in runs and base in runs:
            a = runs[ours]["real_time"]
            b = runs[base]["real_time"]
            unit = runs[ours]["time_unit"]
            rows.append((ours, base, f"{a:.0f} {unit}", f"{b:.0f} {unit}", a / b, target))

    read_targets = {
        ("sequential", 4096): "≥ 0.93", ("random", 4096): "≥ 0.70",
        ("sequential", 65536): "≥ 0.95", ("random", 65536): "≥ 0.90",
    }
    for pattern in ("sequential", "random"):
        for size in (4096, 65536, 1048576, 16777216):
            ours = f"read/{pattern}/lumeris/{size}"
            throughput(ours, f"read/{pattern}/pread/{size}",
                       read_targets.get((pattern, size), "≥ 0.98"))
            throughput(ours, f"read/{pattern}/ifstream/{size}", "≥ 1")
            throughput(ours, f"read/{pattern}/stdio/{size}", "≥ 1")
    time("open-close/lumeris", "open-close/posix", "≤ 1.3")
    for kind in ("trivial", "box"):
        for n in (1000000, 10000000):
            base = f"batch/{kind}/virtual-loop/{n}"
            time(f"batch/{kind}/checkPoints/{n}", base, "≤ 1.01")
            time(f"batch/{kind}/checkPointList/{n}", base, "≤ 1.01")
            time(f"batch/{kind}/virtual-loop/{n}", f"batch/{kind}/inlined-loop/{n}", "(the limit)")
    for n in (1000000, 10000000):
        time(f"batch/box/override/{n}", f"batch/box/inlined-loop/{n}", "≤ 1.02")

    context = results["context"]
    print(f"CPU: {cpu_model()} ({context.get('num_cpus')} cores); "
          f"compiler: {context.get('lumeris_compiler', 'unknown')}; "
          f"{context.get('executable')}, medians of "
          f"{results['benchmarks'][0].get('repetitions', '?')} repetitions.")
    print()
    print("| ours | baseline | ours (median) | baseline (median) | ratio | target |")
    print("|---|---|---|---|---|---|")
    for ours, base, a, b, ratio, target in rows:
        print(f"| `{ours}` | `{base}` | {a} | {b} | {ratio:.3f} | {target} |")

    heap = runs.get("open-close/lumeris", {})
    if heap:
        print()
        print(f"Heap per open handle: {heap.get('heap_bytes_per_handle', 0):.0f} bytes in "
              f"{heap.get('allocations_per_handle', 0):.0f} allocations (target ≤ 1200 bytes). "
              "Allocations per batch: " +
              ", ".join(sorted({f"{r.get('allocations_per_batch', 0):g}"
                                for name, r in runs.items() if name.startswith("batch/")})) +
              " (target 0).")


if __name__ == "__main__":
    main()
