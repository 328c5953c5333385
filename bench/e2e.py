#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end comparison: lx-select against the read floor, numpy and Open3D on the same files;
lx-select and lx-info on the same points as text (XYZ) against numpy's loadtxt and pandas'
read_csv.

Usage:
  e2e.py run BUILD OUT.json [--sizes N,N] [--repetitions R]
      Generates the benchmark's point files under BUILD/e2e (once per size and order), runs every
      tool on each of them R times and writes the results as JSON. Fails when the tools do not
      find the same number of points in a file.
  e2e.py memory BUILD OUT.json [--repetitions R]
      The memory rows alone: writes LAS files that hold what has cost memory (waveform packets,
      millions of records, a huge area of records) under BUILD/e2e and runs lx-select on each,
      R times, recording its peak memory; a file lx-select refuses is measured up to the
      refusal, which must come.
  e2e.py numpy FILE.las BOX      One numpy selection (memory-mapped records, vectorised test).
  e2e.py open3d FILE.ply BOX     One Open3D selection (read the PLY, crop with an oriented box).
  e2e.py loadtxt FILE.xyz BOX ROWS
                                 numpy.loadtxt of the first ROWS lines, tested; its time scaled
                                 to the whole file (loadtxt is slow: a tenth of the lines).
  e2e.py read_csv FILE.xyz BOX   One pandas selection (read_csv of the whole file, tested).

BOX is lx-select's --box text: centre x, y, z, size x, y, z, degrees about z. Each tool prints
"inside: N" and "time: S s", timing its own work (file open, read, test) and not the start of
its interpreter; on text, lx-select and lx-info are timed from their start to their end, since
their own time leaves out the open, which finds the lines. Peak memory is the maximum resident set size GNU time reports for the process.
"""
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ORDERS = ("shuffled", "scan")
EVERYTHING = "lx-select, all cores, every point to --output"
EVERYTHING_MOST = "lx-select, most threads, every point to --output"
EVERYTHING_MOVED = "lx-select, every point moved by --transform to --output"
INFO = "lx-info"
LOADTXT = "numpy loadtxt (a tenth of the lines, time x10)"
READ_CSV = "pandas read_csv"
# A shift: every point stays inside the box around everything.
SHIFT = "1,0,0,100,0,1,0,-50,0,0,1,7,0,0,0,1"


def parse_box(text):
    values = [float(v) for v in text.split(",")]
    return values[0:3], values[3:6], values[6]


def box_axes(yaw_degrees):
    """The box's local x and y axes in world space (z stays z)."""
    import math
    yaw = math.radians(yaw_degrees)
    return (math.cos(yaw), math.sin(yaw)), (-math.sin(yaw), math.cos(yaw))


def numpy_select(path, box):
    import numpy as np
    centre, size, yaw = parse_box(box)
    start = time.perf_counter()
    with open(path, "rb") as f:
        head = f.read(227)
    data_offset = int.from_bytes(head[96:100], "little")
    record_length = int.from_bytes(head[105:107], "little")
    count = int.from_bytes(head[107:111], "little")
    scale = np.frombuffer(head[131:155], "<f8")
    offset = np.frombuffer(head[155:179], "<f8")
    records = np.memmap(path, mode="r", offset=data_offset, shape=(count,),
                        dtype=np.dtype({"names": ["X", "Y", "Z"], "formats": ["<i4"] * 3,
                                        "offsets": [0, 4, 8], "itemsize": record_length}))
    x = records["X"] * scale[0] + offset[0] - centre[0]
    y = records["Y"] * scale[1] + offset[1] - centre[1]
    z = records["Z"] * scale[2] + offset[2] - centre[2]
    (ux, uy), (vx, vy) = box_axes(yaw)
    inside = ((np.abs(ux * x + uy * y) <= size[0] / 2) & (np.abs(vx * x + vy * y) <= size[1] / 2) &
              (np.abs(z) <= size[2] / 2))
    found = int(np.count_nonzero(inside))
    print(f"inside: {found}\ntime: {time.perf_counter() - start:.4f} s")


def open3d_select(path, box):
    import numpy as np
    import open3d as o3d
    centre, size, yaw = parse_box(box)
    start = time.perf_counter()
    cloud = o3d.io.read_point_cloud(path)
    (ux, uy), (vx, vy) = box_axes(yaw)
    rotation = np.array([[ux, vx, 0], [uy, vy, 0], [0, 0, 1]])
    region = o3d.geometry.OrientedBoundingBox(np.array(centre), rotation, np.array(size))
    found = len(cloud.crop(region).points)
    print(f"inside: {found}\ntime: {time.perf_counter() - start:.4f} s")


def box_test(xyz, box):
    """How many of the positions `xyz` (an N x 3 array) lie in `box`."""
    import numpy as np
    centre, size, yaw = parse_box(box)
    x, y, z = xyz[:, 0] - centre[0], xyz[:, 1] - centre[1], xyz[:, 2] - centre[2]
    (ux, uy), (vx, vy) = box_axes(yaw)
    inside = ((np.abs(ux * x + uy * y) <= size[0] / 2) & (np.abs(vx * x + vy * y) <= size[1] / 2) &
              (np.abs(z) <= size[2] / 2))
    return int(np.count_nonzero(inside))


def loadtxt_select(path, box, rows):
    """numpy.loadtxt of the first `rows` lines, tested, its time scaled to every line; prints no
    count, which is of part of the file."""
    import numpy as np
    start = time.perf_counter()
    box_test(np.loadtxt(path, max_rows=rows), box)
    seconds = time.perf_counter() - start
    with open(path, "rb") as f:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 24), b""))
    print(f"time: {seconds * lines / rows:.4f} s")


def read_csv_select(path, box):
    import pandas
    start = time.perf_counter()
    xyz = pandas.read_csv(path, sep=" ", header=None, dtype="float64", engine="c").to_numpy()
    found = box_test(xyz, box)
    print(f"inside: {found}\ntime: {time.perf_counter() - start:.4f} s")


def measure(command, refused=False, wall=False):
    """Runs `command` under GNU time: (seconds the tool reports, or from start to end when
    `wall`, points inside, peak MiB, seconds from start to end). With `refused`, the command
    must fail (with one line on standard error) instead of succeeding."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as usage:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", usage.name] + command,
                                capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if (result.returncode != 0) != refused:
            sys.exit(f"e2e: {' '.join(command)} {'succeeded' if refused else 'failed'} "
                     f"({result.returncode}): {result.stderr.strip()}")
        peak_kib = int(usage.read().split()[-1])
    if refused:
        return (0.0, None, peak_kib / 1024, elapsed)
    inside = re.search(r"^inside: ([0-9]+)", result.stdout, re.M)
    return (elapsed if wall else reported_seconds(result.stdout),
            int(inside.group(1)) if inside else None, peak_kib / 1024, elapsed)


def reported_seconds(output):
    """The seconds a tool's `output` reports. lx-select gives them to the millisecond, a fifth
    of a 3 M point run, beside its rate to a tenth of a million points a second: whichever of
    the two says the time more precisely is taken (the rate for fast runs, the points read over
    it)."""
    seconds = float(re.search(r"^time: ([0-9.]+) s", output, re.M).group(1))
    rate = re.search(r"^time: [0-9.]+ s \(([0-9.]+) million points/s\)", output, re.M)
    read = re.search(r"^points read: ([0-9]+)", output, re.M)
    if not (rate and read and float(rate.group(1)) > 0):
        return seconds
    millions = float(rate.group(1))
    # Half the last digit of each: 0.0005 s, and 0.05 million points a second.
    return int(read.group(1)) / (millions * 1e6) if seconds * 0.05 / millions < 0.0005 else seconds


def files(build, count, order):
    """The benchmark's LAS, PLY and XYZ files for `count` points in `order`, and their box."""
    folder = os.path.join(build, "e2e")
    os.makedirs(folder, exist_ok=True)
    prefix = os.path.join(folder, f"{order}-{count}")
    generator = os.path.join(build, "bench", "lumeris-scan-files")
    box_file = prefix + ".box"
    fresh = all(os.path.exists(p) and os.path.getmtime(p) >= os.path.getmtime(generator)
                for p in (prefix + ".las", prefix + ".ply", prefix + ".xyz", box_file))
    if not fresh:
        print(f"e2e: writing {prefix}.las, .ply and .xyz", file=sys.stderr)
        box = subprocess.run([generator, str(count), order, prefix], check=True,
                             capture_output=True, text=True).stdout.strip()
        with open(box_file, "w") as f:
            f.write(box + "\n")
    with open(box_file) as f:
        return prefix + ".las", prefix + ".ply", prefix + ".xyz", f.read().strip()


def laz_files(build, las, box):
    """The LAS file compressed by lx-select --output (chunks of 50000 points), and a copy of it
    with its chunk index beside it; made again when older than the LAS file, and the index again
    when older than lx-index."""
    select = os.path.join(build, "examples", "lx-select")
    index = os.path.join(build, "examples", "lx-index")
    laz = las[:-len(".las")] + ".laz"
    indexed = las[:-len(".las")] + "-indexed.laz"
    if not os.path.exists(indexed) or os.path.getmtime(indexed) < os.path.getmtime(las):
        print(f"e2e: writing {laz} and {indexed}", file=sys.stderr)
        everything = ",".join(box.split(",")[:3] + ["1e7"] * 3)
        subprocess.run([select, las, "--box", everything, "--no-progress", "--output", laz],
                       check=True, capture_output=True)
        shutil.copyfile(laz, indexed)
    lxi = indexed + ".lxi"
    if not os.path.exists(lxi) or os.path.getmtime(lxi) < os.path.getmtime(index):
        subprocess.run([index, indexed], check=True, capture_output=True)
    used = subprocess.run([select, indexed, "--box", box, "--no-progress"], check=True,
                          capture_output=True, text=True)
    if used.stderr:  # a warning: the index is not used
        sys.exit(f"e2e: {indexed}: {used.stderr.strip()}")
    return laz, indexed


def most_threads(select):
    """The most threads lx-select runs, as its --help states it ("1 to N")."""
    text = subprocess.run([select, "--help"], capture_output=True, text=True).stdout
    return re.search(r"1 to (\d+)", text).group(1)


def tools(build, las, ply, xyz, box, count, laz=None, indexed=None):
    """(name, input format, command, timed from start to end) of every tool the comparison runs.
    Every tool but the read floor, lx-info and loadtxt prints the points it found: all of them
    for EVERYTHING, the same count for the rest."""
    select = os.path.join(build, "examples", "lx-select")
    floor = os.path.join(build, "bench", "lumeris-read-floor")
    python = ["/usr/bin/python3", os.path.abspath(__file__)]
    rows = []
    # A box around everything, for the memory bound: every point goes to the output.
    everything = ",".join(box.split(",")[:3] + ["1e7"] * 3)
    for name, path in (("LAS", las), ("PLY", ply)):
        output = os.path.join(os.path.dirname(path), "selected.las")
        rows.append(("read floor", name, [floor, path]))
        rows.append(("read floor, all cores", name, [floor, "--threads", "0", path]))
        rows.append(("lx-select, 1 thread", name,
                     [select, path, "--box", box, "--no-progress", "--threads", "1"]))
        rows.append(("lx-select, all cores", name, [select, path, "--box", box, "--no-progress"]))
        rows.append((EVERYTHING, name,
                     [select, path, "--box", everything, "--no-progress", "--output", output]))
        rows.append((EVERYTHING_MOST, name,
                     [select, path, "--box", everything, "--no-progress", "--output", output,
                      "--threads", most_threads(select)]))
        rows.append((EVERYTHING_MOVED, name,
                     [select, path, "--box", everything, "--no-progress", "--transform", SHIFT,
                      "--output", output]))
    if laz:
        rows.append(("lx-select, 1 thread", "LAZ",
                     [select, laz, "--box", box, "--no-progress", "--threads", "1"]))
        rows.append(("lx-select, all cores", "LAZ", [select, laz, "--box", box, "--no-progress"]))
        rows.append(("lx-select, 1 thread", "LAZ, indexed",
                     [select, indexed, "--box", box, "--no-progress", "--threads", "1"]))
        rows.append(("lx-select, all cores", "LAZ, indexed",
                     [select, indexed, "--box", box, "--no-progress"]))
        rows.append((EVERYTHING, "LAZ",
                     [select, laz, "--box", everything, "--no-progress", "--output",
                      os.path.join(os.path.dirname(laz), "selected.las")]))
    rows.append(("numpy", "LAS", python + ["numpy", las, box]))
    rows.append(("Open3D", "PLY", python + ["open3d", ply, box]))
    # Rows that write every point are timed from start to end: a tool's own time stops before
    # its output is complete.
    rows = [row + (row[0] in (EVERYTHING, EVERYTHING_MOST, EVERYTHING_MOVED),) for row in rows]
    output = os.path.join(os.path.dirname(xyz), "selected.las")
    rows.append(("lx-select, all cores", "XYZ", [select, xyz, "--box", box, "--no-progress"], True))
    rows.append((EVERYTHING, "XYZ",
                 [select, xyz, "--box", everything, "--no-progress", "--output", output], True))
    rows.append((INFO, "XYZ", [os.path.join(build, "examples", "lx-info"), xyz], True))
    rows.append((LOADTXT, "XYZ", python + ["loadtxt", xyz, box, str(max(1, count // 10))], False))
    rows.append((READ_CSV, "XYZ", python + ["read_csv", xyz, box], False))
    return rows


def run(build, out, sizes, repetitions):
    results = {"cores": os.cpu_count(), "repetitions": repetitions, "runs": []}
    for count in sizes:
        for order in ORDERS:
            las, ply, xyz, box = files(build, count, order)
            laz, indexed = laz_files(build, las, box)
            results.setdefault("laz_size_ratio", {})[f"{order}-{count}"] = (
                os.path.getsize(laz) / os.path.getsize(las))
            found = {}
            rows = tools(build, las, ply, xyz, box, count, laz, indexed)
            for batch in batches(rows):
                # The first round puts the file into the page cache and warms the programs. A
                # batch with a read floor, a tenth of a second a round, gets three times the
                # rounds: its ratios are what this machine's copy speed moves most.
                paired = any(tool.startswith("read floor") for tool, _, _, _ in batch)
                rounds = [[measure(command, wall=wall) for _, _, command, wall in batch]
                          for _ in range(1 + repetitions * (PAIRED_ROUNDS if paired else 1))]
                for k, (tool, format_name, _, _) in enumerate(batch):
                    record(results, found, count, order, las, tool, format_name,
                           [samples[k] for samples in rounds[1:]])
            if len(set(found.values())) != 1:
                sys.exit(f"e2e: the tools disagree on {order}-{count}: {found}")
    with open(out, "w") as f:
        json.dump(results, f, indent=1)


# Rows measured in turn, run by run, rather than one after another: the read floors and the
# selections judged against them, so that each ratio compares runs made under the same load
# and page cache.
PAIRED = ("read floor", "read floor, all cores", "lx-select, 1 thread", "lx-select, all cores")
PAIRED_ROUNDS = 3  # times the repetitions, for a batch with a read floor


def batches(rows):
    """`rows` cut into the batches `run` measures in turn: the PAIRED rows of one format
    together, every other row alone."""
    cut = []
    for row in rows:
        if cut and row[0] in PAIRED and cut[-1][-1][0] in PAIRED and cut[-1][-1][1] == row[1]:
            cut[-1].append(row)
        else:
            cut.append([row])
    return cut


def record(results, found, count, order, las, tool, format_name, samples):
    """Adds the row of `tool` on `format_name` measured as `samples` to `results`; notes the
    points it found, checking that the rows writing every point wrote them all."""
    inside = samples[0][1]
    if tool in (EVERYTHING, EVERYTHING_MOST, EVERYTHING_MOVED):
        if inside != count:
            sys.exit(f"e2e: {tool} on {las}: {inside} points of {count}")
    elif inside is not None:
        found[f"{tool} on {format_name}"] = inside
    times = [s[0] for s in samples]
    results["runs"].append({
        "points": count, "order": order, "format": format_name, "tool": tool,
        "seconds": statistics.median(times), "fastest": min(times),
        "slowest": max(times), "peak_mib": max(s[2] for s in samples),
        "inside": inside, "samples": times})
    print(f"e2e: {count} {order} {format_name} {tool}: "
          f"{statistics.median(times):.3f} s", file=sys.stderr)


# The memory rows: (tool name, file stem, point count, whether lx-select refuses the file).
WAVEFORM_POINTS = 1500000
EMPTY_RECORDS = 10000000
HUGE_AREA = 1 << 30
MEMORY_FILES = (
    ("lx-select, 1.5 million points of format 4 without packets, every point to --output",
     "no-waveforms", WAVEFORM_POINTS, False),
    ("lx-select, 1.5 million waveform packets, every point to --output", "waveforms",
     WAVEFORM_POINTS, False),
    ("lx-select, 10 million empty VLRs, every point to --output", "empty-vlrs", 1000, False),
    ("lx-select, 10 million empty EVLRs, every point to --output", "empty-evlrs", 1000, False),
    ("lx-select, 1 GiB area of records, every point to --output", "huge-vlr-area", 1000, False),
    ("lx-select, 4294967295 VLRs claimed in 1 GiB (refused)", "vlr-count-too-large", 1000, True),
)


def las_header(minor, point_format, record_length, count, data_offset, vlr_count, encoding=0,
               waveform_start=0, evlr_start=0, evlr_count=0):
    """A LAS 1.<minor> public header block, millimetre scale, bounds 0 to 1000 on every axis."""
    size = {2: 227, 3: 235, 4: 375}[minor]
    head = bytearray(size)
    head[0:4] = b"LASF"
    head[6:8] = encoding.to_bytes(2, "little")
    head[24], head[25] = 1, minor
    head[94:96] = size.to_bytes(2, "little")
    head[96:100] = data_offset.to_bytes(4, "little")
    head[100:104] = vlr_count.to_bytes(4, "little")
    head[104] = point_format
    head[105:107] = record_length.to_bytes(2, "little")
    head[107:111] = (count if point_format < 6 else 0).to_bytes(4, "little")
    head[131:155] = struct.pack("<3d", 0.001, 0.001, 0.001)
    head[179:227] = struct.pack("<6d", 1000, 0, 1000, 0, 1000, 0)
    if minor >= 3:
        head[227:235] = waveform_start.to_bytes(8, "little")
    if minor >= 4:
        head[235:243] = evlr_start.to_bytes(8, "little")
        head[243:247] = evlr_count.to_bytes(4, "little")
        head[247:255] = count.to_bytes(8, "little")
    return bytes(head)


def las_points(count, record_length, packet=None):
    """`count` records of `record_length` bytes along the diagonal, return 1 of 1; with `packet`
    (the byte position of the waveform fields in a record, and the size of each packet), record
    i points at packet i of the packet record."""
    records = bytearray(count * record_length)
    for i in range(count):
        at = i * record_length
        units = i * 997 % 1000000
        struct.pack_into("<3iH", records, at, units, units, units, 0)
        records[at + 14] = 0x09
        if packet:
            fields, size = packet
            struct.pack_into("<BQI", records, at + fields, 1, 60 + size * i, size)
    return bytes(records)


def evlr_header(user, record_id, length):
    return (b"\0\0" + user.ljust(16, b"\0") + record_id.to_bytes(2, "little") +
            length.to_bytes(8, "little") + bytes(32))


def write_memory_file(path, stem, count):
    """One of MEMORY_FILES. Long runs of zero bytes are empty records (a VLR's 54 zero bytes, an
    EVLR's 60), left as holes in the file where the file system allows."""
    with open(path, "wb") as f:
        if stem == "waveforms":
            length, packet_size = 57, 32
            points_end = 235 + count * length
            f.write(las_header(3, 4, length, count, 235, 0, encoding=2,
                               waveform_start=points_end))
            f.write(las_points(count, length, (28, packet_size)))
            f.write(evlr_header(b"LASF_Spec", 65535, count * packet_size))
            packets = bytearray(count * packet_size)
            for i in range(0, len(packets), 4096):
                packets[i] = 0x5A  # something in every page
            f.write(packets)
        elif stem == "no-waveforms":
            f.write(las_header(3, 4, 57, count, 235, 0))
            f.write(las_points(count, 57))
        elif stem == "empty-evlrs":
            f.write(las_header(4, 1, 28, count, 375, 0, evlr_start=375 + count * 28,
                               evlr_count=EMPTY_RECORDS))
            f.write(las_points(count, 28))
            f.truncate(f.tell() + EMPTY_RECORDS * 60)
        else:
            area = {"empty-vlrs": EMPTY_RECORDS * 54}.get(stem, HUGE_AREA)
            vlrs = {"empty-vlrs": EMPTY_RECORDS, "huge-vlr-area": 1,
                    "vlr-count-too-large": 0xFFFFFFFF}[stem]
            f.write(las_header(2, 0, 20, count, 227 + area, vlrs))
            f.seek(227 + area)
            f.write(las_points(count, 20))


def memory(build, out, repetitions):
    """Peak memory of lx-select on every one of MEMORY_FILES."""
    select = os.path.join(build, "examples", "lx-select")
    folder = os.path.join(build, "e2e")
    os.makedirs(folder, exist_ok=True)
    results = {"cores": os.cpu_count(), "repetitions": repetitions, "runs": []}
    everything = "500,500,500,1e7,1e7,1e7"
    for tool, stem, count, refused in MEMORY_FILES:
        path = os.path.join(folder, f"memory-{stem}.las")
        if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(__file__):
            print(f"e2e: writing {path}", file=sys.stderr)
            write_memory_file(path, stem, count)
        command = [select, path, "--box", everything, "--no-progress", "--output",
                   os.path.join(folder, "selected.las")]
        samples = [measure(command, refused) for _ in range(repetitions)]
        inside = samples[0][1]
        if not refused and inside != count:
            sys.exit(f"e2e: {tool}: {inside} points of {count}")
        times = [s[0] for s in samples]
        results["runs"].append({
            "points": count, "order": "memory", "format": "LAS", "tool": tool,
            "seconds": statistics.median(times), "fastest": min(times), "slowest": max(times),
            "peak_mib": max(s[2] for s in samples), "inside": inside})
        print(f"e2e: {tool}: {max(s[2] for s in samples):.0f} MiB", file=sys.stderr)
    with open(out, "w") as f:
        json.dump(results, f, indent=1)


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ("numpy", "open3d", "read_csv"):
        select = {"numpy": numpy_select, "open3d": open3d_select, "read_csv": read_csv_select}
        select[sys.argv[1]](sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) == 5 and sys.argv[1] == "loadtxt":
        loadtxt_select(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "run":
        sizes, repetitions = [3000000, 20000000], 5
        options = sys.argv[4:]
        while options:
            option, value = options[0], options[1]
            if option == "--sizes":
                sizes = [int(v) for v in value.split(",")]
            elif option == "--repetitions":
                repetitions = int(value)
            else:
                sys.exit(f"e2e: unknown option {option}")
            options = options[2:]
        run(sys.argv[2], sys.argv[3], sizes, repetitions)
        return
    if len(sys.argv) in (4, 6) and sys.argv[1] == "memory":
        repetitions = 3
        if len(sys.argv) == 6:
            if sys.argv[4] != "--repetitions":
                sys.exit(f"e2e: unknown option {sys.argv[4]}")
            repetitions = int(sys.argv[5])
        memory(sys.argv[2], sys.argv[3], repetitions)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
