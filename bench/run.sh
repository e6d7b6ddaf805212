#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a Release travolen (with the core's micro-benchmark and the plain
# model), makes staging files with a fixed seed and prints the benchmark
# table: every comparison, its goal and whether it is met. RUNS=N sets the
# number of timed pairs (7).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in /usr/bin/time mawk python3 dd taskset cc; do
  command -v "$tool" >/dev/null || { echo "needs $tool (Debian packages time, mawk, python3, util-linux, gcc)" >&2; exit 1; }
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTRAVOLEN_TESTS=OFF -DTRAVOLEN_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_scene.py "$work/lines1" 1
python3 bench/make_scene.py "$work/lines16" 16
python3 bench/make_scene.py "$work/lines64" 64
python3 bench/make_scene.py "$work/one16" 16 --one-line
python3 bench/make_scene.py "$work/small1k" 0.0009765625
python3 bench/make_scene.py "$work/small10k" 0.009765625
mkdir "$work/many"
python3 bench/make_scene.py --many 500 "$work/many"
python3 -c 'import sys; sys.stdout.write("STAGE\r\nH 60\r\nA " + "w" * (32 << 20) + " B\r\nFRAMES 1 30\r\n")' >"$work/word32"

# The awk peer must agree with the tool where the ratio is exact.
build-bench/travolen "$work/lines16" "$work/check.tool" -2400 >/dev/null
mawk -v frames=2400 -f bench/retime.awk "$work/lines16" >"$work/check.awk"
cmp "$work/check.tool" "$work/check.awk"

python3 bench/compare.py build-bench "$work" "${RUNS:-7}"
