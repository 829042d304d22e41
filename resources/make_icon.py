#!/usr/bin/env python3
"""Writes ombrix.ico: the default application icon, 16, 32 and 48 pixels, 32-bit BGRA.

Deterministic, standard library only. Run from this directory after changing the design:
    python3 make_icon.py
"""
import math
import struct

SIZES = (16, 32, 48)


def pixel(x, y, size):
    """A teal ring on a transparent ground, with a small dark core."""
    c = (size - 1) / 2.0
    d = math.hypot(x - c, y - c) / (size / 2.0)
    if d > 0.96:
        return (0, 0, 0, 0)
    if d > 0.58:
        # Edge pixels get partial alpha so small sizes do not look jagged.
        alpha = 255 if d < 0.92 else int(255 * (0.96 - d) / 0.04)
        shade = int(40 * (1 - y / float(size)))
        return (0x8a + shade // 2, 0x9e + shade, 0x1f, alpha)  # B, G, R, A
    if d > 0.38:
        return (0, 0, 0, 0)
    return (0x3c, 0x2a, 0x1e, 255)


def image(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    mask_rows = []
    stride = ((size + 31) // 32) * 4
    for y in range(size - 1, -1, -1):  # bottom-up
        row = bytearray()
        bits = bytearray(stride)
        for x in range(size):
            b, g, r, a = pixel(x, y, size)
            row += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
        mask_rows.append(bytes(bits))
    return header + b"".join(rows) + b"".join(mask_rows)


def main():
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open("ombrix.ico", "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
