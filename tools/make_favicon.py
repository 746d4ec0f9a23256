#!/usr/bin/env python3
"""Draws mailgauge's icon and writes it as assets/favicon.ico.

The picture: a white envelope on a rounded square in the landing page's blue
gradient, with a small dial gauge badge over the envelope's lower right corner.
Shapes are sampled 8x8 per pixel and averaged, so the edges are antialiased.

The container is a classic ICO holding one 32x32 image stored as a bitmap (not
PNG), the form that every icon reader understands:
  6-byte header, one 16-byte directory entry, a 40-byte BITMAPINFOHEADER with
  the height doubled (colour image + mask), 4,096 bytes of BGRA pixels in
  bottom-up rows, then a 128-byte one-bit AND mask (1 = transparent).
4,286 bytes in all. The output is deterministic; this program is its source.

Usage:
  tools/make_favicon.py                 write assets/favicon.ico
  tools/make_favicon.py --check         exit 1 when assets/favicon.ico is stale
  tools/make_favicon.py --preview X.png also write an 8x enlarged PNG to look at
"""

import argparse
import math
import os
import struct
import sys
import zlib

SIZE = 32
SUBSAMPLES = 8
PIXELS_PER_METRE = 8504

TOP = (0x6E, 0x7D, 0xFF)  # the page's gradient, top left
BOTTOM = (0x00, 0xB5, 0xE2)  # and bottom right
WHITE = (0xFF, 0xFF, 0xFF)
FLAP = (0x4A, 0x5A, 0xD6)
DIAL = (0x1C, 0x24, 0x5E)
GREEN = (0x2E, 0xCC, 0x71)
YELLOW = (0xF5, 0xC4, 0x0F)
RED = (0xE7, 0x4C, 0x3C)

# Geometry in pixel units, origin top left, y down.
TILE_RADIUS = 6.0
ENVELOPE = (2.5, 6.5, 26.5, 23.5)  # left, top, right, bottom
ENVELOPE_RADIUS = 2.0
FLAP_TIP = (14.5, 16.0)
FLAP_HALF_WIDTH = 0.85
GAUGE = (23.5, 23.5)
GAUGE_RADIUS = 7.6
GAUGE_GAP = 1.5  # the notch cut round the badge, in the tile's colour
ARC_INNER, ARC_OUTER = 3.9, 5.9
ARC_FROM, ARC_TO = -35.0, 215.0  # degrees, counter-clockwise from east
NEEDLE_ANGLE = 48.0
NEEDLE_LENGTH = 5.6
NEEDLE_HALF_WIDTH = 0.7
HUB_RADIUS = 1.5


def mix(a, b, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def tile_colour(x, y):
    return mix(TOP, BOTTOM, (x + y) / (2 * SIZE))


def in_rounded_rect(x, y, left, top, right, bottom, r):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def arc_colour(angle):
    # Green at the low end of the dial, yellow at the top, red at the high end.
    t = (ARC_TO - angle) / (ARC_TO - ARC_FROM)
    return mix(GREEN, YELLOW, t * 2) if t < 0.5 else mix(YELLOW, RED, (t - 0.5) * 2)


def sample(x, y):
    """The colour at one point, or None where the icon is transparent."""
    if not in_rounded_rect(x, y, 0, 0, SIZE, SIZE, TILE_RADIUS):
        return None
    gx, gy = GAUGE
    r = math.hypot(x - gx, y - gy)
    if r <= GAUGE_RADIUS:
        if r <= HUB_RADIUS:
            return WHITE
        rad = math.radians(NEEDLE_ANGLE)
        tip = (gx + NEEDLE_LENGTH * math.cos(rad), gy - NEEDLE_LENGTH * math.sin(rad))
        if segment_distance(x, y, gx, gy, *tip) <= NEEDLE_HALF_WIDTH:
            return WHITE
        angle = math.degrees(math.atan2(gy - y, x - gx))
        if angle < ARC_FROM:
            angle += 360.0
        if ARC_INNER <= r <= ARC_OUTER and ARC_FROM <= angle <= ARC_TO:
            return arc_colour(angle)
        return DIAL
    if r <= GAUGE_RADIUS + GAUGE_GAP:
        return tile_colour(x, y)
    left, top, right, bottom = ENVELOPE
    if in_rounded_rect(x, y, left, top, right, bottom, ENVELOPE_RADIUS):
        # The flap: two strokes from the upper corners down to the middle.
        for cx in (left + 1.2, right - 1.2):
            if segment_distance(x, y, cx, top + 1.2, *FLAP_TIP) <= FLAP_HALF_WIDTH:
                return FLAP
        return WHITE
    return tile_colour(x, y)


def render():
    """Rows top to bottom of (r, g, b, a) with straight (not premultiplied) alpha."""
    rows = []
    n = SUBSAMPLES
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = sample(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    if c is None:
                        continue
                    hits += 1
                    for i in range(3):
                        acc[i] += c[i]
            if hits == 0:
                row.append((0, 0, 0, 0))
                continue
            rgb = tuple(int(round(v / hits)) for v in acc)
            row.append(rgb + (int(round(255 * hits / (n * n))),))
        rows.append(row)
    return rows


def encode_ico(rows):
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
        bits = 0
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits |= 1 << (31 - x)
        mask += struct.pack(">I", bits)
    image = (
        struct.pack(
            "<IiiHHIIiiII",
            40,  # header size
            SIZE,
            SIZE * 2,  # colour image and mask
            1,  # planes
            32,  # bits per pixel
            0,  # no compression
            len(pixels),
            PIXELS_PER_METRE,
            PIXELS_PER_METRE,
            0,  # colours used
            0,  # important colours
        )
        + bytes(pixels)
        + bytes(mask)
    )
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = header + entry + image
    assert len(data) == 4286, len(data)
    return data


def encode_png(rows, scale):
    raw = bytearray()
    for row in rows:
        line = bytearray([0])
        for px in row:
            line += bytes(px) * scale
        raw += bytes(line) * scale
    width = height = SIZE * scale

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Draws assets/favicon.ico.")
    parser.add_argument("--output", default=os.path.join(root, "assets", "favicon.ico"))
    parser.add_argument("--check", action="store_true", help="compare with the file instead of writing it")
    parser.add_argument("--preview", metavar="PNG", help="also write an 8x enlarged PNG")
    args = parser.parse_args()

    rows = render()
    ico = encode_ico(rows)
    if args.preview:
        with open(args.preview, "wb") as f:
            f.write(encode_png(rows, 8))
    if args.check:
        try:
            with open(args.output, "rb") as f:
                current = f.read()
        except OSError as e:
            print(f"make_favicon: {e}", file=sys.stderr)
            return 1
        if current != ico:
            print(f"make_favicon: {args.output} is stale; run tools/make_favicon.py", file=sys.stderr)
            return 1
        return 0
    with open(args.output, "wb") as f:
        f.write(ico)
    return 0


if __name__ == "__main__":
    sys.exit(main())
