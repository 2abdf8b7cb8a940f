"""Helpers for the Python-Fu batch tests that run inside GIMP 3 (see inside.sh).

Each test file does `exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())` (the batch
interpreter has no __file__), calls `check` for every expectation, and `finish()` last, which
exits non-zero when anything failed. Each check prints one PASS or FAIL line.
"""

import json
import os
import sys

import gi

gi.require_version("Gimp", "3.0")
gi.require_version("Gegl", "0.4")
from gi.repository import Gegl, Gimp, Gio  # noqa: E402

sys.path.insert(0, os.environ["SORVANE_TESTS"])
import pngio  # noqa: E402

CASES = os.environ["SORVANE_CASES"]
OUT = os.environ["SORVANE_OUT"]
PDB = Gimp.get_pdb()
BLEND = "plug-in-sorvane-blend"
BLEND_LAYERS = "plug-in-sorvane-blend-layers"

_failures = []


def check(name, ok, detail=""):
    if ok:
        print("PASS " + name, flush=True)
    else:
        _failures.append(name)
        print("FAIL %s: %s" % (name, detail), flush=True)
    return ok


def check_equal(name, got, want):
    return check(name, got == want, "got %r, want %r" % (got, want))


def finish():
    print("%d failure(s)" % len(_failures), flush=True)
    if _failures:
        sys.exit(1)  # gimp-console then exits with 64; a normal end gives 0


# ---- images and layers -----------------------------------------------------------------------

FORMATS = {1: "Y' u8", 2: "Y'A u8", 3: "R'G'B' u8", 4: "R'G'B'A u8"}
# The stored bytes of an 8-bit linear image.
LINEAR_FORMATS = {1: "Y u8", 2: "YA u8", 3: "RGB u8", 4: "RGBA u8"}


def new_image(width, height, gray=False):
    base = Gimp.ImageBaseType.GRAY if gray else Gimp.ImageBaseType.RGB
    return Gimp.Image.new(width, height, base)


def load_layer(image, path, name=None):
    layer = Gimp.file_load_layer(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(path))
    if name:
        layer.set_name(name)
    return layer


def add_layers_top_down(image, layers):
    """Inserts the layers so that the stack reads top to bottom in the given order."""
    for layer in reversed(layers):
        image.insert_layer(layer, None, 0)


def fill_layer(image, name, width, height, image_type, value):
    """A layer of constant bytes (value for every channel)."""
    layer = Gimp.Layer.new(image, name, width, height, image_type, 100.0, Gimp.LayerMode.NORMAL)
    channels = {Gimp.ImageType.GRAY_IMAGE: 1, Gimp.ImageType.GRAYA_IMAGE: 2,
                Gimp.ImageType.RGB_IMAGE: 3, Gimp.ImageType.RGBA_IMAGE: 4}[image_type]
    write_bytes(layer, 0, 0, width, height, channels, bytes([value]) * (width * height * channels))
    return layer


def write_bytes(layer, x, y, w, h, channels, data, formats=FORMATS):
    buffer = layer.get_buffer()
    buffer.set(Gegl.Rectangle.new(x, y, w, h), formats[channels], data)
    buffer.flush()
    layer.update(x, y, w, h)


def read_bytes(layer, x, y, w, h, channels, formats=FORMATS):
    buffer = layer.get_buffer()
    data = buffer.get(Gegl.Rectangle.new(x, y, w, h), 1.0, formats[channels],
                      Gegl.AbyssPolicy.NONE)
    return bytes(data)


def case_formats(case):
    return LINEAR_FORMATS if case.get("linear") else FORMATS


def offsets(layer):
    result = layer.get_offsets()
    return tuple(result[-2:])


def layer_ids(image):
    return [layer.get_id() for layer in image.get_layers()]


def load_case(name):
    with open(os.path.join(CASES, name, "case.json")) as f:
        case = json.load(f)
    case["dir"] = os.path.join(CASES, name)
    return case


def case_image(case):
    """The image of a pixel case: image 1, image 2, mask from top to bottom, offsets and
    selection as the case gives them."""
    width, height = case["image_size"]
    image = new_image(width, height, gray=case["channels"] <= 2)
    if case.get("linear"):
        image.convert_precision(Gimp.Precision.U8_LINEAR)
    layers = []
    for entry in case["layers"]:
        path = os.path.join(case["dir"], entry["file"])
        if case.get("linear"):
            # Loading a file would convert its colours; the case's bytes are the stored ones.
            w, h, channels, data = pngio.read_png(path)
            types = {1: Gimp.ImageType.GRAY_IMAGE, 2: Gimp.ImageType.GRAYA_IMAGE,
                     3: Gimp.ImageType.RGB_IMAGE, 4: Gimp.ImageType.RGBA_IMAGE}
            layer = Gimp.Layer.new(image, entry["role"], w, h, types[channels], 100.0,
                                   Gimp.LayerMode.NORMAL)
            write_bytes(layer, 0, 0, w, h, channels, data, LINEAR_FORMATS)
        else:
            layer = load_layer(image, path, entry["role"])
        layers.append(layer)
    add_layers_top_down(image, layers)
    for layer, entry in zip(layers, case["layers"]):
        layer.set_offsets(*entry["offsets"])
    if case["selection"]:
        if case.get("feather"):
            Gimp.context_set_feather(True)
            Gimp.context_set_feather_radius(case["feather"], case["feather"])
            image.select_ellipse(Gimp.ChannelOps.REPLACE, *case["selection"])
            Gimp.context_set_feather(False)
        else:
            image.select_rectangle(Gimp.ChannelOps.REPLACE, *case["selection"])
    return image, layers


# ---- running the procedures ------------------------------------------------------------------


def run_blend(image, mode=Gimp.RunMode.NONINTERACTIVE, drawables=None):
    proc = PDB.lookup_procedure(BLEND)
    config = proc.create_config()
    config.set_property("run-mode", mode)
    config.set_property("image", image)
    layers = image.get_layers()
    config.set_core_object_array("drawables", drawables if drawables is not None else layers[:1])
    return outcome(proc.run(config))


def run_blend_layers(image, image1, image2, mask, settings=None, name=BLEND_LAYERS):
    """settings: (levels, mask mode), or None to leave both at their defaults."""
    proc = PDB.lookup_procedure(name)
    config = proc.create_config()
    config.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    config.set_property("image", image)
    config.set_property("image-1", image1)
    config.set_property("image-2", image2)
    config.set_property("mask", mask)
    if settings is not None:
        config.set_property("levels", settings[0])
        config.set_property("mask-mode", settings[1])
    return outcome(proc.run(config))


def outcome(values):
    """(status, error text or None)."""
    status = values.index(0)
    text = values.index(1) if values.length() > 1 else None
    return status, text
