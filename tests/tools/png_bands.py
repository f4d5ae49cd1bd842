#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# Counts the horizontal bands of one colour in a PNG screenshot: the rows
# of a timeline whose bars show. Reads 8-bit RGB/RGBA PNGs (what a browser
# writes) with zlib alone.
#   png_bands.py SHOT.png RRGGBB X0 X1 Y0   -> prints "bands N" and "rows A-B ..."
# (only the pixels at X0 <= x < X1 and y >= Y0 count)
import struct
import sys
import zlib


def read_png(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise SystemExit(f'{path}: not a PNG')
    pos, idat, width, height, channels = 8, b'', 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise SystemExit(f'{path}: only 8-bit RGB/RGBA, not interlaced')
            channels = 3 if colour == 2 else 4
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def main():
    path, colour = sys.argv[1], sys.argv[2]
    x0, x1, y0 = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    want = bytes.fromhex(colour)
    width, height, channels, rows = read_png(path)
    x1 = min(x1, width)
    covered = []
    for line in rows[y0:]:
        hits = sum(1 for x in range(x0, x1)
                   if all(abs(line[x * channels + k] - want[k]) <= 8 for k in range(3)))
        covered.append(hits)
    bands, start = [], None
    for y, hits in enumerate(covered + [0], start=y0):
        if hits and start is None:
            start = y
        elif not hits and start is not None:
            bands.append((start, y - 1, max(covered[start - y0:y - y0])))
            start = None
    print(f'bands {len(bands)}')
    print('rows ' + ' '.join(f'{a}-{b}:{h}px' for a, b, h in bands))


main()
