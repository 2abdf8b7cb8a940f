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


ALPHA_VARIANT = {Gimp.ImageType.RGB_IMAGE: Gimp.ImageType.RGBA_IMAGE,
                 Gimp.ImageType.GRAY_IMAGE: Gimp.ImageType.GRAYA_IMAGE}


def check_blended(label, case, image, image1, before):
    """The stack is Blended + the case's layers, and Blended holds the CLI's bytes; with an alpha
    channel added, the CLI's colours where it is not transparent."""
    channels = case["channels"]
    result_kind = case.get("result", "same")
    formats = case_formats(case)
    layers = image.get_layers()
    if not check_equal(label + ": one layer more", len(layers), len(before) + 1):
        return
    result = layers[0]
    check_equal(label + ": name", result.get_name(), "Blended")
    if result_kind == "same":
        check_equal(label + ": type of image 1", result.type(), image1.type())
        out_channels = channels
    else:
        check_equal(label + ": alpha variant of image 1's type", result.type(),
                    ALPHA_VARIANT[image1.type()])
        out_channels = channels + 1
    check_equal(label + ": opacity", result.get_opacity(), 100.0)
    check_equal(label + ": normal mode", result.get_mode(), Gimp.LayerMode.NORMAL)
    check_equal(label + ": whole size of image 1", (result.get_width(), result.get_height()),
                (image1.get_width(), image1.get_height()))
    check_equal(label + ": offsets of image 1", offsets(result), offsets(image1))
    check_equal(label + ": the other layers stay", layer_ids(image)[1:], before)

    x, y, w, h = case["rect"]
    got = read_bytes(result, x, y, w, h, out_channels, formats)
    references = (("cli.png", "the CLI's (GCC 14)"), ("host-cli.png", "the host CLI's"))
    for reference, what in references:
        want = expected_bytes(case, reference)
        if want is None and reference == "host-cli.png":
            continue
        if result_kind == "same":
            check(label + ": bytes equal " + what, got == want, first_difference(got, want))
        else:
            check(label + ": colours equal " + what + ", alpha " + result_kind,
                  *alpha_added(got, want, channels, result_kind))
    # Outside the rectangle the layer holds what GIMP gives a new layer: zeros.
    whole = read_bytes(result, 0, 0, result.get_width(), result.get_height(), out_channels,
                       formats)
    stride = result.get_width() * out_channels
    outside = bytearray(whole)
    for row in range(h):
        start = (y + row) * stride + x * out_channels
        outside[start:start + w * out_channels] = bytes(w * out_channels)
    check(label + ": nothing written outside the rectangle", not any(outside),
          "non-zero byte outside (%d, %d, %d, %d)" % (x, y, w, h))


def alpha_added(got, want, channels, kind):
    """(ok, detail): got is want with an alpha channel, the colour equal wherever alpha is above
    0; opaque: alpha 255 everywhere; faded: alpha 0, 255 and values between all occur."""
    if want is None or len(got) != len(want) // channels * (channels + 1):
        return False, "no reference or lengths differ"
    seen = set()
    for p in range(len(want) // channels):
        alpha = got[p * (channels + 1) + channels]
        seen.add(0 if alpha == 0 else (255 if alpha == 255 else 1))
        if kind == "opaque" and alpha != 255:
            return False, "alpha %d at pixel %d" % (alpha, p)
        if alpha and got[p * (channels + 1):p * (channels + 1) + channels] != \
                want[p * channels:(p + 1) * channels]:
            return False, "colour differs at pixel %d" % p
    if kind == "faded" and seen != {0, 1, 255}:
        return False, "alpha does not fade from 255 to 0 (kinds seen: %r)" % sorted(seen)
    return True, ""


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
    if case.get("mask_alpha"):
        mask.add_alpha()
    before = layer_ids(image)
    channels = [case["channels"]] * 2 + [case["channels"] + (1 if case.get("mask_alpha") else 0)]
    inputs = [read_bytes(l, 0, 0, l.get_width(), l.get_height(), n, case_formats(case))
              for l, n in zip((image1, image2, mask), channels)]
    if case.get("settings"):
        status, text = run_blend_layers(image, image1, image2, mask, case["settings"],
                                        case["procedure"])
    else:
        status, text = run_blend(image)
    if check_equal(name + ": status", (status, text), (SUCCESS, None)):
        check_blended(name, case, image, image1, before)
    after = [read_bytes(l, 0, 0, l.get_width(), l.get_height(), n, case_formats(case))
             for l, n in zip((image1, image2, mask), channels)]
    check(name + ": inputs only read", after == inputs, "an input layer changed")
    image.delete()

# The same blend reached other ways: the script procedure on layers out of stack order and the
# menu procedure with another drawable selected. Images above 8 bits: depth.py.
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

finish()
