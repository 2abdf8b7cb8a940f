#!/usr/bin/env python3
"""Compares the engine with the independent Python model, byte for byte.

  compare_blend.py RAW_BLEND_TOOL

Runs the model's self-test, then blends a table of deterministic inputs with both and compares
every output byte, for each of the engine's schedules. Prints the first differing position of
any case that disagrees and exits non-zero.
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "blend_reference.py")

# The engine's entry points: the plug-in's call, the literal schedule, and explicit thread counts.
SCHEDULES = ["default", "literal", "threads=1", "threads=3"]


def noise(seed, count):
    """Deterministic bytes from a 32-bit linear congruential generator."""
    state = seed & 0xFFFFFFFF
    out = bytearray(count)
    for i in range(count):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = state >> 24
    return bytes(out)


def pattern(kind, w, h, c, seed):
    """A byte image of w x h x c samples of the named kind."""
    if kind == "noise":
        return noise(seed, w * h * c)
    if kind.startswith("fill"):
        return bytes([int(kind[4:])]) * (w * h * c)
    out = bytearray(w * h * c)
    for y in range(h):
        for x in range(w):
            for k in range(c):
                if kind == "ramp":  # smooth, channel-dependent gradient
                    v = (x * 255 // max(w - 1, 1) + y * 97 // max(h - 1, 1) + k * 40) % 256
                elif kind == "extremes":  # 0/255 checkerboard: strongest overshoot and clamping
                    v = 255 * ((x + y + k) % 2)
                elif kind == "left":  # sharp vertical edge: 255 left half, 0 right half
                    v = 255 if 2 * x < w else 0
                elif kind == "top":  # sharp horizontal edge
                    v = 255 if 2 * y < h else 0
                elif kind == "diagonal":
                    v = 255 if x * h > y * w else 0
                elif kind == "channels":  # each channel a different mask
                    v = (0, 255, 128, 64)[k] if x % 3 else (255, 0, 1, 254)[k]
                else:
                    raise ValueError(kind)
                out[(x + y * w) * c + k] = v
    return bytes(out)


# width, height, channels, image 1, image 2, mask
CASES = [
    (1, 1, 1, "noise", "noise", "noise"),
    (1, 1, 4, "fill200", "fill3", "fill128"),
    (2, 2, 3, "noise", "ramp", "left"),
    (3, 5, 1, "ramp", "noise", "fill255"),
    (3, 5, 2, "noise", "noise", "fill0"),
    (7, 4, 4, "noise", "extremes", "channels"),
    (7, 4, 3, "extremes", "noise", "fill128"),
    (9, 9, 1, "noise", "noise", "diagonal"),
    (9, 9, 4, "ramp", "extremes", "noise"),
    (10, 17, 2, "noise", "ramp", "top"),
    (10, 17, 3, "fill255", "fill0", "left"),
    (22, 6, 1, "noise", "noise", "noise"),
    (22, 6, 4, "extremes", "ramp", "diagonal"),
    (33, 3, 3, "noise", "noise", "left"),
    (1, 9, 2, "noise", "extremes", "top"),
    (17, 1, 1, "ramp", "noise", "left"),
    (5, 33, 4, "noise", "noise", "fill255"),
    (16, 16, 1, "extremes", "fill0", "noise"),
    (6, 2, 3, "noise", "noise", "channels"),
    (40, 30, 3, "noise", "ramp", "diagonal"),
    (31, 29, 4, "noise", "noise", "noise"),
    (65, 3, 2, "ramp", "noise", "left"),  # already grid-sized: the resampling is the identity
    (1000, 3, 2, "noise", "noise", "diagonal"),  # long and thin: two levels only
    # Side 4096 is the first whose round trip through the grid repeats a column (or row).
    (4096, 1, 1, "noise", "noise", "fill0"),
    (1, 4096, 1, "noise", "noise", "top"),
]
# Blends stopped after fewer levels (the seventh field): one level (the mix of the grid images),
# two, and more, on grids with more levels than that.
LEVEL_CASES = [
    (9, 9, 1, "noise", "noise", "diagonal", 1),
    (22, 6, 4, "extremes", "ramp", "left", 1),
    (40, 30, 3, "noise", "ramp", "diagonal", 2),
    (31, 29, 4, "noise", "noise", "noise", 3),
    (17, 18, 2, "ramp", "noise", "top", 4),
    (1000, 3, 2, "noise", "noise", "left", 1),
]
# A sweep over small sizes, so that every small side meets the index maps and the borders.
MASK_KINDS = ["noise", "left", "top", "diagonal", "channels", "fill128"]
CASES += [(w, 1 + (w * 7) % 13, 1 + w % 4, "noise", "noise", MASK_KINDS[w % len(MASK_KINDS)])
          for w in range(1, 21)]
CASES += LEVEL_CASES


def first_difference(want, got, w, c):
    for i, (p, q) in enumerate(zip(want, got)):
        if p != q:
            pixel, k = divmod(i, c)
            y, x = divmod(pixel, w)
            return f"byte {i} (x {x}, y {y}, channel {k}): reference {p}, engine {q}"
    return f"lengths differ: reference {len(want)}, engine {len(got)}"


def run_case(tool, workdir, index, case):
    w, h, c, kind1, kind2, kind_mask = case[:6]
    levels = case[6] if len(case) > 6 else 0
    name = f"{w}x{h}x{c} {kind1}/{kind2}/mask {kind_mask}" + (f", {levels} levels" if levels else "")
    paths = [os.path.join(workdir, f"case{index}_{part}.raw") for part in ("1", "2", "mask")]
    for seed, (path, kind) in enumerate(zip(paths, (kind1, kind2, kind_mask))):
        with open(path, "wb") as f:
            f.write(pattern(kind, w, h, c, seed * 7919 + index * 104729 + 1))
    sizes = [str(w), str(h), str(c)]

    ref_out = os.path.join(workdir, f"case{index}_ref.raw")
    level_args = [str(levels)] if levels else []
    result = subprocess.run([sys.executable, REFERENCE, *sizes, *paths, ref_out, *level_args],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return False, [f"FAIL {name}: reference failed: {result.stderr.strip()}"]
    with open(ref_out, "rb") as f:
        want = f.read()

    lines, ok = [], True
    for schedule in SCHEDULES:
        out = os.path.join(workdir, f"case{index}_{schedule}.raw")
        options = [schedule] + ([f"levels={levels}"] if levels else [])
        result = subprocess.run([tool, *sizes, *paths, out, *options], capture_output=True,
                                text=True)
        if result.returncode != 0:
            ok = False
            lines.append(f"FAIL {name} [{schedule}]: engine failed: {result.stderr.strip()}")
            continue
        with open(out, "rb") as f:
            got = f.read()
        if got != want:
            ok = False
            lines.append(f"FAIL {name} [{schedule}]: {first_difference(want, got, w, c)}")
    if ok:
        lines.append(f"ok   {name}")
    return ok, lines


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    tool = argv[1]

    result = subprocess.run([sys.executable, REFERENCE, "--self-test"], capture_output=True,
                            text=True)
    print(result.stdout, end="")
    print(result.stderr, end="", file=sys.stderr)
    self_test_ok = result.returncode == 0

    with tempfile.TemporaryDirectory(prefix="sorvane-reference-") as workdir:
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            futures = [pool.submit(run_case, tool, workdir, i, case)
                       for i, case in enumerate(CASES)]
            results = [f.result() for f in futures]
    for _, lines in results:
        print("\n".join(lines))
    passed = sum(ok for ok, _ in results)
    failed = len(results) - passed
    print(f"engine against reference: {passed} passed, {failed} failed")
    return 0 if self_test_ok and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
