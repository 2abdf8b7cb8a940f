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
