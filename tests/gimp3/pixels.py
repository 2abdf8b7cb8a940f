# The "Blended" layer of GIMP 3 against the CLI, byte for byte, and the layer's properties.
import os

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())

SUCCESS = Gimp.PDBStatusType.SUCCESS


def expected_bytes(case, name):
    path = os.path.join(case["dir"], name)
    if not os.path.exists(path):
        return None
    width, height, channels, data = pngio.read_png(path)
    assert (width, height) == tuple(case["rect"][2:]), path
    return data


def check_blended(label, case, image, image1, before):
    """The stack is Blended + the case's layers, and Blended holds the CLI's bytes."""
    channels = case["channels"]
    layers = image.get_layers()
    if not check_equal(label + ": one layer more", len(layers), len(before) + 1):
        return
    result = layers[0]
    check_equal(label + ": name", result.get_name(), "Blended")
    check_equal(label + ": type of image 1", result.type(), image1.type())
    check_equal(label + ": opacity", result.get_opacity(), 100.0)
    check_equal(label + ": normal mode", result.get_mode(), Gimp.LayerMode.NORMAL)
    check_equal(label + ": whole size of image 1", (result.get_width(), result.get_height()),
                (image1.get_width(), image1.get_height()))
    check_equal(label + ": offsets of image 1", offsets(result), offsets(image1))
    check_equal(label + ": the other layers stay", layer_ids(image)[1:], before)

    x, y, w, h = case["rect"]
    got = read_bytes(result, x, y, w, h, channels)
    cli = expected_bytes(case, "cli.png")
    check(label + ": bytes equal the CLI's (GCC 14)", got == cli, first_difference(got, cli))
    host = expected_bytes(case, "host-cli.png")
    if host is not None:
        check(label + ": bytes equal the host CLI's", got == host, first_difference(got, host))
    # Outside the rectangle the layer holds what GIMP gives a new layer: zeros.
    whole = read_bytes(result, 0, 0, result.get_width(), result.get_height(), channels)
    stride = result.get_width() * channels
    outside = bytearray(whole)
    for row in range(h):
        start = (y + row) * stride + x * channels
        outside[start:start + w * channels] = bytes(w * channels)
    check(label + ": nothing written outside the rectangle", not any(outside),
          "non-zero byte outside (%d, %d, %d, %d)" % (x, y, w, h))


def first_difference(got, want):
    if want is None:
        return "no reference"
    if len(got) != len(want):
        return "length %d, want %d" % (len(got), len(want))
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "first difference at byte %d: %d, want %d" % (i, a, b)
    return ""


for name in sorted(os.listdir(CASES)):
    case = load_case(name)
    image, (image1, image2, mask) = case_image(case)
    before = layer_ids(image)
    inputs = [read_bytes(l, 0, 0, l.get_width(), l.get_height(), case["channels"])
              for l in (image1, image2, mask)]
    status, text = run_blend(image)
    if check_equal(name + ": status", (status, text), (SUCCESS, None)):
        check_blended(name, case, image, image1, before)
    after = [read_bytes(l, 0, 0, l.get_width(), l.get_height(), case["channels"])
             for l in (image1, image2, mask)]
    check(name + ": inputs only read", after == inputs, "an input layer changed")
    image.delete()

# The same blend reached other ways: the script procedure on layers out of stack order, the
# menu procedure with another drawable selected, and images of higher precision.
case = load_case("rgba-selection")
image, (image1, image2, mask) = case_image(case)
extra = fill_layer(image, "extra", 20, 10, Gimp.ImageType.RGBA_IMAGE, 77)
image.insert_layer(extra, None, 0)
image.lower_item_to_bottom(image1)
before = layer_ids(image)
status, text = run_blend_layers(image, image1, image2, mask)
if check_equal("blend-layers: status", (status, text), (SUCCESS, None)):
    check_blended("blend-layers", case, image, image1, before)
image.delete()

image, (image1, image2, mask) = case_image(case)
before = layer_ids(image)
status, text = run_blend(image, drawables=[mask, image2])
if check_equal("mask selected: status", (status, text), (SUCCESS, None)):
    check_blended("mask selected", case, image, image1, before)
image.delete()

for precision in (Gimp.Precision.U16_NON_LINEAR, Gimp.Precision.FLOAT_LINEAR):
    for name in ("rgb", "gray-alpha-selection"):
        case = load_case(name)
        image, (image1, image2, mask) = case_image(case)
        image.convert_precision(precision)
        label = "%s %s" % (name, precision.value_nick)
        before = layer_ids(image)
        status, text = run_blend(image)
        if check_equal(label + ": status", (status, text), (SUCCESS, None)):
            check_blended(label, case, image, image1, before)
        image.delete()

finish()
