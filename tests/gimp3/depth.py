# Images above 8 bits: 16-bit and float, linear, non-linear and perceptual. The "Blended" layer
# holds the CLI's 16-bit output on the layers' own 16-bit samples, or the engine's float path on
# their float samples (which no PNG file holds), and a fine gradient keeps its levels.
import os
import struct
import subprocess
import sys
import tempfile

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())
sys.path.insert(0, os.environ["SORVANE_TESTS"])
from depth_patterns import mask_pattern, pattern  # noqa: E402

CLI = os.environ["SORVANE_CLI"]
FLOAT_BLEND = os.environ["SORVANE_FLOAT_BLEND"]
SUCCESS = Gimp.PDBStatusType.SUCCESS

# (precision, sample type, curve of the layers' own format)
PRECISIONS = [
    (Gimp.Precision.U16_LINEAR, "u16", "linear"),
    (Gimp.Precision.U16_NON_LINEAR, "u16", "non-linear"),
    (Gimp.Precision.U16_PERCEPTUAL, "u16", "perceptual"),
    (Gimp.Precision.FLOAT_LINEAR, "float", "linear"),
    (Gimp.Precision.FLOAT_NON_LINEAR, "float", "non-linear"),
]
COMPONENTS = {("gray", "linear"): "Y", ("gray", "non-linear"): "Y'", ("gray", "perceptual"): "Y~",
              ("rgb", "linear"): "RGB", ("rgb", "non-linear"): "R'G'B'",
              ("rgb", "perceptual"): "R~G~B~"}
TYPES = {1: Gimp.ImageType.GRAY_IMAGE, 2: Gimp.ImageType.GRAYA_IMAGE,
         3: Gimp.ImageType.RGB_IMAGE, 4: Gimp.ImageType.RGBA_IMAGE}


def format_name(channels, kind, curve):
    base = COMPONENTS[("gray" if channels <= 2 else "rgb", curve)]
    return base + ("A" if channels in (2, 4) else "") + " " + kind


def pack(kind, values, outliers=True):
    """values: 16-bit integers; float samples are those over 65535, with outliers some pushed
    out of 0 to 1 (a float image can hold them)."""
    if kind == "u16":
        return struct.pack("<%dH" % len(values), *values)
    floats = [v / 65535.0 for v in values]
    for i in range(0, len(floats), 97 if outliers else len(floats) + 1):
        floats[i] = -0.25 if i % 2 else 1.5
    return struct.pack("<%df" % len(floats), *floats)


def unpack(kind, data):
    code = "H" if kind == "u16" else "f"
    return struct.unpack("<%d%s" % (len(data) // (2 if kind == "u16" else 4), code), data)


def make_image(width, height, channels, precision, kind, curve, datas):
    image = Gimp.Image.new_with_precision(width, height, Gimp.ImageBaseType.GRAY if channels <= 2
                                          else Gimp.ImageBaseType.RGB, precision)
    name = format_name(channels, kind, curve)
    layers = []
    for role, data in zip(("image1", "image2", "mask"), datas):
        layer = Gimp.Layer.new(image, role, width, height, TYPES[channels], 100.0,
                               Gimp.LayerMode.NORMAL)
        buffer = layer.get_buffer()
        buffer.set(Gegl.Rectangle.new(0, 0, width, height), name, data)
        buffer.flush()
        layers.append(layer)
    add_layers_top_down(image, layers)
    return image, layers


def read_samples(layer, rect, name):
    buffer = layer.get_buffer()
    return bytes(buffer.get(Gegl.Rectangle.new(*rect), 1.0, name, Gegl.AbyssPolicy.NONE))


def reference(kind, rect, channels, inputs, settings=None):
    """The blend of the three rectangles' samples with settings (levels, mask mode) when given:
    the CLI's at --depth 16 on 16-bit PNG files of them, float_blend's on float samples."""
    w, h = rect[2], rect[3]
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, n) for n in ("1", "2", "m", "out")]
        if kind == "u16":
            for path, data in zip(paths, inputs):
                pngio.write_png16(path, w, h, channels, unpack(kind, data))
            options = []
            if settings:
                options = ["--levels", str(settings[0]),
                           "--mask-mode", ("per-channel", "grey")[settings[1]]]
            subprocess.run([CLI] + paths[:3] + ["-o", paths[3], "--depth", "16", "--quiet"] +
                           options, check=True)
            samples = pngio.read_png16(paths[3])[3]
            return struct.pack("<%dH" % len(samples), *samples)
        for path, data in zip(paths, inputs):
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run([FLOAT_BLEND, str(w), str(h), str(channels)] + paths +
                       [str(v) for v in settings or ()], check=True)
        with open(paths[3], "rb") as f:
            return f.read()


def with_alpha(kind, data, channels):
    """The blend's samples with an opaque alpha after each pixel."""
    size = 2 if kind == "u16" else 4
    opaque = struct.pack("<H", 65535) if kind == "u16" else struct.pack("<f", 1.0)
    step = channels * size
    return b"".join(data[i:i + step] + opaque for i in range(0, len(data), step))


def blend_case(label, width, height, channels, precision, kind, curve, datas, selection=None,
               settings=None):
    """Runs the blend, through plug-in-sorvane-blend-layers2 with settings (levels, mask mode)
    when given; returns the result's samples in its rectangle (or None on failure)."""
    image, layers = make_image(width, height, channels, precision, kind, curve, datas)
    name = format_name(channels, kind, curve)
    whole = (0, 0, width, height)
    # The layers hold exactly what was written: their own format is the one named here.
    stored = [read_samples(l, whole, name) for l in layers]
    check(label + ": layers store the samples as written",
          stored == list(datas), "the layers' own format is not " + name)
    rect = whole
    if selection:
        image.select_rectangle(Gimp.ChannelOps.REPLACE, *selection)
        rect = selection
    inputs = [read_samples(l, rect, name) for l in layers]
    if settings:
        status, text = run_blend_layers(image, *layers, settings, BLEND_LAYERS + "2")
    else:
        status, text = run_blend(image)
    got = None
    if check_equal(label + ": status", (status, text), (SUCCESS, None)):
        result = image.get_layers()[0]
        out_channels = channels + 1 if selection and channels in (1, 3) else channels
        check_equal(label + ": result type", result.type(), TYPES[out_channels])
        out_name = format_name(out_channels, kind, curve)
        got = read_samples(result, rect, out_name)
        want = reference(kind, rect, channels, inputs, settings)
        what = "the CLI's 16-bit output" if kind == "u16" else "the engine's float path"
        if out_channels != channels:
            want = with_alpha(kind, want, channels)
        if selection and kind == "float":
            # GIMP merges the result through the selection, compositing float pixels in linear
            # RGB: a round trip of the format that moves samples by a few units in the last
            # place even where the selection is full (up to 7 seen), far below a 16-bit step.
            check(label + ": samples equal " + what + " within the merge's rounding",
                  *nearly_equal(unpack(kind, got), unpack(kind, want)))
        else:
            check(label + ": samples equal " + what, got == want,
                  first_difference(unpack(kind, got), unpack(kind, want)))
        if selection:
            # Outside the rectangle the layer holds what GIMP gives a new layer: zeros.
            full = bytearray(read_samples(result, whole, out_name))
            size = len(full) // (width * height)
            x, y, w, h = rect
            for row in range(h):
                start = ((y + row) * width + x) * size
                full[start:start + w * size] = bytes(w * size)
            check(label + ": nothing written outside the rectangle", not any(full),
                  "a non-zero sample outside %r" % (rect,))
        after = [read_samples(l, whole, name) for l in layers]
        check(label + ": inputs only read", after == stored, "an input layer changed")
    image.delete()
    return got


def nearly_equal(got, want):
    """(ok, detail): equal lengths and every sample within 2^-20 (a sixty-fourth of a 16-bit
    step) of the reference."""
    if len(got) != len(want):
        return False, "length %d, want %d" % (len(got), len(want))
    for i, (a, b) in enumerate(zip(got, want)):
        if not abs(a - b) <= 2.0 ** -20:
            return False, "sample %d: %r, want %r" % (i, a, b)
    return True, ""


def first_difference(got, want):
    if len(got) != len(want):
        return "length %d, want %d" % (len(got), len(want))
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b and not (a != a and b != b):
            return "first difference at sample %d: %r, want %r" % (i, a, b)
    return ""


W, H = 61, 43
for precision, kind, curve in PRECISIONS:
    tag = "%s %s" % (kind, curve)
    # Then levels and the grey mask mode: the mask's channels have edges of their own.
    for channels, selection, settings in ((3, None, None), (3, (9, 6, 37, 25), None),
                                          (2, (9, 6, 37, 25), None), (4, None, (3, 1)),
                                          (3, (9, 6, 37, 25), (2, 0))):
        label = "%s %d channels%s%s" % (tag, channels, " selection" if selection else "",
                                        " levels %d mask mode %d" % settings if settings else "")
        datas = [pack(kind, d) for d in (pattern(W, H, channels, 1), pattern(W, H, channels, 2),
                                         mask_pattern(W, H, channels))]
        blend_case(label, W, H, channels, precision, kind, curve, datas, selection, settings)

    # A fine gradient under a white mask: about five 8-bit levels, 600 16-bit ones per row.
    GW, GH = 600, 6
    ramp = [30000 + 2 * x for y in range(GH) for x in range(GW) for c in range(3)]
    datas = [pack(kind, d, outliers=False)
             for d in (ramp, [65535 - v for v in ramp], [65535] * (GW * GH * 3))]
    got = blend_case(tag + " gradient", GW, GH, 3, precision, kind, curve, datas)
    if got is not None:
        samples = unpack(kind, got)
        row = GH // 2
        levels = len(set(samples[(row * GW + x) * 3] for x in range(GW)))
        print("INFO %s gradient: %d distinct levels of %d in a row" % (tag, levels, GW))
        check(tag + " gradient keeps at least 500 levels", levels >= 500, "%d levels" % levels)

finish()
