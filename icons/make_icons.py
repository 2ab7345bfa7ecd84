#!/usr/bin/env python3
"""Draws the Talvo icon set: a gold "T" on a violet hexagonal emblem with a gold rim, on a
transparent background.

Every size is rendered from the same vector shapes (signed distance fields with one-pixel
anti-aliasing), so the small sizes stay sharp instead of being scaled down from the large one.
Needs only the Python standard library. Run from anywhere: writes next to this script.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def hexagon(x, y, r):
    """Signed distance to a regular hexagon with flat left and right sides, circumradius r."""
    kx, ky, kz = -0.866025404, 0.5, 0.577350269
    # Rotate by 90 degrees so that a vertex points up, like a shield.
    x, y = abs(y), abs(x)
    d = 2.0 * min(kx * x + ky * y, 0.0)
    x -= d * kx
    y -= d * ky
    apothem = r * 0.866025404
    x -= max(-kz * apothem, min(kz * apothem, x))
    y -= apothem
    return math.hypot(x, y) * (1 if y > 0 else -1)


def box(x, y, cx, cy, hw, hh, round_=0.0):
    """Signed distance to an axis-aligned rounded box."""
    qx = abs(x - cx) - hw + round_
    qy = abs(y - cy) - hh + round_
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - round_


def letter_t(x, y):
    """The glyph: a wide cross bar with slanted ends over a stem that widens at its foot."""
    bar = box(x, y, 0.0, -0.36, 0.50, 0.12, 0.03)
    # Taper the stem from 0.13 at the top to 0.19 at the foot for a carved look.
    half = 0.13 + 0.06 * max(0.0, min(1.0, (y + 0.3) / 0.9))
    stem = box(x, y, 0.0, 0.17, half, 0.47, 0.03)
    return min(bar, stem)


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def coverage(d, px):
    """Fraction of a pixel of size px covered by the inside of a distance field."""
    return max(0.0, min(1.0, 0.5 - d / px))


GOLD_LIGHT = (1.00, 0.87, 0.50)
GOLD_DARK = (0.80, 0.56, 0.18)
VIOLET_TOP = (0.36, 0.22, 0.62)
VIOLET_BOTTOM = (0.12, 0.07, 0.28)
SHADOW = (0.04, 0.02, 0.10)


def shade(x, y, px):
    """Premultiplied RGBA of the emblem at (x, y) in [-1, 1] coordinates."""
    layers = []
    outer = hexagon(x, y, 0.98)
    # Gold rim: the whole hexagon, later covered by the violet field inside it.
    layers.append((lerp(GOLD_LIGHT, GOLD_DARK, (y + 1) / 2), coverage(outer, px)))
    inner = hexagon(x, y, 0.84)
    t = (y + 1) / 2
    field = lerp(VIOLET_TOP, VIOLET_BOTTOM, t)
    # A soft highlight in the upper left gives the field some depth.
    glow = max(0.0, 1.0 - math.hypot(x + 0.35, y + 0.45) / 0.9) * 0.22
    field = tuple(min(1.0, c + glow) for c in field)
    layers.append((field, coverage(inner, px)))
    # Drop shadow of the letter, offset down and right.
    layers.append((SHADOW, 0.55 * coverage(letter_t(x - 0.05, y - 0.06), px * 2)))
    layers.append((lerp(GOLD_LIGHT, GOLD_DARK, max(0.0, min(1.0, (y + 0.5) / 1.2))),
                   coverage(letter_t(x, y), px)))
    r = g = b = a = 0.0
    for colour, alpha in layers:
        r = colour[0] * alpha + r * (1 - alpha)
        g = colour[1] * alpha + g * (1 - alpha)
        b = colour[2] * alpha + b * (1 - alpha)
        a = alpha + a * (1 - alpha)
    return r, g, b, a


def render(size):
    """Rows of straight (not premultiplied) 8-bit RGBA."""
    px = 2.0 / size
    rows = []
    for j in range(size):
        row = bytearray()
        y = -1.0 + (j + 0.5) * px
        for i in range(size):
            x = -1.0 + (i + 0.5) * px
            r, g, b, a = shade(x, y, px)
            if a <= 0.0:
                row += b"\0\0\0\0"
                continue
            row += bytes(round(min(1.0, c / a) * 255) for c in (r, g, b))
            row.append(round(a * 255))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An icon file whose entries are PNG images (sizes up to 256)."""
    entries = [(s, data) for s, data in images if s <= 256]
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(header) + 16 * len(entries)
    directory = b""
    for s, data in entries:
        dim = 0 if s == 256 else s
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + directory + b"".join(data for _, data in entries)


def icns(images):
    """An Apple icon file whose entries are PNG images."""
    kinds = {32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[s] + struct.pack(">I", len(data) + 8) + data for s, data in images
                    if s in kinds)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    outputs = {32: "32x32.png", 64: "64x64.png", 128: "128x128.png", 256: "128x128@2x.png",
               512: "icon.png"}
    images = []
    for size, name in outputs.items():
        data = png(size, render(size))
        images.append((size, data))
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(ico(images))
    with open(os.path.join(HERE, "icon.icns"), "wb") as f:
        f.write(icns(images))


if __name__ == "__main__":
    main()
