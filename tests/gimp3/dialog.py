# The layer dialog, run by dialog.sh under Xvfb: GIMP 3 runs "plug-in-sorvane-blend" nine times,
# interactively and once with last values (as Filters > Repeat runs it), while dialog.sh answers
# each dialog with the keyboard. Before each run this script leaves a file run-N in
# $SORVANE_DIALOG, so that dialog.sh knows which dialog it answers.
import os

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())

SYNC = os.environ["SORVANE_DIALOG"]
INTERACTIVE = Gimp.RunMode.INTERACTIVE
SUCCESS = Gimp.PDBStatusType.SUCCESS
CANCEL = Gimp.PDBStatusType.CANCEL


def interactive_run(n, mode=INTERACTIVE):
    with open(os.path.join(SYNC, "run-%s" % n), "w"):
        pass
    return run_blend(image, mode)


def blended_matches_cli(label):
    x, y, w, h = case["rect"]
    result = image.get_layers()[0]
    _, _, _, cli = pngio.read_png(os.path.join(case["dir"], "cli.png"))
    check_equal(label + ": Blended on top", result.get_name(), "Blended")
    check(label + ": Blended holds image 1, image 2, mask blended",
          read_bytes(result, x, y, w, h, case["channels"]) == cli, "bytes differ from the CLI's")
    image.remove_layer(result)




def other_image(value):
    """An open image whose layers the menus must not offer; its pixels differ from the case's,
    so a blend of one of its layers would not match the CLI."""
    other = new_image(61, 43)
    add_layers_top_down(other, [fill_layer(other, "other-%d" % i, 61, 43,
                                           Gimp.ImageType.RGB_IMAGE, value + i) for i in range(3)])
    return other


case = load_case("rgb")
before_image = other_image(10)
image, layers = case_image(case)
after_image = other_image(200)
stack = layer_ids(image)

# 1: OK on the initial choices, the first three layers.
status, text = interactive_run(1)
if check_equal("OK: status", (status, text), (SUCCESS, None)):
    blended_matches_cli("OK")

# 2: one layer chosen twice (three times over), then the menus set back to the first three.
status, text = interactive_run(2)
if check_equal("duplicate, then OK: status", (status, text), (SUCCESS, None)):
    blended_matches_cli("duplicate, then OK")

# 3: Escape cancels, 4: the Cancel button does.
for n, how in ((3, "Escape"), (4, "Cancel")):
    status, text = interactive_run(n)
    check_equal(how + ": status", status, CANCEL)
    check_equal(how + ": layers unchanged", layer_ids(image), stack)

# 5: the mask deleted (by the test extension) while the dialog is open, levels 2 chosen, then OK.
ERROR = Gimp.PDBStatusType.EXECUTION_ERROR
mask_id = stack[2]
with open(os.path.join(SYNC, "remove-target"), "w") as f:
    f.write("%d %d" % (image.get_id(), mask_id))
status, text = interactive_run(5)
check_equal("mask deleted in the dialog: refused naming it", (status, text),
            (ERROR, "The layer chosen as 'Mask' no longer exists. Please, run the blend again "
                    "and choose three layers of the image."))
check_equal("mask deleted in the dialog: nothing added", layer_ids(image),
            [i for i in stack if i != mask_id])


def blended_matches(label, settings):
    """Blended holds what the script procedure gives with these settings on a copy."""
    copy = image.duplicate()
    inputs = copy.get_layers()[1:4]  # below the Blended layer
    run_blend_layers(copy, inputs[0], inputs[1], inputs[2], settings, BLEND_LAYERS + "2")
    x, y, w, h = case["rect"]
    want = read_bytes(copy.get_layers()[0], x, y, w, h, case["channels"])
    copy.delete()
    result = image.get_layers()[0]
    check_equal(label + ": Blended on top", result.get_name(), "Blended")
    check(label + ": Blended holds the blend with levels %d, mask mode %d" % settings,
          read_bytes(result, x, y, w, h, case["channels"]) == want,
          "bytes differ from the script procedure's")
    image.remove_layer(result)


# 5b: the run after the refused one starts on the levels chosen in its dialog: OK at once.
image, layers = case_image(case)
status, text = interactive_run("5b")
if check_equal("levels of a refused run's dialog: status", (status, text), (SUCCESS, None)):
    blended_matches("levels of a refused run's dialog", (2, 0))

# 6: levels 1 and the grey mask chosen in the dialog (the preview changes); 7: the next run
# starts on them, and OK at once blends with them again.
image, layers = case_image(case)
for n, label in ((6, "levels and grey mask chosen"), (7, "settings of the last run")):
    status, text = interactive_run(n)
    if check_equal(label + ": status", (status, text), (SUCCESS, None)):
        blended_matches(label, (1, 1))

# 8: a run with last values (Filters > Repeat) shows the dialog, starting on them; levels 2
# chosen there. 9: the next run from the menu starts on the settings chosen in that dialog.
for n, mode, label in ((8, Gimp.RunMode.WITH_LAST_VALS, "levels chosen in a repeat's dialog"),
                       (9, INTERACTIVE, "the menu's run after a repeat")):
    status, text = interactive_run(n, mode)
    if check_equal(label + ": status", (status, text), (SUCCESS, None)):
        blended_matches(label, (2, 1))

# 10 on: the bundled example at 1152 x 768 in every precision and colour curve. dialog.sh keeps
# the preview's 300 x 200 frame as precision-N.png, then OK; the result scaled to that size and
# shown in 8 bits with the curve must be within a few levels of it, on average and pixel by
# pixel (a preview that shows linear samples as they are is tens of levels too dark).
PRECISIONS = [(bits + "-" + curve, getattr(Gimp.Precision, bits.upper() + "_" + curve.upper()))
              for bits in ("u8", "u16", "u32", "half", "float")
              for curve in ("linear", "non_linear", "perceptual")]
examples = os.path.join(os.environ["SORVANE_TESTS"], "..", "..", "examples")
example = new_image(384, 256)
add_layers_top_down(example, [load_layer(example, os.path.join(examples, f), f)
                              for f in ("image1.png", "image2.png", "mask.png")])
example.scale(1152, 768)
LEVELS = 3


def near(label, preview, result):
    """Each colour channel's mean and the mean absolute difference within LEVELS."""
    for c in range(3):
        a, b = preview[c::3], result[c::3]
        mean_a, mean_b = sum(a) / len(a), sum(b) / len(b)
        difference = sum(abs(x - y) for x, y in zip(a, b)) / len(a)
        check("%s: channel %d near the result (means %.1f and %.1f, mean difference %.2f)"
              % (label, c, mean_a, mean_b, difference),
              abs(mean_a - mean_b) <= LEVELS and difference <= LEVELS)


for n, (name, precision) in enumerate(PRECISIONS, start=10):
    image = example.duplicate()
    if image.get_precision() != precision:
        image.convert_precision(precision)
    status, text = interactive_run(n)
    if not check_equal(name + ": status", (status, text), (SUCCESS, None)):
        continue
    result = image.duplicate()
    for layer in result.get_layers()[1:]:
        result.remove_layer(layer)
    result.scale(300, 200)
    shown = read_bytes(result.get_layers()[0], 0, 0, 300, 200, 3,
                       {3: "R'G'B' u8"})
    result.delete()
    path = os.path.join(SYNC, "precision-%d.png" % n)
    if check(name + ": preview kept", os.path.exists(path)):
        w, h, channels, preview = pngio.read_png(path)
        if check_equal(name + ": preview shape", (w, h, channels), (300, 200, 3)):
            near(name, preview, shown)
    image.delete()

finish()
