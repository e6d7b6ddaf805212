#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times whole runs of travolen against its peers and prints one Markdown
table: every comparison as a ratio, min / median / max, its goal, and
whether the median meets it.

Each comparison runs A and B in turn, A B A B ..., after one warm-up of each,
and takes the ratio A/B pair by pair, so that a drift in the machine's speed
hits both sides alike. Peak memory is the largest resident set of a run.

usage: compare.py BUILD WORKDIR [RUNS]
BUILD holds travolen (and core_bench, model_convert and safe_replace, when
built with -DTRAVOLEN_BENCH=ON); WORKDIR holds the files of make_scene.py
(see run.sh). Two rows start busy loops of their own, on every CPU and on
CPUs 0 and 1, and stop them after.
"""
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def run_once(command, cwd):
    """Wall seconds and CPU seconds (user and system, the command's own and
    its children's) of one run, from the system's own accounting of the
    finished process."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(command, cwd=cwd, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_kib(command, cwd, runs=3):
    """The largest resident set of a run, through GNU time: the process's own
    accounting would count this script's, which it starts as a copy of."""
    report = os.path.join(cwd, "rss.txt")
    peaks = []
    for _ in range(runs):
        with open(os.devnull, "wb") as null:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, cwd=cwd,
                           stdout=null, stderr=null, check=True)
        with open(report) as f:
            peaks.append(int(f.read().split()[-1]))
    return max(peaks)


class Pairs:
    """A and B run in turn after a warm-up of each: the ratios A/B of wall
    and CPU time pair by pair, and what A took."""

    def __init__(self, a, b, cwd, runs):
        run_once(a, cwd)
        run_once(b, cwd)
        pairs = [(run_once(a, cwd), run_once(b, cwd)) for _ in range(runs)]
        self.wall = [x[0] / y[0] for x, y in pairs]
        self.cpu = [x[1] / max(y[1], 1e-6) for x, y in pairs]
        self.a_cpu = statistics.median(x[1] for x, _ in pairs)


def spread(values, digits=2):
    return "{:.{d}f} / {:.{d}f} / {:.{d}f}".format(
        min(values), statistics.median(values), max(values), d=digits)


def loop(command_template, names, count):
    """A shell loop that runs the command once for each of `names`, `count`
    times over, so that one timed run holds many short ones."""
    body = "; ".join(command_template.format(f=name) for name in names)
    return ["sh", "-c", f"for i in $(seq {count}); do {body}; done"]


class BusyLoops:
    """A busy loop on each of `cpus` (every processor by default), for as
    long as the `with` lasts."""

    def __init__(self, cpus=None):
        self.cpus = cpus if cpus is not None else list(range(os.cpu_count()))

    def __enter__(self):
        spin = ["sh", "-c", "while :; do :; done"]
        self.loops = [subprocess.Popen(["taskset", "-c", str(cpu)] + spin) for cpu in self.cpus]
        time.sleep(0.5)
        return self

    def __exit__(self, *_):
        for busy in self.loops:
            busy.kill()
            busy.wait()


def machine_state():
    """The load average and the share of CPU time stolen by the host since
    boot, so that a reader can tell a regression from a busy machine."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    steal = fields[7] / sum(fields) * 100 if len(fields) > 7 else 0.0
    return f"load average {load}, steal {steal:.1f}% of CPU time since boot"


def main():
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    tool = os.path.join(build, "travolen")
    floor = os.path.join(build, "safe_replace")
    path = lambda name: os.path.join(work, name)
    travolen = lambda name: [tool, path(name), path(name + ".out"), "-2400"]
    dd = lambda name: ["dd", f"if={path(name)}", f"of={path(name + '.dd')}", "bs=1M", "conv=fsync"]
    pinned = lambda cpus, command: ["taskset", "-c", cpus] + command
    rows = []
    print(f"At the start: {machine_state()}.")
    print()

    def row(what, pairs, goal, meets, rss=None):
        verdict = "meets" if meets(statistics.median(pairs.wall)) else "misses"
        rows.append((what, spread(pairs.wall), spread(pairs.cpu), goal, verdict, rss))

    quiet = Pairs(travolen("lines64"), dd("lines64"), work, runs)
    row("64 MiB, separate output: travolen / dd conv=fsync", quiet, "at most 1.0 (stretch 0.8)",
        lambda m: m <= 1.0, rss=peak_kib(travolen("lines64"), work))

    awk = ["sh", "-c", 'exec mawk -v frames=2400 -f "$0" "$1" > "$2"',
           os.path.join(HERE, "retime.awk"), path("lines64"), path("awk.out")]
    row("64 MiB: awk peer / travolen", Pairs(awk, travolen("lines64"), work, max(3, runs // 2)),
        "at least 30 (stretch 40)", lambda m: m >= 30)

    with BusyLoops():
        busy = Pairs(travolen("lines64"), dd("lines64"), work, runs)
    row("64 MiB, a busy loop on every CPU: travolen / dd conv=fsync", busy, "at most 3.0",
        lambda m: m <= 3.0)
    cpu_ratio = busy.a_cpu / quiet.a_cpu
    rows.append(("64 MiB: travolen's CPU time, busy / quiet", f"{cpu_ratio:.2f}", "", "at most 1.3",
                 "meets" if cpu_ratio <= 1.3 else "misses", None))

    with BusyLoops([0, 1]):
        two = Pairs(pinned("0,1", travolen("lines64")), pinned("0", travolen("lines64")), work, runs)
    row("64 MiB on CPUs 0-1, a busy loop on each: in parts on both / as a stream on one", two,
        "at most 1.0", lambda m: m <= 1.0)

    # The table reads as the conversion does and writes a row for each
    # entry instead, here to /dev/null.
    table = ["sh", "-c", 'exec "$0" --table "$1" -2400 >/dev/null', tool, path("lines64")]
    row("64 MiB: travolen --table / the conversion", Pairs(table, travolen("lines64"), work, runs),
        "at most 1.5", lambda m: m <= 1.5)

    row("16 MiB as a single line: travolen / dd conv=fsync",
        Pairs(travolen("one16"), dd("one16"), work, runs), "at most 1.5 (stretch 1.0)",
        lambda m: m <= 1.5)

    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        shm = "/dev/shm/travolen-bench"
        os.makedirs(shm, exist_ok=True)
        shutil.copy(path("lines64"), os.path.join(shm, "lines64"))
        a = pinned("0", [tool, os.path.join(shm, "lines64"), os.path.join(shm, "out"), "-2400"])
        b = pinned("0", ["cp", os.path.join(shm, "lines64"), os.path.join(shm, "copy")])
        row("64 MiB in tmpfs on one CPU: travolen / cp (the conversion's own speed)",
            Pairs(a, b, work, runs), "at most 1.3", lambda m: m <= 1.3)
        shutil.rmtree(shm)

    a = ["sh", "-c", 'cat "$0" | "$1" /dev/stdin "$2" -2400', path("word32"), tool,
         path("word32.pipe")]
    b = ["sh", "-c", '"$1" "$0" "$2" -2400', path("word32"), tool, path("word32.file")]
    row("a 32 MiB word through a pipe / the same as a file", Pairs(a, b, work, runs),
        "at most 1.5", lambda m: m <= 1.5)

    # The rows of small files move most with the disk and the machine: more
    # pairs, so that their medians hold from one run of this script to the next.
    small_runs = max(runs, 15)
    for size in ("1k", "10k"):
        name = "small" + size
        a = loop(tool + " {f} {f}.out -2400", [path(name)], 50)
        b = loop("dd if={f} of={f}.dd bs=1M conv=fsync 2>/dev/null", [path(name)], 50)
        row(f"{size.upper()}B file, per run: travolen / dd conv=fsync",
            Pairs(a, b, work, small_runs), "at most 1.0 (stretch 0.9)", lambda m: m <= 1.0)
        if os.path.exists(floor):
            b = loop(floor + " {f} {f}.floor", [path(name)], 50)
            row(f"{size.upper()}B file, per run: travolen / the safe-replacement floor",
                Pairs(a, b, work, small_runs), "at most 1.05", lambda m: m <= 1.05)

    many = sorted(glob.glob(path("many/*.stg")))
    if os.path.exists(floor):
        a = loop(tool + " {f} {f}.out -24", many, 1)
        b = loop(floor + " {f} {f}.floor", many, 1)
        row(f"{len(many)} files of 1-200 KB, one run each: travolen / the safe-replacement floor",
            Pairs(a, b, os.path.join(work, "many"), runs), "at most 1.10", lambda m: m <= 1.10)

    if os.path.exists(floor):
        into = os.path.join(work, "many-into")
        os.makedirs(into, exist_ok=True)
        a = [tool, "--into", into, "-24"] + many
        b = loop(floor + " {f} {f}.floor", many, 1)
        row(f"{len(many)} files of 1-200 KB in one run (--into) / a loop of the floor",
            Pairs(a, b, os.path.join(work, "many"), max(3, runs // 2)),
            "at most 0.3 (stretch 0.15)", lambda m: m <= 0.3)

    core = os.path.join(build, "core_bench")
    if os.path.exists(core):
        for what, name in (("core alone in memory, GiB/s (real time)",
                            "ConvertScene/16777216/1/real_time$"),
                           ("core in parts, 4 workers, in memory, GiB/s (real time)",
                            "ConvertSceneInParts/16777216/real_time$")):
            speeds = []
            for _ in range(runs):
                out = subprocess.run([core, "--benchmark_filter=^" + name], capture_output=True,
                                     text=True, check=True).stdout
                value, unit = re.search(r"bytes_per_second=([\d.]+)([MG])/s", out).groups()
                speeds.append(float(value) / (1024 if unit == "M" else 1))
            median = statistics.median(speeds)
            rows.append((what, spread(speeds), "", "at least 1.5 (stretch 2.5)",
                         "meets" if median >= 1.5 else "misses", None))
        # The core on one thread against a copy of the same bytes, the two
        # interleaved in one run: time per byte, core / memcpy.
        for what, entries, goal in (("core / memcpy, a scene with an entry every three lines", 1, 3.0),
                                    ("core / memcpy, the same scene without entries", 0, 2.0)):
            out = subprocess.run([core, f"--benchmark_filter=^(ConvertScene|CopyScene)/16777216/{entries}/",
                                  f"--benchmark_repetitions={max(runs, 5)}",
                                  "--benchmark_enable_random_interleaving=true",
                                  "--benchmark_report_aggregates_only=false", "--benchmark_format=json"],
                                 capture_output=True, text=True, check=True).stdout
            times = {"ConvertScene": [], "CopyScene": []}
            for bench in json.loads(out)["benchmarks"]:
                if bench.get("run_type") == "iteration":
                    times[bench["name"].split("/")[0]].append(bench["real_time"])
            ratios = [c / m for c, m in zip(times["ConvertScene"], times["CopyScene"])]
            median = statistics.median(ratios)
            rows.append((what, spread(ratios), "", f"at most {goal:g}",
                         "meets" if median <= goal else "misses", None))
        # The page's core, compiled to WebAssembly, against the native core on
        # the same scene in memory, one after the other, run by run.
        web = os.path.join(build, "web")
        if os.path.exists(os.path.join(web, "travolen_core.wasm")) and shutil.which("node"):
            ratios = []
            for _ in range(runs):
                wasm_ms = float(subprocess.run(["node", os.path.join(HERE, "wasm_core.mjs"), web],
                                               capture_output=True, text=True, check=True).stdout)
                out = subprocess.run([core, "--benchmark_filter=^ConvertScene/16777216/1/real_time$",
                                      "--benchmark_format=json"],
                                     capture_output=True, text=True, check=True).stdout
                native_ms = json.loads(out)["benchmarks"][0]["real_time"] / 1e6
                ratios.append(wasm_ms / native_ms)
            median = statistics.median(ratios)
            rows.append(("the page's core (WebAssembly) / the native core, the same scene in memory",
                         spread(ratios), "", "at most 3", "meets" if median <= 3 else "misses", None))

    # Flat: the peak does not grow with the input. A large file is converted
    # in parts, whose buffers are fixed, so 64 MiB is held to 16 MiB.
    names = ("lines1", "lines16", "lines64", "one16", "word32")
    peaks = {}
    for name in names:
        peaks[name] = peak_kib(travolen(name), work)
    flat = max(peaks.values()) / 1024 <= 4 and peaks["lines64"] <= peaks["lines16"] * 1.1
    rows.append(("peak RSS MiB: 1 MiB / 16 MiB / 64 MiB / a 16 MiB single line / a 32 MiB word",
                 " / ".join(f"{peaks[n] / 1024:.1f}" for n in names), "",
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
                     "", "identical", "meets" if same else "misses", None))

    print("| comparison | wall A/B min / median / max | CPU A/B min / median / max | goal | verdict "
          "| A peak RSS MiB |")
    print("|---|---|---|---|---|---|")
    for what, wall, cpu, goal, verdict, rss in rows:
        print(f"| {what} | {wall} | {cpu} | {goal} | {verdict} | "
              f"{'' if rss is None else f'{rss / 1024:.1f}'} |")
    print()
    print(f"At the end: {machine_state()}.")


if __name__ == "__main__":
    main()
