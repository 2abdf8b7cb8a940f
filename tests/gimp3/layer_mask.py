# "Blend Through Layer Mask" in GIMP 3: registration, blends against sorvane-blend --mask-mode
# grey on the layers and the mask's opacity as GIMP stores them, the mask against GIMP's own
# composite, the result's place in the stack, and every refusal with the image unchanged.
import os
import struct
import subprocess

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())
exec(open(os.environ["SORVANE_TESTS"] + "/masklib.py").read())

SUCCESS = Gimp.PDBStatusType.SUCCESS
ERROR = Gimp.PDBStatusType.EXECUTION_ERROR
RGB, RGBA = Gimp.ImageType.RGB_IMAGE, Gimp.ImageType.RGBA_IMAGE
GRAY, GRAYA = Gimp.ImageType.GRAY_IMAGE, Gimp.ImageType.GRAYA_IMAGE
ALPHA_VARIANT = {RGB: RGBA, GRAY: GRAYA}
WORK = os.path.join(OUT, "layer-mask")
os.makedirs(WORK, exist_ok=True)
U16_FORMATS = {1: "Y' u16", 2: "Y'A u16", 3: "R'G'B' u16", 4: "R'G'B'A u16"}


def png(name, width, height, channels, data, depth=8):
    path = os.path.join(WORK, name)
    pngio.write_png(path, width, height, channels, data, depth)
    return path


def crop(data, width, step, rect):
    x, y, w, h = rect
    return pngio.crop(width, step, data, x, y, w, h)


def to_big_endian(data):
    return struct.pack(">%dH" % (len(data) // 2), *struct.unpack("<%dH" % (len(data) // 2), data))


def blend_case(label, type1, size1, offsets1, type2, size2, offsets2, levels=0, selection=None,
               result_kind="same", depth=8):
    image = new_image(80, 60, gray=type1 in (GRAY, GRAYA))
    if depth == 16:
        image.convert_precision(Gimp.Precision.U16_NON_LINEAR)
    image2 = pattern_layer(image, "photo", *size2, type2, 90)
    image1 = pattern_layer(image, "patch", *size1, type1, 20)
    add_layers_top_down(image, [image1, image2])
    image1.set_offsets(*offsets1)
    image2.set_offsets(*offsets2)
    mask = soft_mask(image1, size1[0] // 3, size1[0] * 2 // 3)
    if selection:
        image.select_rectangle(Gimp.ChannelOps.REPLACE, *selection)
    before = layer_ids(image)
    status, text = run_layer_mask(image, [image1], levels)
    if not check_equal(label + ": blended", (status, text), (SUCCESS, None)):
        image.delete()
        return
    layers = image.get_layers()
    result = layers[0]
    check_equal(label + ": one layer directly above image 1", layer_ids(image)[1:], before)
    check_equal(label + ": name, opacity, mode",
                (result.get_name(), result.get_opacity(), result.get_mode()),
                ("Blended", 100.0, Gimp.LayerMode.NORMAL))
    want_type = type1 if result_kind == "same" else ALPHA_VARIANT[type1]
    check_equal(label + ": type", result.type(), want_type)
    check_equal(label + ": size and offsets of image 1",
                (result.get_width(), result.get_height(), offsets(result)),
                (image1.get_width(), image1.get_height(), offsets(image1)))
    check(label + ": image 1 keeps its mask", image1.get_mask() is not None and
          image1.get_mask().get_id() == mask.get_id())

    # The rectangle: image 1's bounds under the selection, and where it lies in image 2.
    _, x1, y1, x2, y2 = image1.mask_bounds()
    rect = (x1, y1, x2 - x1, y2 - y1)
    (ox1, oy1), (ox2, oy2) = offsets(image1), offsets(image2)
    rect2 = (x1 + ox1 - ox2, y1 + oy1 - oy2, rect[2], rect[3])
    channels = CHANNELS[type1]
    step = channels * depth // 8
    formats = FORMATS if depth == 8 else U16_FORMATS
    mask_format = "Y u8" if depth == 8 else "Y u16"
    # Image 2 as the blend sees it: with image 1's alpha channel, opaque, when it has none.
    if CHANNELS[type2] != channels:
        copy = image2.copy()
        image.insert_layer(copy, None, -1)
        copy.add_alpha()
        source2 = copy
    else:
        source2 = image2
    w1, h1 = image1.get_width(), image1.get_height()
    raw = [read_bytes(image1, 0, 0, w1, h1, channels, formats),
           read_bytes(source2, 0, 0, source2.get_width(), source2.get_height(), channels,
                      formats),
           bytes(mask.get_buffer().get(Gegl.Rectangle.new(0, 0, w1, h1), 1.0, mask_format,
                                       Gegl.AbyssPolicy.NONE))]
    if source2 is not image2:
        image.remove_layer(source2)
    parts = [crop(raw[0], w1, step, rect), crop(raw[1], image2.get_width(), step, rect2),
             crop(raw[2], w1, depth // 8, rect)]
    if depth == 16:
        parts = [to_big_endian(p) for p in parts]
    files = [png("%s-%s.png" % (label, role), rect[2], rect[3], n, part, depth)
             for role, n, part in zip(("image1", "image2", "mask"), (channels, channels, 1), parts)]
    out = os.path.join(WORK, label + "-cli.png")
    cli = subprocess.run([os.environ["SORVANE_CLI"], *files, "-o", out, "--quiet",
                          "--mask-mode", "grey", "--levels", str(levels), "--depth", str(depth)],
                         capture_output=True, text=True)
    if not check(label + ": sorvane-blend takes the layers", cli.returncode == 0, cli.stderr):
        image.delete()
        return
    _, _, _, want = pngio.read_png(out, depth)
    out_channels = CHANNELS[want_type]
    got = read_bytes(result, *rect, out_channels, formats)
    if depth == 16:
        got = to_big_endian(got)
    if result_kind == "same":
        check(label + ": the blend is sorvane-blend's, byte for byte", got == want,
              "%d of %d bytes differ" % (sum(a != b for a, b in zip(got, want)), len(want)))
    else:
        colours = all(got[p * (channels + 1):p * (channels + 1) + channels] ==
                      want[p * channels:(p + 1) * channels] and got[p * (channels + 1) + channels] == 255
                      for p in range(rect[2] * rect[3]))
        check(label + ": sorvane-blend's colours, opaque", colours)
    image.delete()


blend_case("rgb", RGB, (48, 32), (0, 0), RGB, (48, 32), (0, 0))
blend_case("gray-levels", GRAY, (48, 32), (0, 0), GRAY, (48, 32), (0, 0), levels=3)
blend_case("rgba", RGBA, (48, 32), (0, 0), RGBA, (48, 32), (0, 0))
blend_case("graya-selection", GRAYA, (48, 32), (0, 0), GRAYA, (48, 32), (0, 0), levels=2,
           selection=(6, 4, 30, 20))
blend_case("rgb-selection", RGB, (48, 32), (0, 0), RGB, (48, 32), (0, 0),
           selection=(6, 4, 30, 20), result_kind="opaque")
blend_case("rgba-over-rgb", RGBA, (48, 32), (0, 0), RGB, (48, 32), (0, 0), levels=4)
blend_case("patch", RGB, (30, 20), (23, 17), RGB, (70, 50), (-4, -3))
blend_case("patch-selection", RGBA, (30, 20), (23, 17), RGB, (70, 50), (-4, -3), levels=3,
           selection=(15, 10, 25, 20))
blend_case("16-bit", RGB, (48, 32), (0, 0), RGB, (48, 32), (0, 0), levels=4, depth=16)


# White through the mask over black: the composite shows the opacity the mask's "Y u8" samples
# give, in linear light (sRGB-encoded in a perceptual image, as stored in a linear one). An
# sRGB reading of the mask would be far off in its small values (1 of 255 would be 13).
def srgb_byte(opacity):
    v = opacity * 12.92 if opacity <= 0.0031308 else 1.055 * opacity ** (1 / 2.4) - 0.055
    return int(v * 255 + 0.5)


for precision, merged_format, encode in (
        (None, "R'G'B' u8", lambda m: srgb_byte(m / 255)),
        (Gimp.Precision.U8_LINEAR, "RGB u8", lambda m: m)):
    label = "composite, " + merged_format
    image = new_image(256, 2)
    if precision is not None:
        image.convert_precision(precision)
    white = fill_layer(image, "white", 256, 2, RGB, 255)
    black = fill_layer(image, "black", 256, 2, RGB, 0)
    add_layers_top_down(image, [white, black])
    mask = soft_mask(white, 0, 255)
    m = bytes(mask.get_buffer().get(Gegl.Rectangle.new(0, 0, 256, 1), 1.0, "Y u8",
                                    Gegl.AbyssPolicy.NONE))
    merged = image.merge_visible_layers(Gimp.MergeType.CLIP_TO_IMAGE)
    composite = read_bytes(merged, 0, 0, 256, 1, 3, {3: merged_format})
    worst = max(abs(composite[3 * x] - encode(m[x])) for x in range(256))
    check(label + ": the mask's samples are the composite's opacity",
          worst <= 1 and min(m) == 0 and max(m) == 255 and 1 in m, "largest difference %d" % worst)
    image.delete()

# Far from the soft band the blend is GIMP's composite of the two layers.
image = new_image(96, 32)
image2 = pattern_layer(image, "photo", 96, 32, RGB, 90)
image1 = pattern_layer(image, "patch", 96, 32, RGB, 20)
add_layers_top_down(image, [image1, image2])
soft_mask(image1, 40, 56)
check_equal("far: blended", run_layer_mask(image, [image1], 2), (SUCCESS, None))
blended = image.get_layers()[0]
got = read_bytes(blended, 0, 0, 96, 32, 3)
blended.set_visible(False)
composite = read_bytes(image.merge_visible_layers(Gimp.MergeType.CLIP_TO_IMAGE), 0, 0, 96, 32, 3)
worst = max(abs(got[i] - composite[i]) for i in range(len(got)) if i // 3 % 96 < 24 or
            i // 3 % 96 >= 72)
check("far: the blend is the composite where the mask is 255 or 0", worst <= 1,
      "largest difference %d" % worst)
image.delete()


# Refusals.
def expect_refusal(label, image, drawables, text):
    before = layer_ids(image)
    masks = [l.get_mask() is not None for l in image.get_layers()]
    check_equal(label + ": refused with its text", run_layer_mask(image, drawables), (ERROR, text))
    check_equal(label + ": layers unchanged",
                (layer_ids(image), [l.get_mask() is not None for l in image.get_layers()]),
                (before, masks))


image = new_image(48, 32)
l1 = pattern_layer(image, "patch", 48, 32, RGB, 20)
l2 = pattern_layer(image, "photo", 48, 32, RGB, 90)
add_layers_top_down(image, [l1, l2])
expect_refusal("no layer selected", image, [],
               "No layer is selected. Please, select the layer that has the layer mask.")
soft_mask(l1, 10, 30)
expect_refusal("two layers selected", image, [l1, l2],
               "More than one layer is selected. Please, select only the layer that has the layer "
               "mask.")
expect_refusal("no layer mask", image, [l2],
               "'photo' has no layer mask. Please, add one (Layer > Mask > Add Layer Mask...) and "
               "paint it white where 'photo' is to show and black where the layer below is, or "
               "select the layer that has the mask.")
soft_mask(l2, 10, 30)
expect_refusal("nothing below", image, [l2],
               "There is no layer below 'photo' to blend it with. Please, put the layer to blend "
               "with directly below 'photo' in the Layers dialog.")
l2.set_offsets(0, 1)
expect_refusal("image 2 not covering", image, [l1],
               "'photo' does not cover all of 'patch' on the canvas. Please, move 'photo' so that "
               "it lies under all of 'patch', or select a region inside both layers.")
image.select_rectangle(Gimp.ChannelOps.REPLACE, 0, 0, 20, 20)
expect_refusal("a selection reaching past image 2", image, [l1],
               "'photo' does not cover all of 'patch' inside the selection on the canvas. Please, "
               "move 'photo' so that it lies under all of 'patch', or select a region inside both "
               "layers.")
# Inside both, it blends; the layer mask stands for its layer.
image.select_rectangle(Gimp.ChannelOps.REPLACE, 0, 2, 20, 20)
before = layer_ids(image)
check_equal("the layer mask as drawable: blended", run_layer_mask(image, [l1.get_mask()]),
            (SUCCESS, None))
check_equal("the layer mask as drawable: result above its layer", layer_ids(image)[1:], before)
image.delete()

# A group below is refused; inside a group the result stays in it, above image 1.
image = new_image(48, 32)
l1 = pattern_layer(image, "patch", 48, 32, RGB, 20)
l2 = pattern_layer(image, "photo", 48, 32, RGB, 90)
l3 = pattern_layer(image, "bottom", 48, 32, RGB, 150)
add_layers_top_down(image, [l1, l2, l3])
group = Gimp.GroupLayer.new(image, "group")
image.insert_layer(group, None, 1)
image.reorder_item(l2, group, 0)
soft_mask(l1, 10, 30)
expect_refusal("a group below", image, [l1],
               "The layer below 'patch', 'group', is a layer group. Please, put a layer that is "
               "not a group directly below 'patch', or merge the group first.")
image.reorder_item(l1, group, 0)
check_equal("inside a group: blended", run_layer_mask(image, [l1]), (SUCCESS, None))
children = group.get_children()
check_equal("inside a group: the result directly above image 1",
            ([c.get_name() for c in children][0], [c.get_id() for c in children][1:]),
            ("Blended", [l1.get_id(), l2.get_id()]))
check_equal("inside a group: the top level unchanged", layer_ids(image),
            [group.get_id(), l3.get_id()])
image.delete()

# Registration.
proc = PDB.lookup_procedure(LAYER_MASK)
check_equal("registration: menu label", proc.get_menu_label(), "Blend Through Layer Mask...")
check_equal("registration: menu path", list(proc.get_menu_paths()), ["<Image>/Filters/Sorvane"])
check_equal("registration: arguments", [a.name for a in proc.get_arguments()],
            ["run-mode", "image", "drawables", "levels"])
check_equal("registration: image types", proc.get_image_types(), "RGB*, GRAY*")

finish()
