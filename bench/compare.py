#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times whole runs of travolen against its peers and prints one Markdown
table: every comparison as a ratio, min / median / max, its goal, and
whether the median meets it.

Each comparison runs A and B in turn, A B A B ..., after one warm-up of each,
and takes the ratio A/B pair by pair, so that a drift in the machine's speed
hits both sides alike. Peak memory is the largest resident set of a run.

usage: compare.py BUILD WORKDIR [RUNS]
BUILD holds travolen (and core_bench and model_convert, when built with
-DTRAVOLEN_BENCH=ON); WORKDIR holds the files of make_scene.py (see run.sh).
"""
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def run_once(command, cwd, memory=False):
    """Wall seconds (and, with `memory`, peak resident KiB through GNU time:
    a child of this script would count the script's own) of one run."""
    report = os.path.join(cwd, "rss.txt")
    prefix = ["/usr/bin/time", "-f", "%M", "-o", report] if memory else []
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        status = subprocess.call(prefix + command, cwd=cwd, stdout=null, stderr=null)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    if not memory:
        return wall, 0
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def compare(a, b, cwd, runs, memory=False):
    run_once(a, cwd, memory)
    run_once(b, cwd, memory)
    pairs = [(run_once(a, cwd, memory), run_once(b, cwd, memory)) for _ in range(runs)]
    return [x[0] / y[0] for x, y in pairs], max(x[1] for x, _ in pairs)


def spread(values, digits=2):
    return "{:.{d}f} / {:.{d}f} / {:.{d}f}".format(
        min(values), statistics.median(values), max(values), d=digits)


def loop(command_template, names, count):
    """A shell loop that runs the command once for each of `names`, `count`
    times over, so that one timed run holds many short ones."""
    body = "; ".join(command_template.format(f=name) for name in names)
    return ["sh", "-c", f"for i in $(seq {count}); do {body}; done"]


def main():
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    tool = os.path.join(build, "travolen")
    path = lambda name: os.path.join(work, name)
    travolen = lambda name: [tool, path(name), path(name + ".out"), "-2400"]
    dd = lambda name: ["dd", f"if={path(name)}", f"of={path(name + '.dd')}", "bs=1M", "conv=fsync"]
    rows = []

    def row(what, ratios, goal, meets, rss=None):
        verdict = "meets" if meets(statistics.median(ratios)) else "misses"
        rows.append((what, spread(ratios), goal, verdict, rss))

    ratios, rss = compare(travolen("lines64"), dd("lines64"), work, runs, memory=True)
    row("64 MiB, separate output: travolen / dd conv=fsync", ratios,
        "at most 1.0 (stretch 0.8)", lambda m: m <= 1.0, rss)

    awk = ["sh", "-c", 'exec mawk -v frames=2400 -f "$0" "$1" > "$2"',
           os.path.join(HERE, "retime.awk"), path("lines64"), path("awk.out")]
    ratios, _ = compare(awk, travolen("lines64"), work, max(3, runs // 2))
    row("64 MiB: awk peer / travolen", ratios, "at least 30 (stretch 40)", lambda m: m >= 30)

    for size in ("1k", "10k"):
        name = "small" + size
        a = loop(tool + " {f} {f}.out -2400", [path(name)], 50)
        b = loop("dd if={f} of={f}.dd bs=1M conv=fsync 2>/dev/null", [path(name)], 50)
        ratios, _ = compare(a, b, work, runs)
        row(f"{size.upper()}B file, per run: travolen / dd conv=fsync", ratios,
            "at most 1.0 (stretch 0.9)", lambda m: m <= 1.0)
        a = loop(tool + " {f}.in -2400", [path(name)], 50)
        b = loop("sed -i -e 's/  */ /g' {f}.in", [path(name)], 50)
        shutil.copy(path(name), path(name) + ".in")
        ratios, _ = compare(a, b, work, runs)
        row(f"{size.upper()}B file, in place: travolen / sed -i", ratios, "at most 1.0",
            lambda m: m <= 1.0)

    many = sorted(glob.glob(path("many/*.stg")))
    a = loop(tool + " {f} {f}.out -24", many, 1)
    b = loop("dd if={f} of={f}.dd bs=1M conv=fsync 2>/dev/null", many, 1)
    ratios, _ = compare(a, b, work, max(3, runs // 2))
    row(f"{len(many)} files of 1-200 KB, one run each: travolen / dd conv=fsync", ratios,
        "at most 0.8", lambda m: m <= 0.8)

    core = os.path.join(build, "core_bench")
    if os.path.exists(core):
        for what, name in (("core alone in memory, GiB/s", "ConvertScene/16777216$"),
                           ("core in parts, 4 workers, in memory, GiB/s",
                            "ConvertSceneInParts/16777216/real_time$")):
            speeds = []
            for _ in range(runs):
                out = subprocess.run([core, "--benchmark_filter=^" + name], capture_output=True,
                                     text=True, check=True).stdout
                value, unit = re.search(r"bytes_per_second=([\d.]+)([MG])/s", out).groups()
                speeds.append(float(value) / (1024 if unit == "M" else 1))
            row(what, speeds, "at least 1.5 (stretch 2.5)", lambda m: m >= 1.5)

    # Flat: the peak does not grow with the input. A large file is converted
    # in parts, whose buffers are fixed, so 64 MiB is held to 16 MiB.
    names = ("lines1", "lines16", "lines64", "one16")
    peaks = {}
    for name in names:
        peaks[name] = max(run_once(travolen(name), work, memory=True)[1] for _ in range(3))
    flat = max(peaks.values()) / 1024 <= 4 and peaks["lines64"] <= peaks["lines16"] * 1.1
    rows.append(("peak RSS MiB: 1 MiB / 16 MiB / 64 MiB / a 16 MiB single line",
                 " / ".join(f"{peaks[n] / 1024:.1f}" for n in names),
                 "at most 4, flat", "meets" if flat else "misses", None))

    model = os.path.join(build, "model_convert")
    if os.path.exists(model):
        same = True
        for name in ("lines16", "one16", "small10k"):
            subprocess.run(travolen(name), stdout=subprocess.DEVNULL, check=True)
            subprocess.run([model, path(name), path(name + ".model"), "2400"], check=True)
            with open(path(name + ".out"), "rb") as t, open(path(name + ".model"), "rb") as m:
                same = same and t.read() == m.read()
        rows.append(("output byte-identical to the plain model", "16 MiB lines, 16 MiB line, 10 KB",
                     "identical", "meets" if same else "misses", None))

    print("| comparison | min / median / max | goal | verdict | A peak RSS MiB |")
    print("|---|---|---|---|---|")
    for what, figures, goal, verdict, rss in rows:
        print(f"| {what} | {figures} | {goal} | {verdict} | {'' if rss is None else f'{rss / 1024:.1f}'} |")


if __name__ == "__main__":
    main()
