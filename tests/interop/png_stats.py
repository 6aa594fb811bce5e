#!/usr/bin/env python3
"""What a screenshot shows, for tests that must tell a picture from a blank.

    python3 png_stats.py FILE.png [X Y W H]

Prints "key value" lines: width, height, background (the commonest colour,
as R,G,B), foreground (pixels of any other colour) and colours (how many
different ones), counted over the whole picture or the given rectangle.
Reads 8-bit RGB and RGBA PNGs without interlace, as browsers write them.
"""
import struct
import sys
import zlib
from collections import Counter


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("only 8-bit RGB or RGBA without interlace")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                line[i] = (line[i] + paeth(left, up, corner)) & 0xFF
        rows.append(line)
        previous = line
    return width, height, channels, rows


def main():
    if len(sys.argv) not in (2, 6):
        sys.stderr.write("usage: png_stats.py FILE.png [X Y W H]\n")
        return 2
    width, height, channels, rows = read_png(sys.argv[1])
    x0, y0, w, h = 0, 0, width, height
    if len(sys.argv) == 6:
        x0, y0, w, h = (int(v) for v in sys.argv[2:6])
    colours = Counter()
    for y in range(max(0, y0), min(height, y0 + h)):
        line = rows[y]
        for x in range(max(0, x0), min(width, x0 + w)):
            colours[bytes(line[x * channels:x * channels + 3])] += 1
    background, count = colours.most_common(1)[0] if colours else (b"\0\0\0", 0)
    print("width %d" % width)
    print("height %d" % height)
    print("background %d,%d,%d" % tuple(background))
    print("foreground %d" % (sum(colours.values()) - count))
    print("colours %d" % len(colours))
    return 0


if __name__ == "__main__":
    sys.exit(main())
