# The dialog of "Blend Overlapping Layers", run by overlap_dialog.sh under Xvfb: GIMP 3 runs the
# procedure interactively with only the run mode and the image, as the menu entry does, while the
# driver answers each dialog. Before each run this script leaves a file run-N in $SORVANE_DIALOG,
# so that the driver knows which it answers. With SORVANE_MENU_ENTRY set it runs in GIMP with its
# whole interface instead, for the menu entry's own action.
import os
import time

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())

OVERLAP = "plug-in-sorvane-blend-overlap"
SYNC = os.environ["SORVANE_DIALOG"]
SUCCESS = Gimp.PDBStatusType.SUCCESS
CANCEL = Gimp.PDBStatusType.CANCEL
T = Gimp.ImageType
PHOTO = pngio.read_png(os.path.join(os.environ["SORVANE_TESTS"], "..", "..", "examples",
                                    "image1.png"))


def crop_layer(image, name, x, y, w, h, alpha, at):
    width, _, channels, data = PHOTO
    rows = pngio.crop(width, channels, data, x, y, w, h)
    out = bytearray()
    for i in range(0, len(rows), 3):
        out += rows[i:i + 3]
        if alpha:
            out.append(255)
    layer = Gimp.Layer.new(image, name, w, h, T.RGBA_IMAGE if alpha else T.RGB_IMAGE, 100.0,
                           Gimp.LayerMode.NORMAL)
    image.insert_layer(layer, None, 0)
    write_bytes(layer, 0, 0, w, h, 4 if alpha else 3, bytes(out))
    layer.set_offsets(*at)
    return layer


def photos():
    """Two overlapping crops under a third layer on top: the menus start on the selected pair,
    not on the first two layers."""
    image = new_image(160, 100)
    one = crop_layer(image, "left photo", 100, 60, 90, 90, True, (0, 0))
    two = crop_layer(image, "right photo", 160, 69, 80, 90, False, (60, 9))
    crop_layer(image, "on top", 0, 0, 40, 30, False, (100, 50))
    image.set_selected_layers([one, two])
    return image


def run(image, one, two, levels, mode, seam=None):
    proc = PDB.lookup_procedure(OVERLAP)
    config = proc.create_config()
    config.set_property("run-mode", mode)
    config.set_property("image", image)
    if mode == Gimp.RunMode.NONINTERACTIVE:
        config.set_property("image-1", one)
        config.set_property("image-2", two)
        config.set_property("levels", levels)
    return outcome(proc.run(config))


def union_bytes(layer):
    return read_bytes(layer, 0, 0, layer.get_width(), layer.get_height(), 4)


def step(n, label, answered_with, levels=0):
    image = photos()
    stack = layer_ids(image)
    want = None
    if answered_with != "cancel":
        copy = image.duplicate()
        layers = copy.get_layers()
        # Image 1 is the upper of the two selected layers.
        run(copy, layers[1], layers[2], levels, Gimp.RunMode.NONINTERACTIVE)
        want = union_bytes(copy.get_layers()[0])
        copy.delete()
    with open(os.path.join(SYNC, "run-%d" % n), "w"):
        pass
    status, text = run(image, None, None, 0, Gimp.RunMode.INTERACTIVE)
    if answered_with == "cancel":
        check_equal(label + ": status", status, CANCEL)
        check_equal(label + ": layers unchanged", layer_ids(image), stack)
    elif check_equal(label + ": status", (status, text), (SUCCESS, None)):
        layers = image.get_layers()
        check(label + ": the blend of the selected pair with levels %d" % levels,
              union_bytes(layers[0]) == want, "bytes differ")
        if answered_with == "seam":
            check_equal(label + ": \"Blended\", then \"Seam\", above the layers",
                        (layer_ids(image)[2:], layers[1].get_name()), (stack, "Seam"))
            check_equal(label + ": the seam layer is the union",
                        (offsets(layers[1]), layers[1].get_width(), layers[1].get_height()),
                        (offsets(layers[0]), layers[0].get_width(), layers[0].get_height()))
        else:
            check_equal(label + ": one new layer on top", layer_ids(image)[1:], stack)
    image.delete()


def menu_entry():
    """In GIMP with its whole interface: the image is shown, the file menu-ready tells the driver
    to run the menu entry's action, and OK at once must blend as the script call on the selected
    pair with the settings the earlier runs left in the profile (levels 2, the check box)."""
    image = photos()
    stack = layer_ids(image)
    copy = image.duplicate()
    run(copy, copy.get_layers()[1], copy.get_layers()[2], 2, Gimp.RunMode.NONINTERACTIVE)
    want = union_bytes(copy.get_layers()[0])
    copy.delete()
    Gimp.Display.new(image)
    Gimp.displays_flush()
    with open(os.path.join(SYNC, "menu-ready"), "w"):
        pass
    for _ in range(1200):
        if len(image.get_layers()) > len(stack):
            break
        time.sleep(0.1)
    layers = image.get_layers()
    if check_equal("menu entry: \"Blended\" and \"Seam\" above the layers",
                   (layer_ids(image)[2:], [layer.get_name() for layer in layers[:2]]),
                   (stack, ["Blended", "Seam"])):
        check("menu entry: the blend of the selected pair with levels 2",
              union_bytes(layers[0]) == want, "bytes differ")


if os.environ.get("SORVANE_MENU_ENTRY"):
    menu_entry()
else:
    step(1, "OK", "blend")
    step(2, "levels 2 chosen", "blend", 2)
    step(3, "check box ticked", "seam", 2)
    step(4, "settings of the last run", "seam", 2)
    step(5, "Escape", "cancel")
finish()
