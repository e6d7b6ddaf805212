#!/usr/bin/env bash
# Builds a Release travolen, makes large staging files with a fixed seed and
# prints the benchmark table (see the README's Performance section).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v /usr/bin/time >/dev/null || { echo "needs GNU time (Debian package time)" >&2; exit 1; }
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTRAVOLEN_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_scene.py "$work/lines1" 1
python3 bench/make_scene.py "$work/lines16" 16
python3 bench/make_scene.py "$work/lines64" 64
python3 bench/make_scene.py "$work/one16" 16 --one-line

# The awk peer must agree with the tool where the ratio is exact.
build-bench/travolen "$work/lines16" "$work/check.tool" -2400 >/dev/null
awk -v frames=2400 -f bench/retime.awk "$work/lines16" >"$work/check.awk"
cmp "$work/check.tool" "$work/check.awk"

python3 bench/compare.py build-bench/travolen "$work" "${RUNS:-7}"
