"""Minimal 8- and 16-bit PNG reading and writing (grey, grey+alpha, RGB, RGBA), standard library
only.

The tests compare bytes, so they decode PNG files themselves instead of trusting a converter
that might apply gamma or colour management.
"""

import struct
import zlib

_COLOUR_TYPE = {1: 0, 2: 4, 3: 2, 4: 6}
_CHANNELS = {v: k for k, v in _COLOUR_TYPE.items()}


def write_png(path, width, height, channels, data, depth=8):
    """data: the samples as a PNG stores them, two big-endian bytes each at depth 16."""
    stride = width * channels * depth // 8
    assert len(data) == height * stride
    raw = b"".join(b"\0" + bytes(data[y * stride:(y + 1) * stride]) for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, depth, _COLOUR_TYPE[channels], 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path, depth=8):
    """Returns (width, height, channels, bytes) of a PNG of this bit depth (8 or 16), the
    samples as stored: two big-endian bytes each at depth 16."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(path + ": not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(blob):
        (length,) = struct.unpack(">I", blob[pos:pos + 4])
        kind = blob[pos + 4:pos + 8]
        body = blob[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, file_depth, colour, _, _, interlace = header
    if file_depth != depth or interlace != 0 or colour not in _CHANNELS:
        raise ValueError("%s: unsupported PNG (depth %d, colour %d, interlace %d)" %
                         (path, file_depth, colour, interlace))
    channels = _CHANNELS[colour]
    step = channels * depth // 8  # filters work on the bytes of whole pixels
    stride = width * step
    raw = zlib.decompress(idat)
    out = bytearray(stride * height)
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = prev[i]
            c = prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif kind == 4:
                line[i] = (line[i] + _paeth(a, b, c)) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return width, height, channels, bytes(out)


def crop(width, channels, data, x, y, w, h):
    stride = width * channels
    return b"".join(data[(y + r) * stride + x * channels:(y + r) * stride + (x + w) * channels]
                    for r in range(h))


def write_png16(path, width, height, channels, values):
    """values: 16-bit samples as integers."""
    write_png(path, width, height, channels, struct.pack(">%dH" % len(values), *values), 16)


def read_png16(path):
    """Returns (width, height, channels, samples): the 16-bit samples as a tuple of integers."""
    width, height, channels, data = read_png(path, 16)
    return width, height, channels, struct.unpack(">%dH" % (len(data) // 2), data)
