#!/usr/bin/env python3
"""Writes the installer's program icon (a scanner on blue) as an .ico file
with 16, 32 and 48 pixel images (32-bit DIBs). Usage: make_icon.py out.ico"""
import struct
import sys


def pixel(x, y, n):
    # Coordinates on a 40-unit grid, as the page's header icon.
    u, v = x * 40.0 / n, y * 40.0 / n
    if 8 <= u < 32 and 6 <= v < 18:
        return (0xFF, 0xE0, 0xCF, 0xFF)  # paper (BGRA)
    if 3 <= u < 37 and 15 <= v < 31:
        if 8 <= u < 32 and 24 <= v < 27:
            return (0x1D, 0x18, 0x15, 0xFF)  # slot
        return (0xFD, 0x8B, 0x3D, 0xFF)  # body
    return (0, 0, 0, 0)


def image(n):
    rows = []
    for y in range(n - 1, -1, -1):  # bottom-up
        rows.append(b"".join(bytes(pixel(x, y, n)) for x in range(n)))
    xor = b"".join(rows)
    mask_row = ((n + 31) // 32) * 4
    and_mask = b"\0" * (mask_row * n)
    header = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + xor + and_mask


def main():
    sizes = [16, 32, 48]
    images = [image(n) for n in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for n, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


main()
