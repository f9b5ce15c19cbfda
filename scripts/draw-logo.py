#!/usr/bin/env python3
"""Draws the product logo (assets/images/tarnvel.svg) as PNG images and the
site icon, with nothing but the standard library. Run from the repository
root after changing the drawing; the outputs are committed."""
import math
import struct
import zlib

BLUE = (0x00, 0x66, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF)
HUB = (9, 9)
NODES = [(24, 8), (24, 24), (8, 24)]


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def white_at(x, y):
    """Whether the point (in the 32-unit drawing) is white."""
    if 5 <= x <= 13 and 5 <= y <= 13:
        return True
    for cx, cy in NODES:
        if math.hypot(x - cx, y - cy) <= 3.5:
            return True
        if seg_dist(x, y, HUB[0], HUB[1], cx, cy) <= 1.0:
            return True
    return False


def render(size, ss=4):
    rows = []
    unit = 32.0 / size
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            hits = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) * unit
                    y = (py + (sy + 0.5) / ss) * unit
                    hits += white_at(x, y)
            a = hits / (ss * ss)
            row += bytes(round(BLUE[i] * (1 - a) + WHITE[i] * a) for i in range(3)) + b"\xff"
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """A multi-size icon file holding PNG images: [(size, png bytes)]."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, img in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
        data += img
    return head + entries + data


def main():
    out = "assets/images/"
    made = {}
    for size in (16, 24, 32, 48, 64, 128, 512):
        made[size] = render(size)
        with open(f"{out}tarnvel-{size}.png", "wb") as f:
            f.write(made[size])
    with open(f"{out}tarnvel.png", "wb") as f:
        f.write(render(256))
    with open("assets/favicon.ico", "wb") as f:
        f.write(ico([(16, made[16]), (32, made[32]), (48, made[48])]))


if __name__ == "__main__":
    main()
