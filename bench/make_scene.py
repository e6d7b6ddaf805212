#!/usr/bin/env python3
"""Writes a large, realistic staging file: actors with chained FRAMES entries,
entries at frame 1, and position lines. Same seed, same file.

usage: make_scene.py OUT MIB [--one-line]
  --one-line  the same body on a single line (no newlines after the header)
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


def main():
    out, mib = sys.argv[1], float(sys.argv[2])
    one_line = "--one-line" in sys.argv[3:]
    rng = random.Random(1995)
    size = int(mib * 1024 * 1024)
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


if __name__ == "__main__":
    main()
