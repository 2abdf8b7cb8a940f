#!/usr/bin/env python3
"""Independent slow model of the Sorvane blend, for bit-for-bit comparison with the engine.

Pure standard-library Python. Every sample is kept as a Python float that holds a
single-precision value; every +, -, * and / of two such values is computed in double precision
and rounded to single precision at once (f32). For one operation on two single-precision
operands this double rounding gives the correctly rounded single-precision result, since
53 >= 2 * 24 + 2. Nothing here is vectorised or reordered: each stage is written the plain way,
one pixel, one tap and one channel at a time, in the order the engine must use.

Images are tuples (width, height, channels, samples), samples a flat row-major list with the
channels of a pixel interleaved.

Usage:
  blend_reference.py WIDTH HEIGHT CHANNELS IMAGE1 IMAGE2 MASK OUTPUT [LEVELS]   (raw byte files)
  blend_reference.py --self-test
"""

import math
import struct
import sys

_F32 = struct.Struct("<f")
_U32 = struct.Struct("<I")


def f32(x):
    """Round a double to the nearest single-precision value (ties to even)."""
    try:
        return _F32.unpack(_F32.pack(x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def from_bits(bits):
    return _F32.unpack(_U32.pack(bits))[0]


def to_bits(x):
    return _U32.unpack(_F32.pack(x))[0]


KERNEL_A = f32(0.4)
MASK_SCALE = from_bits(0x3B808081)  # nearest single to 1/255: a mask byte of 255 becomes 1.0


# --- grid resampling ------------------------------------------------------------------------


def grid_size(n):
    d = n - 2
    if d <= 1:
        return 3
    s = 0
    while d > 1:
        d >>= 1
        s += 1
    return (1 << (s + 1)) + 1


def index_map(i, m, n):
    """Index on a side of n taken by index i on a side of m: centre of i's cell, in singles."""
    q = f32(float(i) / float(m))
    r = f32(1.0 / float(2 * m))
    s = f32(q + r)
    t = f32(s * float(n))
    return int(t)  # truncates toward zero


def to_byte(x):
    if x > 255.0:
        return 255
    if x < 0.0:
        return 0
    if x != x:  # NaN fails both comparisons above
        return 0
    return int(x)


def resample_to_grid(width, height, channels, data, scale):
    gw, gh = grid_size(width), grid_size(height)
    cols = [index_map(j, gw, width) for j in range(gw)]
    out = [0.0] * (gw * gh * channels)
    for i in range(gh):
        sy = index_map(i, gh, height)
        for j in range(gw):
            src = (cols[j] + sy * width) * channels
            dst = (j + i * gw) * channels
            for k in range(channels):
                out[dst + k] = f32(float(data[src + k]) * scale)
    return (gw, gh, channels, out)


def resample_from_grid(img, width, height):
    gw, gh, c, s = img
    cols = [index_map(j, width, gw) for j in range(width)]
    out = bytearray(width * height * c)
    for i in range(height):
        gy = index_map(i, height, gh)
        for j in range(width):
            src = (cols[j] + gy * gw) * c
            dst = (j + i * width) * c
            for k in range(c):
                out[dst + k] = to_byte(s[src + k])
    return bytes(out)


# --- boundary-extended fetch ----------------------------------------------------------------


def fetch_extended(img, x, y):
    w, h, c, s = img
    if x < 0:
        ex, mx = 0, -x
    elif x < w:
        ex, mx = x, x
    else:
        ex, mx = w - 1, 2 * w - 1 - x
    if y < 0:
        ey, my = 0, -y
    elif y < h:
        ey, my = y, y
    else:
        ey, my = h - 1, 2 * h - 1 - y
    assert 0 <= ex < w and 0 <= mx < w and 0 <= ey < h and 0 <= my < h, (w, h, x, y)
    if 0 <= x < w and 0 <= y < h:
        base = (x + y * w) * c
        return s[base:base + c]
    e = (ex + ey * w) * c
    m = (mx + my * w) * c
    # Point reflection through the edge (or corner) pixel: 2E - M, doubled first (exact).
    return [f32(f32(2.0 * s[e + k]) - s[m + k]) for k in range(c)]


# --- Gaussian pyramid -----------------------------------------------------------------------


def kernel_weight(k):
    if k == 0:
        return KERNEL_A
    if k in (-1, 1):
        return 0.25
    if k in (-2, 2):
        return f32(0.25 - f32(KERNEL_A / 2.0))
    return 0.0


OFFSETS = (-2, -1, 0, 1, 2)


def reduce_image(img):
    w, h, c, _ = img
    ow, oh = (w + 1) // 2, (h + 1) // 2
    out = [0.0] * (ow * oh * c)
    for y in range(oh):
        for x in range(ow):
            acc = [0.0] * c
            for n in OFFSETS:
                for m in OFFSETS:
                    wt = f32(kernel_weight(n) * kernel_weight(m))
                    t = fetch_extended(img, 2 * x + m, 2 * y + n)
                    for k in range(c):
                        acc[k] = f32(acc[k] + f32(t[k] * wt))
            out[(x + y * ow) * c:(x + y * ow) * c + c] = acc
    return (ow, oh, c, out)


def level_count(w, h):
    n = min(w, h)
    if n <= 1:
        return 0
    m, count = n - 1, 0
    while m:
        count += 1
        m >>= 1
    return count


def build_gaussian_pyramid(img, most=0):
    """All levels, or at most `most` of them when that is 1 or more."""
    count = level_count(img[0], img[1])
    if 0 < most < count:
        count = most
    levels = [img]
    for _ in range(count - 1):
        levels.append(reduce_image(levels[-1]))
    return levels


# --- expansion, Laplacian pyramid, collapse -------------------------------------------------


def expand_image(img):
    w, h, c, _ = img
    ow, oh = 2 * w - 1, 2 * h - 1
    out = [0.0] * (ow * oh * c)
    for y in range(oh):
        for x in range(ow):
            acc = [0.0] * c
            for j in OFFSETS:
                if (y + j) % 2:
                    continue
                r = (y + j) // 2  # y + j is even, so floor and truncation agree
                for i in OFFSETS:
                    if (x + i) % 2:
                        continue
                    q = (x + i) // 2
                    wt = f32(kernel_weight(j) * kernel_weight(i))
                    t = fetch_extended(img, q, r)
                    for k in range(c):
                        acc[k] = f32(acc[k] + f32(t[k] * wt))
            base = (x + y * ow) * c
            for k in range(c):
                out[base + k] = f32(acc[k] * 4.0)
    return (ow, oh, c, out)


def image_subtract(a, b):
    return (a[0], a[1], a[2], [f32(p - q) for p, q in zip(a[3], b[3])])


def image_add(a, b):
    return (a[0], a[1], a[2], [f32(p + q) for p, q in zip(a[3], b[3])])


def build_laplacian_pyramid(gauss):
    n = len(gauss)
    lap = [None] * n
    top = gauss[n - 1]
    lap[n - 1] = (top[0], top[1], top[2], list(top[3]))
    for k in range(n - 1):
        e = expand_image(gauss[k + 1])
        assert e[:3] == gauss[k][:3]
        lap[k] = image_subtract(gauss[k], e)
    return lap


def collapse_pyramid(pyr):
    top = pyr[-1]
    r = (top[0], top[1], top[2], list(top[3]))
    for k in range(len(pyr) - 2, -1, -1):
        e = expand_image(r)
        assert e[:3] == pyr[k][:3]
        r = image_add(pyr[k], e)
    return r


# --- blend ----------------------------------------------------------------------------------


def mix_level(la, lb, gm):
    out = []
    for a, b, m in zip(la[3], lb[3], gm[3]):
        s1 = f32(a * m)
        s2 = f32(1.0 - m)
        s2 = f32(b * s2)
        out.append(f32(s1 + s2))
    return (la[0], la[1], la[2], out)


def pyramid_blend(width, height, channels, image1, image2, mask, levels=0):
    a = resample_to_grid(width, height, channels, image1, 1.0)
    b = resample_to_grid(width, height, channels, image2, 1.0)
    m = resample_to_grid(width, height, channels, mask, MASK_SCALE)
    la = build_laplacian_pyramid(build_gaussian_pyramid(a, levels))
    lb = build_laplacian_pyramid(build_gaussian_pyramid(b, levels))
    gm = build_gaussian_pyramid(m, levels)
    ls = [mix_level(la[k], lb[k], gm[k]) for k in range(len(la))]
    return resample_from_grid(collapse_pyramid(ls), width, height)


# --- self-test against hand-checked values --------------------------------------------------


class _Checker:
    def __init__(self):
        self.failures = 0
        self.checks = 0

    def eq(self, what, got, want):
        self.checks += 1
        if got != want:
            self.failures += 1
            print(f"FAIL {what}: got {got!r}, want {want!r}")

    def near(self, what, got, want, tol):
        self.checks += 1
        if any(abs(g - w) > tol for g, w in zip(got, want)) or len(got) != len(want):
            self.failures += 1
            print(f"FAIL {what}: got {got!r}, want {want!r} within {tol}")


def _singles(values):
    return [f32(v) for v in values]


def _image(w, h, c, fn):
    return (w, h, c, [f32(fn(x, y, k)) for y in range(h) for x in range(w) for k in range(c)])


def _rows(img):
    w, h, c, s = img
    return [s[y * w * c:(y + 1) * w * c] for y in range(h)]


def self_test():
    ck = _Checker()

    # Grid sides.
    for n, g in [(1, 3), (2, 3), (3, 3), (4, 5), (5, 5), (6, 9), (9, 9), (10, 17), (17, 17),
                 (18, 33), (1000, 1025), (1025, 1025), (1026, 2049)]:
        ck.eq(f"grid_size({n})", grid_size(n), g)

    # Index maps both ways for small sides.
    maps = {
        1: ([0, 0, 0], [1]),
        2: ([0, 1, 1], [0, 2]),
        3: ([0, 1, 2], [0, 1, 2]),
        4: ([0, 1, 2, 2, 3], [0, 1, 3, 4]),
        5: ([0, 1, 2, 3, 4], [0, 1, 2, 3, 4]),
        6: ([0, 1, 1, 2, 3, 3, 4, 5, 5], [0, 2, 3, 5, 6, 8]),
        9: (list(range(9)), list(range(9))),
        10: ([0, 0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6, 7, 7, 8, 9, 9],
             [0, 2, 4, 5, 7, 9, 11, 12, 14, 16]),
        22: ([0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10, 11, 11, 12, 12, 13, 14, 15, 15,
              16, 17, 17, 18, 19, 19, 20, 21, 21],
             [0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 23, 24, 26, 27, 29, 30, 32]),
    }
    for side, (onto, back) in maps.items():
        g = grid_size(side)
        ck.eq(f"index map onto grid, side {side}", [index_map(i, g, side) for i in range(g)], onto)
        ck.eq(f"index map back, side {side}", [index_map(i, side, g) for i in range(side)], back)
    # Round trip unchanged below 4096; at 4096 output index 2048 reads grid index 2049, which
    # holds source index 2049.
    for side in list(range(1, 300)) + [1000, 4095]:
        g = grid_size(side)
        trip = [index_map(index_map(i, side, g), g, side) for i in range(side)]
        if trip != list(range(side)):
            ck.eq(f"round trip of side {side}", trip, list(range(side)))
    ck.eq("side 4096 back", index_map(2048, 4096, 4097), 2049)
    ck.eq("side 4096 onto", index_map(2049, 4097, 4096), 2049)

    # Resampling examples.
    grid = resample_to_grid(1, 1, 1, bytes([7]), 1.0)
    ck.eq("1x1 onto grid", grid, (3, 3, 1, [7.0] * 9))
    ck.eq("1x1 back", resample_from_grid(grid, 1, 1), bytes([7]))
    grid = resample_to_grid(2, 2, 1, bytes([10, 20, 30, 40]), 1.0)
    ck.eq("2x2 onto grid", grid[3], [10.0, 20.0, 20.0, 30.0, 40.0, 40.0, 30.0, 40.0, 40.0])
    ck.eq("2x2 back", resample_from_grid(grid, 2, 2), bytes([10, 20, 30, 40]))
    grid = resample_to_grid(6, 2, 1, bytes(range(12)), 1.0)
    ck.eq("6x2 grid size", grid[:2], (9, 3))
    ck.eq("6x2 grid row 2", grid[3][18:27], [6.0, 7.0, 7.0, 8.0, 9.0, 9.0, 10.0, 11.0, 11.0])
    ck.eq("6x2 back", resample_from_grid(grid, 6, 2), bytes(range(12)))
    grid = resample_to_grid(2, 1, 4, bytes([1, 2, 3, 4, 5, 6, 7, 8]), 1.0)
    ck.eq("4 channels carried", grid[3][:12], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0] +
          [5.0, 6.0, 7.0, 8.0])
    ck.eq("mask scale is 1/255", MASK_SCALE, f32(1.0 / 255.0))
    mask = resample_to_grid(4, 1, 1, bytes([0, 1, 128, 255]), MASK_SCALE)[3][:5]
    # Side 4 takes source columns 0, 1, 2, 2, 3 onto the grid.
    ck.eq("mask factor bits", [to_bits(v) for v in mask],
          [0, 0x3B808081, 0x3F008081, 0x3F008081, 0x3F800000])
    conv = [(255.0, 255), (255.00002, 255), (300.0, 255), (254.99998, 254), (127.9, 127),
            (0.99, 0), (-0.0, 0), (-0.25, 0), (-300.0, 0), (math.nan, 0), (math.inf, 255),
            (-math.inf, 0)]
    ck.eq("byte conversion", [to_byte(f32(x)) for x, _ in conv], [b for _, b in conv])

    # Extended fetch.
    ramp = _image(5, 1, 1, lambda x, y, k: x)
    ck.eq("5x1 ramp fetch", [fetch_extended(ramp, x, 0)[0] for x in range(-4, 10)],
          [-4, -3, -2, -1, 0, 1, 2, 3, 4, 4, 5, 6, 7, 8])
    ramp = _image(5, 5, 1, lambda x, y, k: x + 10 * y)
    ck.eq("5x5 ramp fetch", [fetch_extended(ramp, x, y)[0] for x, y in
                             [(-1, -1), (5, 5), (6, -1), (-2, 7), (9, 9)]], [-11, 44, -5, 58, 88])
    prod = _image(5, 5, 1, lambda x, y, k: x * y)
    ck.eq("5x5 x*y fetch", [fetch_extended(prod, x, y)[0] for x, y in [(-1, -1), (6, 6), (-1, 6)]],
          [-1, 23, -3])
    col = (1, 3, 2, [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    ck.eq("one-column fetch", [fetch_extended(col, x, y) for x, y in
                               [(1, 0), (1, 3), (0, -1), (0, -2)]],
          [[1, 2], [5, 6], [-1, 0], [-3, -2]])
    ck.eq("single-precision fetch", fetch_extended((2, 1, 1, [1.0, f32(1e-8)]), -1, 0), [2.0])

    # Kernel.
    ck.eq("weight 2 bits", to_bits(kernel_weight(2)), 0x3D4CCCCC)
    ck.eq("kernel sums to 1", f32(f32(f32(f32(kernel_weight(-2) + kernel_weight(-1)) +
                                          kernel_weight(0)) + kernel_weight(1)) +
                                  kernel_weight(2)), 1.0)
    table = [f32(kernel_weight(n) * kernel_weight(m)) for n in (2, 1, 0) for m in (2, 1, 0)]
    ck.eq("2-D weights", table, _singles([0.0024999997, 0.012499999, 0.02, 0.012499999, 0.0625,
                                          0.1, 0.02, 0.1, 0.16000001]))
    total = 0.0
    for n in OFFSETS:
        for m in OFFSETS:
            total = f32(total + f32(kernel_weight(n) * kernel_weight(m)))
    ck.eq("25 weights sum", total, f32(0.99999994))

    # Gaussian pyramid sizes.
    for (w, h), sizes in [((3, 3), [(3, 3), (2, 2)]), ((5, 5), [(5, 5), (3, 3), (2, 2)]),
                          ((17, 5), [(17, 5), (9, 3), (5, 2)]), ((9, 3), [(9, 3), (5, 2)]),
                          ((33, 17), [(33, 17), (17, 9), (9, 5), (5, 3), (3, 2)]),
                          ((3, 129), [(3, 129), (2, 65)]), ((2, 2), [(2, 2)]),
                          ((4, 7), [(4, 7), (2, 4)])]:
        pyr = build_gaussian_pyramid(_image(w, h, 1, lambda x, y, k: 0.0))
        ck.eq(f"pyramid of {w}x{h}", [p[:2] for p in pyr], sizes)
    for n, count in [(2, 1), (3, 2), (4, 2), (5, 3), (8, 3), (9, 4), (17, 5), (33, 6), (65, 7),
                     (1025, 11)]:
        ck.eq(f"level count {n}", level_count(n, n), count)
    ck.eq("level count 1025x513", level_count(1025, 513), 10)

    pyr = build_gaussian_pyramid(_image(9, 9, 1, lambda x, y, k: 1.0))
    ck.eq("constant 1.0 levels", [sorted(set(p[3])) for p in pyr],
          [[v] for v in _singles([1.0, 0.99999994, 0.9999998, 0.99999976])])
    ck.eq("constant 255 reduces", set(reduce_image(_image(5, 5, 1, lambda x, y, k: 255.0))[3]),
          {255.0})
    ck.eq("constant 0.5 reduces", set(reduce_image(_image(5, 5, 1, lambda x, y, k: 0.5))[3]),
          {f32(0.49999997)})
    for (px, py), want in [
            ((2, 2), [[-0.005, 0, 0], [0, 0.16000001, 0.02], [0, 0.02, 0.0024999997]]),
            ((0, 0), [[0.82000005, 0.049999997, 0], [0.049999997, 0.0024999997, 0], [0, 0, 0]]),
            ((4, 4), [[0, 0, 0], [0, 0.0024999997, 0.037499998], [0, 0.037499998, 0.5575]])]:
        impulse = _image(5, 5, 1, lambda x, y, k: 1.0 if (x, y) == (px, py) else 0.0)
        ck.eq(f"impulse at {(px, py)} reduces", _rows(reduce_image(impulse)),
              [_singles(r) for r in want])

    # Expansion.
    ck.eq("expand sizes", [expand_image(_image(w, h, 1, lambda x, y, k: 0.0))[:2] for w, h in
                           [(2, 2), (3, 5), (5, 5), (2, 65)]], [(3, 3), (5, 9), (9, 9), (3, 129)])
    ck.eq("constant 1.0 expands", expand_image(_image(2, 2, 1, lambda x, y, k: 1.0))[3], [1.0] * 9)
    big = expand_image(_image(5, 3, 2, lambda x, y, k: 37.25 + k))
    ck.eq("constant at odd positions",
          {big[3][(x + y * 9) * 2 + k] for y in (1, 3) for x in (1, 3, 5, 7) for k in (0, 1)},
          {37.25, 38.25})
    for row in _rows(expand_image(_image(3, 2, 1, lambda x, y, k: x))):
        ck.near("3x2 ramp expands", row, [0, 0.5, 1, 1.5, 1.9], 1e-5)
    for got, want in zip(_rows(expand_image((2, 2, 1, [1.0, 2.0, 3.0, 4.0]))),
                         [[1, 1.5, 1.9], [2, 2.5, 2.9], [2.8, 3.3, 3.7]]):
        ck.near("2x2 expands", got, want, 1e-5)

    # Laplacian and collapse.
    gauss = build_gaussian_pyramid(_image(9, 5, 3, lambda x, y, k: (x * 7 + y * 13 + k * 5) % 11))
    lap = build_laplacian_pyramid(gauss)
    ck.eq("laplacian sizes", [p[:3] for p in lap], [p[:3] for p in gauss])
    ck.eq("laplacian top", lap[-1], gauss[-1])
    ck.near("collapse restores", collapse_pyramid(lap)[3], gauss[0][3], 1e-4)
    one = [_image(3, 2, 1, lambda x, y, k: x - y)]
    ck.eq("one-level collapse", collapse_pyramid(build_laplacian_pyramid(one)), one[0])

    # Mix order: a*m + b*(1 - m), each step rounded; 0.1 is chosen so that reassociation shows.
    a, b, m = f32(200.0), f32(3.0), f32(0.1)
    ck.eq("mix order", mix_level((1, 1, 1, [a]), (1, 1, 1, [b]), (1, 1, 1, [m]))[3],
          [f32(f32(a * m) + f32(b * f32(1.0 - m)))])

    # Whole blend: an all-255 mask and an all-zero mask pick out their image up to truncation.
    w, h, c = 7, 4, 2
    one_img = bytes((x * 31 + 17) % 256 for x in range(w * h * c))
    two_img = bytes((x * 57 + 3) % 256 for x in range(w * h * c))
    out = pyramid_blend(w, h, c, one_img, two_img, bytes([255] * (w * h * c)))
    ck.eq("mask 255 follows image 1", all(abs(p - q) <= 1 for p, q in zip(out, one_img)), True)
    out = pyramid_blend(w, h, c, one_img, two_img, bytes(w * h * c))
    ck.eq("mask 0 follows image 2", all(abs(p - q) <= 1 for p, q in zip(out, two_img)), True)

    print(f"self-test: {ck.checks - ck.failures} passed, {ck.failures} failed")
    return ck.failures == 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(argv) not in (8, 9):
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    width, height, channels = (int(v) for v in argv[1:4])
    if width < 1 or height < 1 or not 1 <= channels <= 4:
        print("blend_reference: width and height must be at least 1, channels 1 to 4",
              file=sys.stderr)
        return 2
    size = width * height * channels
    buffers = []
    for path in argv[4:7]:
        with open(path, "rb") as f:
            data = f.read()
        if len(data) != size:
            print(f"blend_reference: {path} holds {len(data)} bytes, expected {size}",
                  file=sys.stderr)
            return 2
        buffers.append(data)
    with open(argv[7], "wb") as f:
        levels = int(argv[8]) if len(argv) == 9 else 0
        f.write(pyramid_blend(width, height, channels, *buffers, levels))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
