#!/usr/bin/env python3
"""Writes the seed corpus of the PNG reader's fuzz target: tiny PNG files of every colour type
and bit depth, interlaced and not, with and without transparency.

    tests/fuzz/make_png_seeds.py tests/fuzz/corpus/png_read

The files are small on purpose (a few pixels of odd sizes, so that bit packing and the passes of
interlacing have partial rows); libFuzzer grows the corpus from them.
"""
import os
import struct
import sys
import zlib

ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]
SAMPLES = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}  # colour type -> samples per pixel


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def scanline(pixels, depth):
    """One row's samples, packed at `depth` bits, big-endian, behind filter type 0."""
    out = bytearray([0])
    if depth == 16:
        for v in pixels:
            out += struct.pack(">H", v)
    elif depth == 8:
        out += bytes(pixels)
    else:
        acc, bits = 0, 0
        for v in pixels:
            acc = acc << depth | v
            bits += depth
            if bits == 8:
                out.append(acc)
                acc, bits = 0, 0
        if bits:
            out.append(acc << (8 - bits))
    return bytes(out)


def png(width, height, colour, depth, interlaced=False, extra=b"", palette=None):
    n = SAMPLES[colour]
    top = (1 << depth) - 1

    def sample(x, y, k):
        return (x * 37 + y * 91 + k * 53 + x * y * 7) % (top + 1)

    rows = []
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        xs = range(x0, width, dx)
        if not xs:
            continue
        for y in range(y0, height, dy):
            rows.append(scanline([sample(x, y, k) for x in xs for k in range(n)], depth))
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 1 if interlaced else 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if palette is not None:
        out += chunk(b"PLTE", palette)
    out += extra
    out += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    return out + chunk(b"IEND", b"")


def seeds():
    yield "grey1.png", png(13, 5, 0, 1)
    yield "grey2.png", png(7, 5, 0, 2)
    yield "grey4.png", png(5, 3, 0, 4)
    yield "grey8.png", png(5, 3, 0, 8)
    yield "grey16.png", png(3, 2, 0, 16)
    yield "grey8-trns.png", png(5, 3, 0, 8, extra=chunk(b"tRNS", struct.pack(">H", 91)))
    yield "grey2-trns.png", png(7, 2, 0, 2, extra=chunk(b"tRNS", struct.pack(">H", 1)))
    yield "rgb8.png", png(5, 3, 2, 8)
    yield "rgb16.png", png(3, 2, 2, 16)
    yield "rgb8-trns.png", png(5, 3, 2, 8, extra=chunk(b"tRNS", struct.pack(">HHH", 37, 53, 106)))
    yield "grey-alpha8.png", png(5, 3, 4, 8)
    yield "grey-alpha16.png", png(3, 2, 4, 16)
    yield "rgba8.png", png(5, 3, 6, 8)
    yield "rgba16.png", png(3, 2, 6, 16)
    for depth in (1, 2, 4, 8):
        entries = 1 << depth
        palette = bytes((i * 97 + k * 31) % 256 for i in range(entries) for k in range(3))
        yield f"palette{depth}.png", png(9, 3, 3, depth, palette=palette)
        alpha = bytes((i * 61) % 256 for i in range(max(1, entries // 2)))
        yield f"palette{depth}-trns.png", png(9, 3, 3, depth, palette=palette,
                                              extra=chunk(b"tRNS", alpha))
    yield "grey1-interlaced.png", png(13, 9, 0, 1, interlaced=True)
    yield "grey8-interlaced.png", png(9, 9, 0, 8, interlaced=True)
    yield "rgb8-interlaced.png", png(11, 10, 2, 8, interlaced=True)
    yield "rgba8-interlaced.png", png(3, 9, 6, 8, interlaced=True)
    yield "rgba16-interlaced.png", png(5, 5, 6, 16, interlaced=True)
    yield "grey-alpha8-interlaced.png", png(10, 3, 4, 8, interlaced=True)
    yield "palette4-trns-interlaced.png", png(9, 9, 3, 4, interlaced=True,
                                              palette=bytes(range(48)),
                                              extra=chunk(b"tRNS", bytes([0, 128, 255])))
    yield "rgb8-1x1.png", png(1, 1, 2, 8)
    text = chunk(b"tEXt", b"Comment\x00seed") + chunk(b"gAMA", struct.pack(">I", 45455))
    yield "rgb8-ancillary.png", png(4, 4, 2, 8, extra=text)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_png_seeds.py FOLDER")
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(sys.argv[1], "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
