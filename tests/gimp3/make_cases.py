"""Writes the pixel test cases: for each, the three layers as PNG files, the rectangles the CLI
blends (cli-image1.png, cli-image2.png, cli-mask.png) and case.json, which tells the GIMP test
how to build the image. Usage: make_cases.py OUTDIR
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngio  # noqa: E402

KINDS = {"gray": 1, "gray-alpha": 2, "rgb": 3, "rgba": 4}


def pattern(width, height, channels, seed):
    """Smooth gradients with hashed noise on top: structure for every band, every byte value."""
    out = bytearray(width * height * channels)
    i = 0
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                h = (x * 73856093 ^ y * 19349663 ^ (c + 1) * 83492791 ^ seed * 2654435761)
                h = (h ^ (h >> 13)) * 1274126177 & 0xFFFFFFFF
                noise = (h >> 8) % 64
                ramp = ((x * (3 + c + seed)) + (y * (5 - c + seed))) % 192
                out[i] = (ramp + noise) % 256
                i += 1
    return bytes(out)


def mask_pattern(width, height, channels):
    """White on the left, black on the right, a ragged edge, full range in every channel."""
    out = bytearray(width * height * channels)
    i = 0
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                edge = width // 2 + ((y * (c + 2)) % 7) - 3
                out[i] = 255 if x < edge else (0 if x > edge + 2 else 128)
                i += 1
    return bytes(out)


def make_case(root, name, channels, image_size, sizes, offsets, selection, result="same",
              feather=0, linear=False, settings=None, procedure=None, mask_alpha=False):
    """sizes: whole sizes of image 1, image 2, mask; selection: (x, y, w, h) or None, an ellipse
    with that feather radius when feather is given. result: "same" when Blended has image 1's
    type, "opaque" or "faded" when it has the alpha variant (opaque inside the rectangle, or
    fading). linear: an 8-bit linear image that holds the layers' bytes as stored. settings:
    (levels, mask mode) given to the script procedure `procedure`, written to settings.txt for
    the CLI's --levels and --mask-mode (0 per-channel, 1 grey). mask_alpha:
    the mask layer gets an alpha channel in GIMP."""
    folder = os.path.join(root, name)
    os.makedirs(folder, exist_ok=True)
    layers = []
    datas = []
    for k, (role, (w, h), (ox, oy)) in enumerate(zip(("image1", "image2", "mask"), sizes, offsets)):
        data = mask_pattern(w, h, channels) if role == "mask" else pattern(w, h, channels, k + 1)
        pngio.write_png(os.path.join(folder, role + ".png"), w, h, channels, data)
        layers.append({"role": role, "file": role + ".png", "size": [w, h], "offsets": [ox, oy]})
        datas.append((w, data))
    # The canvas rectangle all three layers share, in each layer's own coordinates; "rect" is
    # image 1's.
    if selection:
        sx, sy, sw, sh = selection
        if feather:
            # Feathered wider than the layers (all at the origin here): its bounds are image 1's
            # whole layer, of which it selects only part.
            assert sx < feather and sx + sw + feather > sizes[0][0] and offsets == [(0, 0)] * 3
            sx, sy = 0, 0
            sw, sh = sizes[0]
    else:
        sx, sy = offsets[0]
        sw, sh = sizes[0]
    rects = [[sx - ox, sy - oy, sw, sh] for ox, oy in offsets]
    for role, (w, data), rect in zip(("image1", "image2", "mask"), datas, rects):
        part = pngio.crop(w, channels, data, *rect)
        pngio.write_png(os.path.join(folder, "cli-" + role + ".png"), rect[2], rect[3], channels,
                        part)
    if settings:
        with open(os.path.join(folder, "settings.txt"), "w") as f:
            f.write("%d %d\n" % settings)
    with open(os.path.join(folder, "case.json"), "w") as f:
        json.dump({"name": name, "channels": channels, "image_size": list(image_size),
                   "layers": layers, "selection": list(selection) if selection else None,
                   "feather": feather, "linear": linear, "result": result, "rect": rects[0],
                   "settings": list(settings) if settings else None, "procedure": procedure,
                   "mask_alpha": mask_alpha},
                  f, indent=1)


def main():
    root = sys.argv[1]
    w, h = 61, 43
    zero = [(0, 0)] * 3
    for kind, channels in KINDS.items():
        make_case(root, kind, channels, (w, h), [(w, h)] * 3, zero, None)
        # Without alpha, what lies around the selection becomes transparent.
        make_case(root, kind + "-selection", channels, (w, h), [(w, h)] * 3, zero, (9, 6, 37, 25),
                  "same" if channels in (2, 4) else "opaque")
    # A feathered ellipse fades into the layers below.
    make_case(root, "rgb-feathered", 3, (w, h), [(w, h)] * 3, zero, (3, 3, 55, 37), "faded",
              feather=10)
    # All of the layer selected fully is as good as no selection: image 1's type.
    make_case(root, "rgb-all-selected", 3, (w, h), [(w, h)] * 3, zero, (0, 0, w, h))
    # Layers moved apart, paired where they lie on the canvas under a selection inside all three.
    make_case(root, "rgb-moved-apart", 3, (90, 70), [(w, h)] * 3, [(13, 8), (20, 2), (5, 15)],
              (22, 16, 30, 20), "opaque")
    make_case(root, "rgba-moved-apart", 4, (90, 70), [(w, h)] * 3, [(13, 8), (20, 2), (5, 15)],
              (22, 16, 30, 20))
    # An 8-bit linear image: its stored bytes in, the blend's bytes out.
    make_case(root, "rgb-linear", 3, (w, h), [(w, h)] * 3, zero, None, linear=True)
    make_case(root, "gray-alpha-linear", 2, (w, h), [(w, h)] * 3, zero, (9, 6, 37, 25),
              linear=True)
    # Image 1 moved inside a larger image: the result must lie where image 1 lies.
    make_case(root, "rgb-offsets", 3, (90, 70), [(w, h)] * 3, [(13, 8)] * 3, None)
    # Different whole sizes, equal bounds through a selection inside all three.
    make_case(root, "rgba-sizes", 4, (80, 60), [(w, h), (72, 50), (64, 45)], zero, (5, 4, 40, 30))
    # Levels and the grey mask mode through both script procedures' new arguments. The mask's
    # channels have edges of their own, so that its grey differs from each channel.
    layers2 = "plug-in-sorvane-blend-layers2"
    make_case(root, "rgb-levels-2", 3, (w, h), [(w, h)] * 3, zero, None, settings=(2, 0),
              procedure="plug-in-sorvane-blend-layers")
    make_case(root, "rgba-grey-levels-3", 4, (w, h), [(w, h)] * 3, zero, (9, 6, 37, 25),
              settings=(3, 1), procedure=layers2)
    make_case(root, "rgb-grey-mask-alpha", 3, (w, h), [(w, h)] * 3, zero, None, settings=(0, 1),
              procedure=layers2, mask_alpha=True)
    make_case(root, "gray-alpha-grey-levels-4", 2, (w, h), [(w, h)] * 3, zero, None,
              settings=(4, 1), procedure="plug-in-sorvane-blend-layers")


if __name__ == "__main__":
    main()
