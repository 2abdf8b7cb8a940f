# Every refusal: the caller gets an execution error with the exact text, the layers stay as
# they were.
import os

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())

ERROR = Gimp.PDBStatusType.EXECUTION_ERROR
RGB = Gimp.ImageType.RGB_IMAGE
RGBA = Gimp.ImageType.RGBA_IMAGE

COUNT = ("This functionality requires at least three layers. Please, create more %d layer(s).")
BOUNDS_2 = ("'Image 1' and 'Image 2' layers have different boundaries size. Please, set equal "
            "boundaries size for  both layers or select a common region.")
TYPES_2 = ("'Image 1' and 'Image 2' layers have different types. Please, change layers types so "
           "that they match.")
BOUNDS_M = ("'Image 1' and 'Mask' layers have different boundaries size. Please, set equal "
            "boundaries size for  both layers or select a common region.")
TYPES_M = ("'Image 1' and 'Mask' layers have different types. Please, change layers types so "
           "that they match.")
NOT_OF_IMAGE = ("The layer given as '%s' is not a layer of this image. Please, give three layers "
                "of the image.")
TWICE = "Each layer can be used only once. Please, give a different layer for each input."
INDEXED = ("'Image 1' is a layer of an indexed image, whose palette indices cannot be blended. "
           "Please, convert the image to RGB first (Image > Mode > RGB).")
GROUP = ("The layer chosen as '%s' is a layer group. Please, choose a layer that is not a group, "
         "or merge the group first.")
NO_PIXEL = ("The selection does not cover any pixel of 'Image 1'. Please, select a region that "
            "overlaps the layers.")


def image_of(layer_defs, size=(40, 30)):
    """layer_defs: (name, width, height, type) from top to bottom."""
    image = new_image(*size)
    layers = [fill_layer(image, n, w, h, t, 100 + 40 * i) for i, (n, w, h, t) in enumerate(layer_defs)]
    add_layers_top_down(image, layers)
    return image, layers


def expect_refusal(label, image, run, text):
    before = layer_ids(image)
    status, got = run()
    check_equal(label + ": refused with its text", (status, got), (ERROR, text))
    check_equal(label + ": layers unchanged", layer_ids(image), before)


for count in (0, 1, 2):
    image, layers = image_of([("l%d" % i, 40, 30, RGB) for i in range(count)])
    for mode in (Gimp.RunMode.NONINTERACTIVE, Gimp.RunMode.INTERACTIVE):
        expect_refusal("%d layers, %s" % (count, mode.value_nick), image,
                       lambda: run_blend(image, mode, drawables=layers[:1]), COUNT % (3 - count))
    image.delete()

# Image 2 and mask against image 1 (40 x 30 RGB): the first difference decides, bounds before
# type, image 2 before the mask.
cases = [
    ("image 2 bounds", (40, 30, RGB), (20, 30, RGB), (40, 30, RGB), BOUNDS_2),
    ("image 2 bounds and type", (40, 30, RGB), (40, 10, RGBA), (40, 30, RGB), BOUNDS_2),
    ("image 2 type", (40, 30, RGB), (40, 30, RGBA), (40, 30, RGB), TYPES_2),
    ("mask bounds", (40, 30, RGB), (40, 30, RGB), (40, 29, RGB), BOUNDS_M),
    ("mask type", (40, 30, RGB), (40, 30, RGB), (40, 30, RGBA), TYPES_M),
    ("image 2 and mask both", (40, 30, RGB), (40, 30, RGBA), (10, 10, RGBA), TYPES_2),
]
for label, *layer_defs, text in cases:
    image, layers = image_of([(n, *s) for n, s in zip(("image1", "image2", "mask"), layer_defs)])
    expect_refusal(label, image, lambda: run_blend(image), text)
    expect_refusal(label + " (blend-layers)", image, lambda: run_blend_layers(image, *layers), text)
    image.delete()

# Equal bounds through a selection make different whole sizes acceptable, but a selection
# beside image 1 leaves no pixel to blend.
image, layers = image_of([("a", 30, 20, RGB), ("b", 30, 20, RGB), ("c", 30, 20, RGB)], (60, 40))
image.select_rectangle(Gimp.ChannelOps.REPLACE, 40, 25, 10, 10)
expect_refusal("selection beside the layers", image, lambda: run_blend(image), NO_PIXEL)
image.delete()

# Same-size layers moved apart are compared where they lie on the canvas: refused without a
# selection (they would be blended pixel by pixel as if aligned), and with a selection that
# reaches beyond a moved layer.
for label, moved, offset, selection, text in (
        ("image 2 moved apart", 1, (5, 0), None, BOUNDS_2),
        ("mask moved apart", 2, (0, -1), None, BOUNDS_M),
        ("image 2 moved, selection beyond its edge", 1, (3, 0), (0, 5, 20, 20), BOUNDS_2)):
    image, layers = image_of([("a", 40, 30, RGB), ("b", 40, 30, RGB), ("c", 40, 30, RGB)])
    layers[moved].set_offsets(*offset)
    if selection:
        image.select_rectangle(Gimp.ChannelOps.REPLACE, *selection)
    expect_refusal(label, image, lambda: run_blend(image), text)
    image.delete()

# An indexed image, reachable from a script although the menu entry is greyed out for it.
image, layers = image_of([("a", 40, 30, RGB), ("b", 40, 30, RGB), ("c", 40, 30, RGB)])
image.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 16, False,
                      False, "")
check_equal("indexed: converted", image.get_base_type(), Gimp.ImageBaseType.INDEXED)
expect_refusal("indexed image", image, lambda: run_blend(image), INDEXED)
layers = image.get_layers()
expect_refusal("indexed image (blend-layers)", image,
               lambda: run_blend_layers(image, layers[2], layers[0], layers[1]), INDEXED)
image.delete()

# A layer group as each input, never blended as its projection.
for position, role in enumerate(("Image 1", "Image 2", "Mask")):
    image, layers = image_of([("a", 40, 30, RGB), ("b", 40, 30, RGB), ("c", 40, 30, RGB)])
    group = Gimp.GroupLayer.new(image, "group")
    image.insert_layer(group, None, position)
    image.insert_layer(fill_layer(image, "inside", 40, 30, RGB, 60), group, 0)
    expect_refusal("group as " + role, image, lambda: run_blend(image), GROUP % role)
    top = image.get_layers()
    chosen = [l for l in top if l.get_id() != group.get_id()][:3]
    chosen[position] = group
    expect_refusal("group as %s (blend-layers)" % role, image,
                   lambda: run_blend_layers(image, *chosen), GROUP % role)
    image.delete()

# The script procedure checks that its layers belong to the image and are three different ones.
image, (a, b, c) = image_of([("a", 40, 30, RGB), ("b", 40, 30, RGB), ("c", 40, 30, RGB)])
other, (x, y, z) = image_of([("x", 40, 30, RGB), ("y", 40, 30, RGB), ("z", 40, 30, RGB)])
expect_refusal("image 1 of another image", image, lambda: run_blend_layers(image, x, b, c),
               NOT_OF_IMAGE % "Image 1")
expect_refusal("image 2 of another image", image, lambda: run_blend_layers(image, a, y, c),
               NOT_OF_IMAGE % "Image 2")
expect_refusal("mask of another image", image, lambda: run_blend_layers(image, a, b, z),
               NOT_OF_IMAGE % "Mask")
for label, args in (("image 1 twice", (a, a, c)), ("image 2 as mask", (a, b, b)),
                    ("one layer thrice", (c, c, c))):
    expect_refusal(label, image, lambda: run_blend_layers(image, *args), TWICE)
check_equal("other image unchanged", layer_ids(other), [x.get_id(), y.get_id(), z.get_id()])

finish()
