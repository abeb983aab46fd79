#!/usr/bin/env python3
"""Turns what the printer received, or what the service answered, into a
greyscale PGM picture that OCR reads.

  labelimage.py zpl <job file> <out.pgm> [--rotate180]   first ~DG graphic of a ZPL job
  labelimage.py png <file.png> <out.pgm> [--rotate180]   an 8-bit PNG (grey, RGB, RGBA)

Prints the picture's width and height in dots, then the box around its ink
(left, top, right, bottom; "none" on a blank label). ZPL's compressed ASCII hex:
G..Y repeat the next digit 1..19 times, g..z 20..400 times (counts add up),
"," fills the rest of the row with 0, "!" with 1, ":" repeats the row before.
A set bit is a black dot.
"""
import re
import struct
import sys
import zlib

BORDER = 16


def zpl_rows(job):
    m = re.search(rb"~DG[^,]*,(\d+),(\d+),", job)
    if not m:
        sys.exit("no ~DG graphic in the job")
    total, per_row = int(m.group(1)), int(m.group(2))
    data = job[m.end():].decode("ascii", "replace")
    width_hex = per_row * 2
    rows, row, count = [], "", 0
    for c in data:
        if c in "^~":  # the next command ends the graphic
            break
        if "G" <= c <= "Y":
            count += ord(c) - ord("G") + 1
        elif "g" <= c <= "z":
            count += (ord(c) - ord("g") + 1) * 20
        elif c in "0123456789ABCDEF":
            row += c * (count or 1)
            count = 0
        elif c in ",!":
            row += ("0" if c == "," else "F") * (width_hex - len(row))
        elif c == ":":
            rows.append(rows[-1] if rows else "0" * width_hex)
            continue
        else:
            continue
        while len(row) >= width_hex:
            rows.append(row[:width_hex])
            row = row[width_hex:]
    # The graphic's size is in its header; rows the data leaves out are white.
    height = total // per_row
    rows = (rows + ["0" * width_hex] * height)[:height]
    pixels = []
    for r in rows:
        bits = bin(int(r, 16))[2:].zfill(per_row * 8)
        pixels.append([0 if b == "1" else 255 for b in bits])
    return pixels, per_row * 8, len(rows)


def png_rows(blob):
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG")
    pos, idat, w = 8, b"", 0
    while pos < len(blob):
        n, kind = struct.unpack(">I4s", blob[pos:pos + 8])
        chunk = blob[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            if depth != 8 or interlace:
                sys.exit("only 8-bit, non-interlaced PNGs")
            channels = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * channels
    prev = bytearray(stride)
    pixels, i = [], 0
    for _ in range(h):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if channels >= 3:
            pixels.append([(line[x] * 299 + line[x + 1] * 587 + line[x + 2] * 114) // 1000
                           for x in range(0, stride, channels)])
        else:
            pixels.append([line[x] for x in range(0, stride, channels)])
    return pixels, w, h


def main():
    kind, src, out = sys.argv[1:4]
    blob = open(src, "rb").read()
    pixels, w, h = zpl_rows(blob) if kind == "zpl" else png_rows(blob)
    if "--rotate180" in sys.argv:
        pixels = [row[::-1] for row in pixels[::-1]]
    with open(out, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (w + 2 * BORDER, h + 2 * BORDER))
        blank = bytes([255]) * (w + 2 * BORDER)
        for _ in range(BORDER):
            f.write(blank)
        for row in pixels:
            f.write(bytes([255]) * BORDER + bytes(row) + bytes([255]) * BORDER)
        for _ in range(BORDER):
            f.write(blank)
    ink = [(x, y) for y, row in enumerate(pixels) for x, v in enumerate(row) if v < 128]
    box = "%d %d %d %d" % (min(x for x, _ in ink), min(y for _, y in ink), max(x for x, _ in ink),
                           max(y for _, y in ink)) if ink else "none"
    print(w, h, box)


main()
