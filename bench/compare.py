#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Before and after: every end-to-end row of bench/e2e.py that two builds both run, on the same
files with the same commands, the two builds alternated run by run.

Usage:
  compare.py run BEFORE AFTER OUT.json [--labels B,A] [--data DIR] [--sizes N,N] [--runs R]
                 [--outputs DIR,DIR]
      BEFORE and AFTER are build trees of the bench preset. Runs each row once on each build
      (unmeasured: the file into the page cache, and the test of whether BEFORE runs it), then R
      times on each (9 by default), BEFORE first in even rounds and AFTER first in odd ones, and
      writes the samples as JSON. A row is skipped, and listed as such, when it names an option
      BEFORE's tool does not list in its help, or when BEFORE's tool fails on it. The rows
      that write every point run once for each DIR of --outputs (default AFTER/against), both
      builds writing their output and their temporary files (TMPDIR) into the same DIR, and
      fail unless both outputs hold the same bytes; their time from start to end is kept too.
      With --data the files are read from DIR (never written there); without it they are
      e2e.py's, made under AFTER/e2e when missing. Fails when the builds count different points.
  compare.py table OUT.json
      The Markdown tables: per row both medians, AFTER / BEFORE, and the two-sided p of an exact
      Mann-Whitney U test on the two samples; a difference with p < 0.01 is beyond noise. Then
      the same of the rows that write every point, timed from start to end (their writer's
      finish, after the time the tool reports).
"""
import contextlib
import datetime
import filecmp
import json
import math
import os
import platform
import statistics
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ of e2e.py in the source tree
import e2e  # noqa: E402

BEYOND_NOISE = 0.01


def data_files(build, data, count, order):
    """The LAS, PLY, XYZ, LAZ and indexed LAZ files and the box for `count` points in `order`:
    from `data` as they are, or e2e.py's under `build` (made there when missing)."""
    if data is None:
        las, ply, xyz, box = e2e.files(build, count, order)
        laz, indexed = e2e.laz_files(build, las, box)
        return las, ply, xyz, laz, indexed, box
    prefix = os.path.join(data, f"{order}-{count}")
    paths = [prefix + suffix for suffix in (".las", ".ply", ".xyz", ".laz", "-indexed.laz",
                                            ".box")]
    for path in paths:
        if not os.path.exists(path):
            sys.exit(f"compare: {path}: missing (bench/run.sh --e2e writes it)")
    with open(paths[-1]) as f:
        return tuple(paths[:-1]) + (f.read().strip(),)


def help_text(program):
    """What `program --help` prints on either stream (a usage line when it has no --help)."""
    result = subprocess.run([program, "--help"], capture_output=True, text=True)
    return result.stdout + result.stderr


def missing_option(command, label):
    """Why `label`'s `command` cannot run as given: the first option its help does not list."""
    text = help_text(command[0])
    for word in command[1:]:
        if word.startswith("--") and word not in text:
            return f"{label}'s {os.path.basename(command[0])} has no {word}"
    return None


def failure(command, label):
    """None when `command` succeeds; else why, in `label`'s tool's last line of errors (its
    input named FILE)."""
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode == 0:
        return None
    lines = result.stderr.strip().splitlines() or [f"exit status {result.returncode}"]
    return f"{label}'s {lines[-1].replace(command[1], 'FILE')}"


def with_output(command, path):
    """`command` writing to `path` in place of its --output."""
    changed = list(command)
    changed[changed.index("--output") + 1] = path
    return changed


def file_system(folder):
    """The type of the file system holding `folder` (the longest mount point over it)."""
    best, kind = "", "unknown"
    folder = os.path.realpath(folder)
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1]
            inside = folder == point or folder.startswith(point.rstrip("/") + "/")
            if inside and len(point) > len(best):
                best, kind = point, fields[2]
    return kind


def mann_whitney_p(a, b):
    """Two-sided p of the Mann-Whitney U test of `a` against `b`, exact for their sizes; a tie
    counts a half, and a U between two whole numbers takes the larger tail."""
    m, n = len(a), len(b)
    u = sum((x > y) + 0.5 * (x == y) for x in a for y in b)
    # ways[i][j][k]: orderings of i values of a and j of b (no ties) whose U is k.
    ways = [[[0] * (m * n + 1) for _ in range(n + 1)] for _ in range(m + 1)]
    for i in range(m + 1):
        for j in range(n + 1):
            if i == 0 or j == 0:
                ways[i][j][0] = 1
                continue
            for k in range(i * j + 1):
                # The largest value is a's (it beats all j of b) or b's.
                ways[i][j][k] = (ways[i - 1][j][k - j] if k >= j else 0) + ways[i][j - 1][k]
    tail = math.ceil(min(u, m * n - u))
    return min(1.0, 2 * sum(ways[m][n][:tail + 1]) / sum(ways[m][n]))


@contextlib.contextmanager
def temporary_files_in(folder):
    """The programs run inside keep their temporary files in `folder` (TMPDIR), unless None."""
    saved = os.environ.get("TMPDIR")
    if folder:
        os.environ["TMPDIR"] = folder
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = saved


def measure_pair(commands, wall, runs):
    """Both builds' samples of one row: a run of each in turn, the first build first in even
    rounds and second in odd ones."""
    samples = ([], [])
    for round_index in range(runs):
        order = (0, 1) if round_index % 2 == 0 else (1, 0)
        for side in order:
            samples[side].append(e2e.measure(commands[side], wall=wall))
    return samples


def compare_row(row, commands, outputs, context, runs):
    """Runs one row on both builds, `outputs` the two files it writes (or None), their
    temporary files beside them; the row's result, or the reason BEFORE cannot run it."""
    labels, count = context["labels"], context["points"]
    with temporary_files_in(os.path.dirname(outputs[0]) if outputs else None):
        reason = missing_option(commands[0], labels[0]) or failure(commands[0], labels[0])
        if reason:
            return None, reason
        e2e.measure(commands[1], wall=row["wall"])  # the file into the page cache, warm
        load = os.getloadavg()[0]
        samples = measure_pair(commands, row["wall"], runs)
    inside = [s[0][1] for s in samples]
    if inside[0] != inside[1]:
        sys.exit(f"compare: {row['tool']} on {row['format']}: {labels[0]} found {inside[0]} "
                 f"points, {labels[1]} {inside[1]}")
    if outputs and inside[1] != count:
        sys.exit(f"compare: {row['tool']} on {row['format']}: {inside[1]} points of {count}")
    result = dict(row, load=[load, os.getloadavg()[0]],
                  before=[s[0] for s in samples[0]], after=[s[0] for s in samples[1]])
    if outputs:
        result["before_wall"] = [s[3] for s in samples[0]]
        result["after_wall"] = [s[3] for s in samples[1]]
        result["same_output"] = filecmp.cmp(outputs[0], outputs[1], shallow=False)
        for path in outputs:
            os.remove(path)
    return result, None


def variants(row, commands, output_folders):
    """(row, both commands, both outputs) of each way to run `row`: as it is, or when it writes,
    once into each of `output_folders` ([folder, file system type] pairs)."""
    if "--output" not in commands[0]:
        yield row, commands, None
        return
    for folder, kind in output_folders:
        outputs = [os.path.join(folder, f"selected-{side}.las") for side in ("before", "after")]
        yield (dict(row, output_to=kind),
               tuple(with_output(c, path) for c, path in zip(commands, outputs)), outputs)


def run(before, after, out, labels, data, sizes, runs, output_folders):
    results = {"labels": labels, "builds": [before, after], "runs": runs,
               "started": datetime.datetime.now(datetime.timezone.utc).isoformat(" ", "minutes"),
               "cpu": f"{platform.processor() or platform.machine()} ({os.cpu_count()} cores)",
               "outputs": [[folder, file_system(folder)] for folder in output_folders],
               "rows": [], "skipped": []}
    for folder in output_folders:
        os.makedirs(folder, exist_ok=True)
    for count in sizes:
        for order in e2e.ORDERS:
            las, ply, xyz, laz, indexed, box = data_files(after, data, count, order)
            context = {"labels": labels, "points": count}
            both = [e2e.tools(build, las, ply, xyz, box, count, laz, indexed)
                    for build in (before, after)]
            for (tool, format_name, first, wall), (_, _, second, _) in zip(*both):
                if not first[0].startswith(os.path.join(before, "")):
                    continue  # no program of either build (numpy, Open3D, pandas)
                row = {"points": count, "order": order, "tool": tool, "format": format_name,
                       "wall": wall, "output_to": None}
                for row, commands, outputs in variants(row, (first, second), results["outputs"]):
                    result, reason = compare_row(row, commands, outputs, context, runs)
                    if reason:
                        results["skipped"].append(dict(row, reason=reason))
                        print(f"compare: skipped {count} {order} {format_name} {tool}: {reason}",
                              file=sys.stderr)
                        break
                    results["rows"].append(result)
                    print(f"compare: {count} {order} {format_name} {tool} "
                          f"{row['output_to'] or ''}: "
                          f"{statistics.median(result['before']):.3f} s, "
                          f"{statistics.median(result['after']):.3f} s", file=sys.stderr)
    results["finished"] = datetime.datetime.now(datetime.timezone.utc).isoformat(" ", "minutes")
    with open(out, "w") as f:
        json.dump(results, f, indent=1)
    if not all(r.get("same_output", True) for r in results["rows"]):
        sys.exit("compare: the builds wrote different bytes (the rows marked differ)")


def row_name(row):
    name = row["tool"]
    if row["output_to"]:
        name += f" ({row['output_to']})"
    return name


def verdict(p, ratio):
    if p >= BEYOND_NOISE:
        return "no"
    return "**slower**" if ratio > 1 else "faster"


def print_table(title, rows, labels, keys):
    """One Markdown table of `rows`, their samples under `keys` (BEFORE's, AFTER's)."""
    print(f"\n| {title} | format | {labels[0]} | {labels[1]} | ratio | p | beyond noise "
          f"| outputs |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        first, second = (statistics.median(row[key]) for key in keys)
        p = mann_whitney_p(row[keys[1]], row[keys[0]])
        same = {True: "same", False: "**differ**", None: ""}[row.get("same_output")]
        print(f"| {row_name(row)} | {row['format']} | {first:.3f} s | {second:.3f} s "
              f"| {second / first:.3f} | {p:.4f} | {verdict(p, second / first)} | {same} |")


def table(path):
    with open(path) as f:
        results = json.load(f)
    labels = results["labels"]
    loads = [value for row in results["rows"] for value in row["load"]]
    print(f"{labels[0]} against {labels[1]}, {results['started']} to {results['finished']} UTC, "
          f"{results['cpu']}; {results['runs']} runs of each build per row, alternated (each "
          f"round's first build swapped every round); load average (1 minute) "
          f"{min(loads):.1f} to {max(loads):.1f}. Outputs and temporary files to "
          + " and ".join(f"{folder} ({kind})" for folder, kind in results["outputs"]) +
          f". Beyond noise: two-sided exact Mann-Whitney U p < {BEYOND_NOISE}.")
    sets = sorted({(row["points"], row["order"]) for row in results["rows"]},
                  key=lambda s: (s[0], e2e.ORDERS.index(s[1])))
    for points, order in sets:
        rows = [row for row in results["rows"] if (row["points"], row["order"]) == (points, order)]
        print_table(f"{points / 1e6:g} M {order}", rows, labels, ("before", "after"))
    for points, order in sets:
        rows = [row for row in results["rows"]
                if (row["points"], row["order"]) == (points, order) and "before_wall" in row]
        if rows:
            print_table(f"{points / 1e6:g} M {order}, start to end", rows, labels,
                        ("before_wall", "after_wall"))
    skipped = {(row["tool"], row["format"], row["reason"]) for row in results["skipped"]}
    if skipped:
        print(f"\nSkipped (rows {labels[0]} cannot run):")
        for tool, format_name, reason in sorted(skipped):
            print(f"- {tool} on {format_name}: {reason}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
        return
    if len(sys.argv) < 5 or sys.argv[1] != "run":
        sys.exit(__doc__)
    before, after, out = (os.path.normpath(p) for p in sys.argv[2:5])
    settings = {"--labels": f"{before},{after}", "--data": None, "--sizes": "3000000,20000000",
                "--runs": "9", "--outputs": os.path.join(after, "against")}
    options = sys.argv[5:]
    while options:
        if options[0] not in settings or len(options) < 2:
            sys.exit(f"compare: unknown option {options[0]}")
        settings[options[0]] = options[1]
        options = options[2:]
    run(before, after, out, settings["--labels"].split(","), settings["--data"],
        [int(v) for v in settings["--sizes"].split(",")], int(settings["--runs"]),
        settings["--outputs"].split(","))


if __name__ == "__main__":
    main()
