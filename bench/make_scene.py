#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a large, realistic staging file: actors with chained FRAMES entries,
entries at frame 1, and position lines. Same seed, same file.

usage: make_scene.py OUT MIB [--one-line]
       make_scene.py --many COUNT FOLDER
  --one-line  the same body on a single line (no newlines after the header)
  --many      COUNT files of 1 to 200 KB in FOLDER
"""
import random
import sys


def body_lines(rng, total):
    actor = 0
    while True:
        actor += 1
        yield f'ACTOR "actor{actor}"'
        start = 1
        cuts = sorted(rng.sample(range(2, total), rng.randint(1, 4)))
        for end in cuts + [total]:
            yield f"  FRAMES {start} {end}"
            yield "  POSITION {:.3f} {:.3f} {:.3f}".format(
                rng.uniform(-500, 500), rng.uniform(-500, 500), rng.uniform(0, 300))
            yield "  ALIGN 0.0 0.0 {:.1f}".format(rng.uniform(0, 360))
            start = end + 1
        if rng.random() < 0.3:
            yield f"  FRAMES 1 {rng.randint(2, total)}"


def write_scene(out, size, one_line=False):
    rng = random.Random(1995)
    total = 600
    parts = [f"STAGE\r\nMAXFRAMES {total}\r\n"]
    written = len(parts[0])
    sep = " " if one_line else "\r\n"
    for line in body_lines(rng, total):
        piece = line + sep
        if written + len(piece) > size:
            break
        parts.append(piece)
        written += len(piece)
    if one_line:
        parts.append("\r\n")
    with open(out, "w", newline="") as f:
        f.write("".join(parts))


def main():
    if sys.argv[1] == "--many":
        # N files of 1 to 200 KB, spread evenly, in a fixed order.
        count, folder = int(sys.argv[2]), sys.argv[3]
        for i in range(1, count + 1):
            write_scene(f"{folder}/{i:03d}.stg", (1 + i * 37 % 200) * 1024)
        return
    write_scene(sys.argv[1], int(float(sys.argv[2]) * 1024 * 1024), "--one-line" in sys.argv[3:])


if __name__ == "__main__":
    main()
