# The dialog of "Blend Through Layer Mask", run by layer_mask_dialog.sh under Xvfb: GIMP 3 runs
# the procedure interactively six times and once with last values (as Filters > Repeat runs it)
# while the driver answers each dialog. Before each run
# this script leaves a file run-N in $SORVANE_DIALOG, so that the driver knows which it answers.
import os

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())
exec(open(os.environ["SORVANE_TESTS"] + "/masklib.py").read())

SYNC = os.environ["SORVANE_DIALOG"]
SUCCESS = Gimp.PDBStatusType.SUCCESS
CANCEL = Gimp.PDBStatusType.CANCEL
RGB = Gimp.ImageType.RGB_IMAGE


def masked_pair(names):
    image = new_image(64, 48)
    layers = [pattern_layer(image, names[0], 64, 48, RGB, 20),
              pattern_layer(image, names[1], 64, 48, RGB, 90)]
    add_layers_top_down(image, layers)
    soft_mask(layers[0], 20, 40)
    return image, layers


def reference(image, levels):
    copy = image.duplicate()
    run_layer_mask(copy, [copy.get_layers()[0]], levels)
    want = read_bytes(copy.get_layers()[0], 0, 0, 64, 48, 3)
    copy.delete()
    return want


def step(n, label, names, answered_with, levels=0, mode=Gimp.RunMode.INTERACTIVE):
    image, layers = masked_pair(names)
    stack = layer_ids(image)
    want = reference(image, levels) if answered_with == "blend" else None
    with open(os.path.join(SYNC, "run-%d" % n), "w"):
        pass
    status, text = run_layer_mask(image, [layers[0]], 0, mode)
    if answered_with == "blend":
        if check_equal(label + ": status", (status, text), (SUCCESS, None)):
            result = image.get_layers()[0]
            check_equal(label + ": Blended directly above image 1", layer_ids(image)[1:], stack)
            check(label + ": the blend of levels %d" % levels,
                  read_bytes(result, 0, 0, 64, 48, 3) == want, "bytes differ")
    else:
        check_equal(label + ": status", status, CANCEL)
        check_equal(label + ": layers unchanged", layer_ids(image), stack)
    image.delete()


names = ("patch on the beach", "the beach")
step(1, "OK", names, "blend")
step(2, "levels 2 chosen", names, "blend", 2)
step(3, "levels of the last run", names, "blend", 2)
step(4, "Escape", names, "cancel")
step(5, "other names", ("another patch", "another beach"), "blend", 2)
step(6, "levels 3 chosen in a repeat's dialog", names, "blend", 3, Gimp.RunMode.WITH_LAST_VALS)
step(7, "the menu's run after a repeat", names, "blend", 3)
finish()
