# Registration of both procedures, read back from GIMP 3's procedure database.
import os

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())


def arguments(proc):
    return [(arg.name, arg.get_blurb(), arg.value_type.name) for arg in proc.get_arguments()]


blend = PDB.lookup_procedure(BLEND)
if check("blend: registered", blend is not None, "lookup gave None"):
    check_equal("blend: procedure type", blend.get_proc_type(), Gimp.PDBProcType.PLUGIN)
    check_equal("blend: blurb", blend.get_blurb(), "Implements a sorvane technique")
    check_equal("blend: help", blend.get_help(), "Implements a sorvane technique...<write more>")
    check_equal("blend: authors", blend.get_authors(), "Sorvane developers")
    check_equal("blend: copyright", blend.get_copyright(), "Sorvane developers")
    check_equal("blend: date", blend.get_date(), "2013")
    check_equal("blend: menu label", blend.get_menu_label(), "Blend...")
    check_equal("blend: menu paths", list(blend.get_menu_paths()), ["<Image>/Filters/Sorvane"])
    check_equal("blend: image types", blend.get_image_types(), "RGB*, GRAY*")
    mask = blend.get_sensitivity_mask()
    any_drawables = (Gimp.ProcedureSensitivityMask.DRAWABLE |
                     Gimp.ProcedureSensitivityMask.DRAWABLES |
                     Gimp.ProcedureSensitivityMask.NO_DRAWABLES)
    check_equal("blend: sensitive whatever drawables are selected", int(mask) & int(any_drawables),
                int(any_drawables))
    check_equal("blend: argument names",
                [a[0] for a in arguments(blend)], ["run-mode", "image", "drawables"])
    check_equal("blend: no return values", len(blend.get_return_values()), 0)

LEVELS_TEXT = (
    "Pyramid levels: 0 for all; N >= 1 stops the pyramids at N levels, so that the lowest "
    "frequencies of each image stay on its own side of the seam (fewer levels keep colours "
    "apart, too few show the seam). N at or above the selection's level count (the bit length "
    "of S - 1, S the smaller side of the selection's pyramid grid) is the same as 0")
MASK_MODE_TEXT = (
    "Mask mode: 0 per channel (each mask channel weights the same channel of the images); 1 grey "
    "value (one grey per pixel, (2126 R + 7152 G + 722 B + 5000) / 10000 for RGB on the stored "
    "values, the value for grey, the mask's alpha ignored, weights every channel of the images, "
    "alpha included)")

for name in (BLEND_LAYERS, BLEND_LAYERS + "2"):
    proc = PDB.lookup_procedure(name)
    if not check(name + ": registered", proc is not None, "lookup gave None"):
        continue
    args = arguments(proc)
    check_equal(name + ": argument names", [a[0] for a in args],
                ["run-mode", "image", "image-1", "image-2", "mask", "levels", "mask-mode"])
    check_equal(name + ": new argument types", [a[2] for a in args[5:]], ["gint", "gint"])
    check_equal(name + ": new argument texts", [a[1] for a in args[5:]],
                [LEVELS_TEXT, MASK_MODE_TEXT])
    params = proc.get_arguments()[5:]
    check_equal(name + ": new arguments default to 0",
                [param.get_default_value() for param in params], [0, 0])
    check_equal(name + ": mask mode range", (params[1].minimum, params[1].maximum), (0, 1))

layers2 = PDB.lookup_procedure(BLEND_LAYERS + "2")
if layers2 is not None:
    check_equal("blend-layers2: blurb", layers2.get_blurb(),
                "Blends two given layers through a mask layer, with a level count and a mask mode")
    check("blend-layers2: help tells the grey mode's types",
          "in grey mode it may be any RGB or grey layer" in layers2.get_help(), layers2.get_help())

layers = PDB.lookup_procedure(BLEND_LAYERS)
if check("blend-layers: registered", layers is not None, "lookup gave None"):
    args = arguments(layers)[:5]
    check_equal("blend-layers: argument types", [a[2] for a in args],
                ["GimpRunMode", "GimpImage", "GimpLayer", "GimpLayer", "GimpLayer"])
    check_equal("blend-layers: argument descriptions", [a[1] for a in args], [
        "Run mode (no mode shows a dialog)",
        "Image holding the three layers",
        "Layer that the result follows where the mask is white; its selection bounds are the "
        "blended rectangle",
        "Layer that the result follows where the mask is black; same selection bounds and type "
        "as image-1",
        "Mask layer: white keeps image-1, black keeps image-2; same selection bounds as image-1, "
        "and in per-channel mode image-1's type"])
    check_equal("blend-layers: blurb", layers.get_blurb(),
                "Blends two given layers through a mask layer")
    check_equal("blend-layers: help", layers.get_help(),
                "Blends image-1 and image-2 through mask by Laplacian-pyramid blending inside "
                "image-1's selection bounds, and adds the result as a new top layer \"Blended\" "
                "of image-1's type, size and offsets, as one undo step. The three must be "
                "different layers of image whose selection bounds lie on the same canvas pixels "
                "(each layer's bounds plus its offsets); image-2 must have image-1's type, and so "
                "must mask in per-channel mode, while in grey mode it may be any RGB or grey "
                "layer; otherwise the call fails with the reason. levels 0 and mask-mode 0 give "
                "exactly the blend of plug-in-sorvane-blend-layers.")
    check_equal("blend-layers2: the same help", layers2.get_help() if layers2 else None,
                layers.get_help())
    check_equal("blend-layers: no menu entry", list(layers.get_menu_paths()), [])
    check_equal("blend-layers: authors", layers.get_authors(), "Sorvane developers")
    check_equal("blend-layers: date", layers.get_date(), "2013")
    check_equal("blend-layers: no return values", len(layers.get_return_values()), 0)

finish()
