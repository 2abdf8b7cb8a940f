"""Samples of the GIMP 2.10 depth test (depth_tests.scm), and the check of its results.

  depth_data.py make DATA                   the raw input samples of every case
  depth_data.py check DATA OUT CLI FLOAT    compares each DEPTH line of OUT/results.txt with the
                                            same samples blended by CLI (sorvane-blend, on
                                            16-bit PNG files at --depth 16) or, for float
                                            samples, which no PNG holds, by FLOAT (float_blend);
                                            prints PASS/FAIL lines
Samples are in this machine's byte order: 16-bit integers, or floats of GIMP's 0 to 1 scale.
"""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gimp3"))
import pngio  # noqa: E402
from depth_patterns import mask_pattern, pattern  # noqa: E402

# (name, width, height, channels) as depth_tests.scm has them.
CASES = [("rgb", 61, 43, 3), ("rgb-selection", 61, 43, 3), ("graya-selection", 61, 43, 2),
         ("rgba-grey-levels", 61, 43, 4), ("rgb-levels", 61, 43, 3), ("gradient", 600, 6, 3)]
CHANNELS_OF_TYPE = {0: 3, 1: 4, 2: 1, 3: 2}


def inputs(name, width, height, channels):
    if name == "gradient":
        # About five 8-bit levels, 600 16-bit ones in a row; a white mask keeps image 1.
        ramp = [30000 + 2 * x for y in range(height) for x in range(width) for c in range(3)]
        return ramp, [65535 - v for v in ramp], [65535] * len(ramp), False
    return (pattern(width, height, channels, 1), pattern(width, height, channels, 2),
            mask_pattern(width, height, channels), True)


def pack(kind, values, outliers):
    if kind == "u16":
        return struct.pack("=%dH" % len(values), *values)
    floats = [v / 65535.0 for v in values]
    if outliers:  # a float image can hold samples outside 0 to 1
        for i in range(0, len(floats), 97):
            floats[i] = -0.25 if i % 2 else 1.5
    return struct.pack("=%df" % len(floats), *floats)


def unpack(kind, data):
    size = 2 if kind == "u16" else 4
    return struct.unpack("=%d%s" % (len(data) // size, "H" if kind == "u16" else "f"), data)


def crop(data, width, pixel_bytes, x, y, w, h):
    stride = width * pixel_bytes
    return b"".join(data[(y + r) * stride + x * pixel_bytes:(y + r) * stride + (x + w) *
                         pixel_bytes] for r in range(h))


def make(data_dir):
    for name, width, height, channels in CASES:
        *layers, outliers = inputs(name, width, height, channels)
        for kind in ("u16", "float"):
            for role, values in zip(("image1", "image2", "mask"), layers):
                path = os.path.join(data_dir, "%s-%s-%s.raw" % (name, kind, role))
                with open(path, "wb") as f:
                    f.write(pack(kind, values, outliers))


def reference(kind, w, h, channels, parts, out_path, cli, float_blend, settings):
    """The blend of the raw rectangles in parts, with settings (levels, mask mode) when given:
    the CLI's on 16-bit PNG files of them, or the engine's float path (float_blend) on float
    samples."""
    if kind == "float":
        subprocess.run([float_blend, str(w), str(h), str(channels)] + parts + [out_path] +
                       [str(v) for v in settings], check=True)
        with open(out_path, "rb") as f:
            return unpack(kind, f.read())
    pngs = []
    for path in parts:
        with open(path, "rb") as f:
            pngio.write_png16(path + ".png", w, h, channels, unpack(kind, f.read()))
        pngs.append(path + ".png")
    options = []
    if settings:
        levels, mode = settings
        options = ["--levels", levels, "--mask-mode", ("per-channel", "grey")[int(mode)]]
    subprocess.run([cli] + pngs + ["-o", out_path + ".png", "--depth", "16", "--quiet"] +
                   options, check=True)
    return pngio.read_png16(out_path + ".png")[3]


def check(data_dir, out_dir, cli, float_blend):
    failures = 0
    cases = 0

    def report(label, ok, detail=""):
        nonlocal failures
        print(("PASS %s" % label) if ok else ("FAIL %s: %s" % (label, detail)))
        failures += not ok

    with open(os.path.join(out_dir, "results.txt")) as f:
        lines = [line.split() for line in f if line.startswith("DEPTH ")]
    for _, name, tag, kind, width, height, channels, out_type, x, y, w, h, *settings in lines:
        cases += 1
        width, height, channels, x, y, w, h = map(int, (width, height, channels, x, y, w, h))
        out_channels = CHANNELS_OF_TYPE[int(out_type)]
        size = 2 if kind == "u16" else 4
        label = "%s %s" % (name, tag)
        parts = []
        for role in ("image1", "image2", "mask"):
            with open(os.path.join(data_dir, "%s-%s-%s.raw" % (name, kind, role)), "rb") as f:
                part = crop(f.read(), width, channels * size, x, y, w, h)
            path = os.path.join(out_dir, "%s-%s-%s-rect.raw" % (name, tag, role))
            with open(path, "wb") as f:
                f.write(part)
            parts.append(path)
        want = reference(kind, w, h, channels, parts,
                         os.path.join(out_dir, "%s-%s-reference" % (name, tag)), cli, float_blend,
                         settings)
        what = "the engine's float path" if kind == "float" else "sorvane-blend's 16-bit output"
        with open(os.path.join(out_dir, "%s-%s-blended.raw" % (name, tag)), "rb") as f:
            whole = f.read()
        got = unpack(kind, crop(whole, width, out_channels * size, x, y, w, h))
        if out_channels != channels:  # an opaque alpha added after each pixel
            opaque = 65535 if kind == "u16" else 1.0
            want = [v for p in range(len(want) // channels)
                    for v in list(want[p * channels:(p + 1) * channels]) + [opaque]]
        # Under a selection GIMP merges float pixels through it in linear RGB, a round trip
        # that moves samples by a few units in the last place (up to 7 seen): 2^-20 is a
        # sixty-fourth of a 16-bit step.
        tolerance = 2.0 ** -20 if kind == "float" and (x, y, w, h) != (0, 0, width, height) \
            else 0.0
        bad = [i for i, (a, b) in enumerate(zip(got, want)) if not abs(a - b) <= tolerance]
        report(label + ": samples equal " + what +
               (" within the merge's rounding" if tolerance else ""),
               len(got) == len(want) and not bad,
               "sample %d: %r, want %r" % (bad[0], got[bad[0]], want[bad[0]]) if bad else
               "lengths %d and %d" % (len(got), len(want)))
        if name == "gradient":
            row = h // 2
            levels = len(set(got[(row * w + i) * out_channels] for i in range(w)))
            print("INFO %s: %d distinct levels of %d in a row" % (label, levels, w))
            report(label + ": at least 500 levels", levels >= 500, "%d levels" % levels)
    report("every depth case ran", cases == len(CASES) * 4, "%d cases" % cases)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        sys.exit(check(*sys.argv[2:6]))
