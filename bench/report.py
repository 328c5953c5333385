#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns benchmark results into the Markdown tables of docs/performance.md.

Usage:
  report.py micro RESULTS.json          Google Benchmark JSON (with repetitions): ratios against
                                        the platform's primitives.
  report.py e2e RESULTS.json [SVG]      bench/e2e.py JSON: the end-to-end comparison; with SVG,
                                        also the plot of time against points.
  report.py memory RESULTS.json         bench/e2e.py memory JSON: peak memory of lx-select on the
                                        files that hold what has cost memory.
  report.py update DOC NAME TABLE       Replaces the text between <!-- NAME --> and <!-- /NAME -->
                                        in DOC with the file TABLE.

The tables print on standard output, each row marked met or missed against its target; the
misses are listed again, briefly, on standard error. Medians of the repetitions are compared;
a selection against the read floor measured in turn with it, by the median of the ratios of
their runs, round by round.
"""
import json
import platform
import re
import statistics
import sys

MET, MISSED = "met", "**missed**"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def meets(value, target):
    """Whether `value` meets a target written "≥ 0.93", "≤ 1.3" or "< 1"; None if no target."""
    match = re.fullmatch(r"([≥≤<>]) ([0-9.]+)", target)
    if not match:
        return None
    bound = float(match.group(2))
    return {"≥": value >= bound, "≤": value <= bound, "<": value < bound,
            ">": value > bound}[match.group(1)]


def mark(value, target, misses, what):
    verdict = meets(value, target)
    if verdict is None:
        return ""
    if not verdict:
        misses.append(f"{what}: {value:.3g} (target {target})")
    return MET if verdict else MISSED


def print_misses(misses):
    if misses:
        print(f"missed {len(misses)} target{'s' if len(misses) > 1 else ''}:", file=sys.stderr)
        for miss in misses:
            print(f"  {miss}", file=sys.stderr)
    else:
        print("every target met", file=sys.stderr)


def micro(path):
    results = json.load(open(path))
    runs = {run["run_name"]: run for run in results["benchmarks"]
            if run.get("aggregate_name") == "median"}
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
        ("sequential", 4096): "≥ 0.95", ("random", 4096): "≥ 0.90",
        ("sequential", 65536): "≥ 0.95", ("random", 65536): "≥ 0.95",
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
    print("| ours | baseline | ours (median) | baseline (median) | ratio | target | |")
    print("|---|---|---|---|---|---|---|")
    misses = []
    for ours, base, a, b, ratio, target in rows:
        verdict = mark(ratio, target, misses, f"{ours} / {base}")
        print(f"| `{ours}` | `{base}` | {a} | {b} | {ratio:.3f} | {target} | {verdict} |")

    heap = runs.get("open-close/lumeris", {})
    if heap:
        per_handle = heap.get("heap_bytes_per_handle", 0)
        per_batch = sorted({r.get("allocations_per_batch", 0) for name, r in runs.items()
                            if name.startswith("batch/")})
        print()
        print(f"Heap per open handle: {per_handle:.0f} bytes in "
              f"{heap.get('allocations_per_handle', 0):.0f} allocations (target ≤ 1200 bytes: "
              f"{mark(per_handle, '≤ 1200', misses, 'heap per handle')}). Allocations per batch: "
              + ", ".join(f"{a:g}" for a in per_batch) +
              f" (target 0: {mark(max(per_batch, default=0), '≤ 0', misses, 'allocations')}).")
    print_misses(misses)


# The end-to-end comparison. Tool names as bench/e2e.py records them.
FLOOR, ONE, ALL = "read floor", "lx-select, 1 thread", "lx-select, all cores"
FLOOR_ALL = "read floor, all cores"  # a thread per core, each with its own handle
EVERYTHING = "lx-select, all cores, every point to --output"
EVERYTHING_MOST = "lx-select, most threads, every point to --output"
EVERYTHING_MOVED = "lx-select, every point moved by --transform to --output"
RIVALS = {"LAS": "numpy", "PLY": "Open3D"}
INFO = "lx-info"
LOADTXT = "numpy loadtxt (a tenth of the lines, time x10)"
READ_CSV = "pandas read_csv"
# On text: lx-select and lx-info against numpy's loadtxt and pandas' read_csv, (rival, factor).
TEXT_RIVALS = ((LOADTXT, 10), (READ_CSV, 3))
PEAK_MB = 64


LAZ_TARGET_POINTS = 20000000  # the LAZ targets are set on files of this size


def laz_targets(time, points, order):
    """LAZ on all cores against one thread, and, in scan order (where a region's points share
    chunks), an indexed file against the same file without its index."""
    def get(fmt, tool):
        return time.get((points, order, fmt, tool))

    def row(what, slow, fast, factor):
        return (points, order, what, f"{slow:.3f} s / {fast:.3f} s" if slow and fast
                else "not measured", slow / fast if slow and fast else None, f"≥ {factor}")

    rows = [row(f"LAZ: {ALL} at least 8x {ONE}", get("LAZ", ONE), get("LAZ", ALL), 8)]
    if order == "scan":
        for tool in (ONE, ALL):
            rows.append(row(f"LAZ, indexed: {tool} at least 10x without the index",
                            get("LAZ", tool), get("LAZ, indexed", tool), 10))
    return rows


def paired_ratio(mine, floor):
    """The ratio of the run `mine` to the run `floor`: the median of the ratios round by round
    where the two were measured in turn (the same number of samples), else of the medians."""
    a, b = mine.get("samples", []), floor.get("samples", [])
    if a and len(a) == len(b) and all(b):
        return statistics.median(x / y for x, y in zip(a, b))
    return mine["seconds"] / floor["seconds"]


def e2e_targets(runs, cores):
    """(points, order, target text, measured text, value, target) for every target."""
    run_of = {(r["points"], r["order"], r["format"], r["tool"]): r for r in runs}
    time = {key: r["seconds"] for key, r in run_of.items()}
    rows = []
    for points, order in sorted({(r["points"], r["order"]) for r in runs},
                                key=lambda k: (k[0], k[1] != "shuffled")):
        for fmt in ("LAS", "PLY"):
            def get(tool):
                return time.get((points, order, fmt, tool))

            def against(tool, floor_tool):
                return paired_ratio(run_of[(points, order, fmt, tool)],
                                    run_of[(points, order, fmt, floor_tool)])

            floor, one, every, rival = get(FLOOR), get(ONE), get(ALL), get(RIVALS[fmt])
            floor_all = get(FLOOR_ALL)
            if floor and one:
                rows.append((points, order, f"{fmt}: {ONE} within 1.6x of the read floor",
                             f"{one:.3f} s / {floor:.3f} s", against(ONE, FLOOR), "≤ 1.6"))
            rows.append((points, order, f"{fmt}: {ALL} within 1.3x of the {FLOOR_ALL}",
                         f"{every:.3f} s / {floor_all:.3f} s" if every and floor_all
                         else "not measured",
                         against(ALL, FLOOR_ALL) if every and floor_all else None, "≤ 1.3"))
            rows.append((points, order, f"{fmt}: {ALL} faster than the read floor",
                         f"{every:.3f} s / {floor:.3f} s" if every and floor else "not measured",
                         against(ALL, FLOOR) if every and floor else None, "< 1"))
            factor = 10 if fmt == "LAS" else 20
            rows.append((points, order, f"{fmt}: {ALL} at least {factor}x {RIVALS[fmt]}",
                         f"{rival:.3f} s / {every:.3f} s" if every and rival else "not measured",
                         rival / every if every and rival else None, f"≥ {factor}"))
        if points >= LAZ_TARGET_POINTS:
            rows += laz_targets(time, points, order)
        for ours in (ALL, INFO):
            mine = time.get((points, order, "XYZ", ours))
            for rival_name, factor in TEXT_RIVALS:
                rival = time.get((points, order, "XYZ", rival_name))
                rows.append((points, order, f"XYZ: {ours} at least {factor}x {rival_name}",
                             f"{rival:.3f} s / {mine:.3f} s" if mine and rival else "not measured",
                             rival / mine if mine and rival else None, f"≥ {factor}"))
    for r in runs:
        if r["tool"] in (ONE, ALL, EVERYTHING, EVERYTHING_MOST, EVERYTHING_MOVED, INFO):
            mb = r["peak_mib"] * 2**20 / 1e6
            rows.append((r["points"], r["order"], f"{r['format']}: {r['tool']} peak memory",
                         f"{mb:.1f} MB", mb, f"≤ {PEAK_MB}"))
    return rows


def points_text(points):
    return f"{points / 1e6:g} M"


def e2e(path, svg=None):
    results = json.load(open(path))
    runs = results["runs"]
    print(f"CPU: {cpu_model()} ({results['cores']} cores); medians of "
          f"{results['repetitions']} runs of each tool, the files in the page cache. Times are "
          "each tool's own (open, read, test), without process or interpreter start, but for the "
          "rows that write every point (and the text rows), timed from start to end. The read floors "
          "and the selections judged against them are measured in turn, run by run, three times as "
          "often, and judged by the median of their ratios run by run.")
    print()
    for name, ratio in sorted(results.get("laz_size_ratio", {}).items()):
        print(f"LAZ written by lx-select --output from {name}.las: {ratio:.3f} of its size.")
    print()
    print("| points | order | input | tool | time (median) | fastest – slowest | peak memory "
          "| inside |")
    print("|---|---|---|---|---|---|---|---|")
    tools = [FLOOR, FLOOR_ALL, ONE, ALL, EVERYTHING, EVERYTHING_MOST, EVERYTHING_MOVED, "numpy",
             "Open3D", INFO, LOADTXT, READ_CSV]
    for r in sorted(runs, key=lambda r: (r["points"], r["order"] != "shuffled", r["format"],
                                         tools.index(r["tool"]) if r["tool"] in tools else 9)):
        inside = "" if r["inside"] is None else f"{r['inside']}"
        print(f"| {points_text(r['points'])} | {r['order']} | {r['format']} | {r['tool']} | "
              f"{r['seconds']:.3f} s | {r['fastest']:.3f} – {r['slowest']:.3f} s | "
              f"{r['peak_mib'] * 2**20 / 1e6:.0f} MB | {inside} |")
    print()
    print("| points | order | target | measured | ratio | |")
    print("|---|---|---|---|---|---|")
    misses = []
    for points, order, what, measured, value, target in e2e_targets(runs, results["cores"]):
        label = f"{points_text(points)} {order} {what}"
        if value is None:
            misses.append(f"{label}: not measured")
            print(f"| {points_text(points)} | {order} | {what} ({target}) | {measured} | | "
                  f"{MISSED} |")
            continue
        verdict = mark(value, target, misses, label)
        shown = "" if what.endswith("memory") else f"{value:.2f}"
        print(f"| {points_text(points)} | {order} | {what} ({target}) | {measured} | {shown} | "
              f"{verdict} |")
    print_misses(misses)
    if svg:
        plot(runs, svg)


def memory(path):
    results = json.load(open(path))
    print(f"CPU: {cpu_model()} ({results['cores']} cores); the largest peak of "
          f"{results['repetitions']} run{'s' if results['repetitions'] > 1 else ''} of each.")
    print()
    print("| run | points | peak memory | target | |")
    print("|---|---|---|---|---|")
    misses = []
    for r in results["runs"]:
        mb = r["peak_mib"] * 2**20 / 1e6
        verdict = mark(mb, f"≤ {PEAK_MB}", misses, f"{r['tool']} peak memory")
        print(f"| {r['tool']} | {r['points']} | {mb:.1f} MB | ≤ {PEAK_MB} MB | {verdict} |")
    print_misses(misses)


# How the plot draws each tool: (name in the legend, colour, panel row: 0 reads and selects,
# 1 writes every point). The read floors are drawn in both rows, as the reference.
PLOT_TOOLS = {
    FLOOR: ("read floor, 1 thread", "black", (0, 1)),
    FLOOR_ALL: ("read floor, all cores", "tab:gray", (0, 1)),
    ONE: (ONE, "tab:blue", (0,)),
    ALL: (ALL, "tab:red", (0,)),
    "numpy": ("numpy", "tab:orange", (0,)),
    "Open3D": ("Open3D", "tab:green", (0,)),
    INFO: (INFO, "tab:cyan", (0,)),
    LOADTXT: ("numpy loadtxt (scaled from a tenth)", "tab:brown", (0,)),
    READ_CSV: (READ_CSV, "gold", (0,)),
    EVERYTHING: (EVERYTHING, "tab:purple", (1,)),
    EVERYTHING_MOST: (EVERYTHING_MOST, "tab:pink", (1,)),
    EVERYTHING_MOVED: ("lx-select, all cores, every point moved by --transform to --output",
                       "tab:olive", (1,)),
}
PLOT_FORMATS = {"LAS": ("-", "o"), "PLY": ("--", "s"), "XYZ": (":", "^"), "LAZ": ("-.", "v"),
                "LAZ, indexed": ((0, (1, 1)), "D")}  # line style and marker
PLOT_ROWS = ("the selection", "every point written")


def plot(runs, path):
    """Writes the SVG of time against points: a column per record order, a row for the
    selections and one for the runs that write every point, a line per tool and input format."""
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    matplotlib.rcParams["svg.hashsalt"] = "lumeris"  # the same file for the same numbers
    unknown = sorted({r["tool"] for r in runs} - PLOT_TOOLS.keys())
    if unknown:
        sys.exit(f"report.py: no line in the plot for {', '.join(unknown)}")
    figure, axes = plt.subplots(2, 2, figsize=(13, 8.5), sharex=True, sharey="row")
    sizes = sorted({r["points"] for r in runs})
    for column, order in enumerate(("shuffled", "scan")):
        for tool, (name, colour, rows) in PLOT_TOOLS.items():
            for fmt, (line, marker) in PLOT_FORMATS.items():
                series = sorted((r["points"], r["seconds"]) for r in runs
                                if r["tool"] == tool and r["format"] == fmt and r["order"] == order)
                for row in rows if series else ():
                    axes[row][column].plot([p for p, _ in series], [s for _, s in series],
                                           color=colour, linestyle=line, marker=marker,
                                           label=f"{name}, {fmt}")
        for row, what in enumerate(PLOT_ROWS):
            axis = axes[row][column]
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.set_title(f"{what}, records in {order} order")
            axis.grid(True, which="both", alpha=0.3)
            axis.set_xticks(sizes, [points_text(p) for p in sizes])
            axis.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
            if row == len(PLOT_ROWS) - 1:
                axis.set_xlabel("points")
    for row in range(len(PLOT_ROWS)):
        axes[row][0].set_ylabel("seconds (median)")
    figure.tight_layout(rect=(0, 0, 0.66, 1))
    for row in range(len(PLOT_ROWS)):
        handles, labels = axes[row][0].get_legend_handles_labels()
        box = axes[row][1].get_position()
        figure.legend(handles, labels, fontsize="small", loc="center left",
                      bbox_to_anchor=(0.67, (box.y0 + box.y1) / 2))
    figure.savefig(path, format="svg", metadata={"Date": None}, bbox_inches="tight")
    print(f"wrote {path}", file=sys.stderr)


def update(doc, name, table_path):
    text = open(doc).read()
    start, end = f"<!-- {name} -->", f"<!-- /{name} -->"
    if start not in text or end not in text:
        sys.exit(f"report.py: {doc}: no {start} ... {end} section")
    before, rest = text.split(start, 1)
    after = rest.split(end, 1)[1]
    table = open(table_path).read().strip()
    open(doc, "w").write(before + start + "\n" + table + "\n" + end + after)
    print(f"wrote {doc}", file=sys.stderr)


def main():
    arguments = sys.argv[1:]
    if len(arguments) == 2 and arguments[0] == "micro":
        micro(arguments[1])
    elif len(arguments) in (2, 3) and arguments[0] == "e2e":
        e2e(*arguments[1:])
    elif len(arguments) == 2 and arguments[0] == "memory":
        memory(arguments[1])
    elif len(arguments) == 4 and arguments[0] == "update":
        update(*arguments[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
