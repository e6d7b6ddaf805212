#!/usr/bin/env python3
"""Times whole runs of travolen against its peers and prints a Markdown table.

Each comparison runs A and B in turn, A B A B ..., after one warm-up of each,
and takes the ratio A/B pair by pair, so that a drift in the machine's speed
hits both sides alike. Peak memory is the largest resident set of a run.

usage: compare.py TRAVOLEN WORKDIR [RUNS]
WORKDIR holds lines1, lines16, lines64 and one16 from make_scene.py.
"""
import os
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024


def run_once(command, cwd):
    """Wall seconds and peak resident KiB of one run of `command`. GNU time
    reports the memory: a child of this script would count the script's own."""
    report = os.path.join(cwd, "rss.txt")
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                                 cwd=cwd, stdout=null, stderr=null)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def compare(a, b, cwd, runs):
    run_once(a, cwd)
    run_once(b, cwd)
    a_runs, b_runs = [], []
    for _ in range(runs):
        a_runs.append(run_once(a, cwd))
        b_runs.append(run_once(b, cwd))
    ratios = [x[0] / y[0] for x, y in zip(a_runs, b_runs)]
    return a_runs, b_runs, ratios


def spread(values, digits=2):
    return "{:.{d}f} / {:.{d}f} / {:.{d}f}".format(
        min(values), statistics.median(values), max(values), d=digits)


def main():
    tool, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    path = lambda name: os.path.join(work, name)
    size = lambda name: os.path.getsize(path(name)) / MIB
    travolen = lambda name: [tool, path(name), path(name + ".out"), "-2400"]

    rows = []

    def row(what, a, b, name, goal, runs=runs):
        a_runs, b_runs, ratios = compare(a, b, work, runs)
        a_wall = statistics.median(x[0] for x in a_runs)
        rows.append((what, f"{a_wall:.3f}", f"{size(name) / a_wall:.0f}",
                     spread(ratios), goal, f"{max(x[1] for x in a_runs) / 1024:.1f}"))

    dd = ["dd", f"if={path('lines64')}", f"of={path('dd.out')}", "bs=1M", "conv=fsync"]
    row("64 MiB of lines, separate output / dd conv=fsync",
        travolen("lines64"), dd, "lines64", "at most 2.5 (stretch 1.5)")
    awk = ["awk", "-v", "frames=2400", "-f", os.path.join(os.path.dirname(__file__), "retime.awk"),
           path("lines64")]
    awk_to_file = ["sh", "-c", 'exec "$0" "$@" > "$OUT"'] + awk
    os.environ["OUT"] = path("awk.out")
    row("64 MiB of lines, travolen / awk peer",
        travolen("lines64"), awk_to_file, "lines64", "at most 0.05 (20 times faster)", runs=3)
    row("16 MiB as one line / 16 MiB of lines",
        travolen("one16"), travolen("lines16"), "one16", "at most 1.5")

    print("| comparison (A / B) | A median s | A MiB/s | A/B min / median / max | goal | A peak RSS MiB |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    print("| input | peak RSS MiB (max of", runs, "runs) | goal |")
    print("|---|---|---|")
    for name, goal in (("lines1", "at most 4"), ("lines64", "at most 4, same as 1 MiB"),
                       ("one16", "no more than the line's 16 MiB")):
        peak = max(run_once(travolen(name), work)[1] for _ in range(runs))
        print(f"| {name} ({size(name):.0f} MiB) | {peak / 1024:.1f} | {goal} |")


if __name__ == "__main__":
    main()
