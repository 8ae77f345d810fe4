"""Decodes a terminal QR block (two modules a character: " ", "▄", "▀", "█"; filled is light)
with zbarimg, through an image drawn from it."""

import os
import subprocess

SCALE = 6


def decode_block(block, directory):
    rows = []
    for line in block.split("\n"):
        top = [c in "█▀" for c in line]
        bottom = [c in "█▄" for c in line]
        rows += [top, bottom]
    width = len(rows[0]) * SCALE
    pixels = bytearray()
    for row in rows:
        line = bytes(255 if filled else 0 for filled in row for _ in range(SCALE))
        pixels += line * SCALE
    path = os.path.join(directory, "qr.pgm")
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width, len(rows) * SCALE) + bytes(pixels))
    done = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"zbarimg could not decode the block: {done.stderr}")
    return done.stdout.rstrip("\n")
