"""Checks the lines layer_mask_tests.scm wrote (see there) against sorvane-blend and GIMP's own
composites.

layer_mask_check.py PNG_DIR CLI: prints PASS and FAIL lines; exit status 1 when any failed or
when fewer cases ran than the script makes.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gimp3"))
import pngio  # noqa: E402

failures = 0
passes = 0


def check(name, ok, detail=""):
    global failures, passes
    if ok:
        passes += 1
        print("PASS " + name)
    else:
        failures += 1
        print("FAIL %s: %s" % (name, detail))


def srgb_byte(opacity):
    """The 8-bit sRGB encoding of a linear value 0..1, as a perceptual 8-bit layer stores it."""
    v = opacity * 12.92 if opacity <= 0.0031308 else 1.055 * opacity ** (1 / 2.4) - 0.055
    return int(v * 255 + 0.5)


def srgb_u16(opacity):
    v = opacity * 12.92 if opacity <= 0.0031308 else 1.055 * opacity ** (1 / 2.4) - 0.055
    return int(v * 65535 + 0.5)


def read_raw_mask(png, name, depth=8):
    """The mask's samples as integers; 16-bit ones as the machine (little-endian) holds them."""
    with open(os.path.join(png, name), "rb") as f:
        data = f.read()
    if depth == 8:
        return list(data)
    return [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]


def read_any(path, depth):
    """(width, height, channels, bytes per pixel, bytes) of an 8- or 16-bit PNG."""
    width, height, channels, data = pngio.read_png(path, depth)
    return width, height, channels, channels * depth // 8, data


def crop_to(png, src, x, y, w, h, dst, depth):
    width, _, channels, step, data = read_any(os.path.join(png, src), depth)
    pngio.write_png(dst, w, h, channels, pngio.crop(width, step, data, x, y, w, h), depth)


def check_case(png, cli, fields):
    name, result = fields[0], fields[1]
    x, y, w, h = (int(v) for v in fields[2:6])
    in1, in2, mask = fields[6:9]
    x2, y2, levels, depth = int(fields[9]), int(fields[10]), fields[11], int(fields[12])
    crops = [os.path.join(png, "%s-%s-rect.png" % (name, role)) for role in ("1", "2", "m")]
    crop_to(png, in1, x, y, w, h, crops[0], depth)
    crop_to(png, in2, x2, y2, w, h, crops[1], depth)
    crop_to(png, mask, x, y, w, h, crops[2], depth)
    out = os.path.join(png, name + "-cli.png")
    run = subprocess.run([cli, *crops, "-o", out, "--quiet", "--mask-mode", "grey",
                          "--levels", levels, "--depth", str(depth)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        check(name + ": sorvane-blend takes the exported layers", False, run.stderr.strip())
        return
    _, _, cli_channels, _, want = read_any(out, depth)
    bw, bh, channels, step, blended = read_any(os.path.join(png, name + "-blended.png"), depth)
    got = pngio.crop(bw, step, blended, x, y, w, h)
    if result == "same":
        check(name + ": the blend is sorvane-blend's, byte for byte",
              channels == cli_channels and got == want,
              "%d bytes of %d differ" % (sum(a != b for a, b in zip(got, want)), len(want)))
    else:
        colours_equal = all(
            got[i * channels:i * channels + cli_channels] == want[i * cli_channels:
                                                                  (i + 1) * cli_channels]
            for i in range(w * h))
        opaque = all(got[i * channels + cli_channels] == 255 for i in range(w * h))
        check(name + ": sorvane-blend's colours, opaque", colours_equal and opaque)
    outside = bytearray(blended)
    for row in range(y, y + h):
        start = (row * bw + x) * step
        outside[start:start + w * step] = bytes(w * step)
    check(name + ": nothing written outside the rectangle", not any(outside))


def check_far(png, fields):
    name, blended, merged = fields[0], fields[1], fields[2]
    ranges = [(int(fields[3]), int(fields[4])), (int(fields[5]), int(fields[6]))]
    width, height, channels, got = pngio.read_png(os.path.join(png, blended))
    _, _, merged_channels, want = pngio.read_png(os.path.join(png, merged))
    worst = 0
    for x0, x1 in ranges:
        for yy in range(height):
            for xx in range(x0, x1 + 1):
                for c in range(min(channels, merged_channels, 3)):
                    a = got[(yy * width + xx) * channels + c]
                    b = want[(yy * width + xx) * merged_channels + c]
                    worst = max(worst, abs(a - b))
    # The byte blend truncates values a hair below image 1's, one level at most.
    check(name + ": far from the soft band the blend is GIMP's composite", worst <= 1,
          "largest difference %d" % worst)


def check_opacity(png, fields):
    name, raw, merged, space, depth = fields[0], fields[1], fields[2], fields[3], int(fields[4])
    mask = read_raw_mask(png, raw, depth)
    top = 255 if depth == 8 else 65535
    if depth == 8:
        _, _, channels, composite = pngio.read_png(os.path.join(png, merged))
    else:
        _, _, channels, composite = pngio.read_png16(os.path.join(png, merged))
    encode = srgb_byte if depth == 8 else srgb_u16
    worst = 0
    for i, m in enumerate(mask):
        want = encode(m / top) if space == "LINEAR" else m
        worst = max(worst, abs(composite[i * channels] - want))
    # A mask whose small values an sRGB reading would change a lot (1 of 255 would be 13).
    spread = (min(mask) == 0 and max(mask) >= top * 49 // 50 and
              any(0 < m < top // 64 for m in mask))
    check(name + ": the mask's samples are the composite's opacity", worst <= 1 and spread,
          "largest difference %d, mask values %d to %d" % (worst, min(mask), max(mask)))


def main():
    png, cli = sys.argv[1], sys.argv[2]
    cases = 0
    with open(os.path.join(png, "results.txt")) as f:
        lines = [line.split() for line in f]
    for fields in lines:
        if not fields:
            continue
        kind, rest = fields[0], fields[1:]
        if kind == "MASK":
            name, raw, w, h, depth = rest[0], rest[1], int(rest[2]), int(rest[3]), int(rest[4])
            data = read_raw_mask(png, raw)
            if depth == 8:
                pngio.write_png(os.path.join(png, name + "-mask.png"), w, h, 1, data)
            else:
                values = [data[i] | data[i + 1] << 8 for i in range(0, len(data), 2)]
                pngio.write_png16(os.path.join(png, name + "-mask.png"), w, h, 1, values)
        elif kind == "CASE":
            cases += 1
            check_case(png, cli, rest)
        elif kind == "FAR":
            check_far(png, rest)
        elif kind == "OPACITY":
            check_opacity(png, rest)
    check("every pixel case ran", cases >= 10, "only %d" % cases)
    print("%d checks passed, %d failed" % (passes, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
