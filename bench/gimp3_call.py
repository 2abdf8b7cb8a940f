"""Run by bench/gimp3_call_inside.sh in a headless GIMP 3 (python-fu-eval batch): loads the
three PNG files as the layers of one image (image 1 on top, then image 2, then the mask), times
"plug-in-sorvane-blend-layers" twice from here, around the call alone, and writes the times (one
a line) and the last result's bytes (8-bit RGB, as the command line writes them)."""

import os
import sys
import time

import gi

gi.require_version("Gimp", "3.0")
gi.require_version("Gegl", "0.4")
from gi.repository import Gegl, Gimp, Gio  # noqa: E402

env = os.environ
image = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(env["BENCH_IMAGE1"]))
for position, path in ((1, env["BENCH_IMAGE2"]), (2, env["BENCH_MASK"])):
    layer = Gimp.file_load_layer(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(path))
    image.insert_layer(layer, None, position)

proc = Gimp.get_pdb().lookup_procedure("plug-in-sorvane-blend-layers")
times = []
for call in range(2):
    image1, image2, mask = image.get_layers()
    config = proc.create_config()
    config.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    config.set_property("image", image)
    config.set_property("image-1", image1)
    config.set_property("image-2", image2)
    config.set_property("mask", mask)
    t0 = time.perf_counter()
    values = proc.run(config)
    times.append(time.perf_counter() - t0)
    if values.index(0) != Gimp.PDBStatusType.SUCCESS:
        print("the blend failed: %s" % (values.index(1) if values.length() > 1 else "no text"))
        sys.exit(1)
    result = image.get_layers()[0]
    if call == 1:
        if result.get_bpp() != 3:
            print("the result has %d bytes a pixel, not 3 (8-bit RGB)" % result.get_bpp())
            sys.exit(1)
        rect = Gegl.Rectangle.new(0, 0, result.get_width(), result.get_height())
        data = result.get_buffer().get(rect, 1.0, "R'G'B' u8", Gegl.AbyssPolicy.NONE)
        with open(env["BENCH_RESULT"], "wb") as f:
            f.write(bytes(data))
    image.remove_layer(result)

with open(env["BENCH_TIMES"], "w") as f:
    f.write("".join("%.6f\n" % t for t in times))
