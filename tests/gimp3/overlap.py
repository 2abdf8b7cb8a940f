# "plug-in-sorvane-blend-overlap" in GIMP 3: two crops of the example photo at various offsets,
# the union canvas, a seam layer, byte for byte against the chroot's sorvane-blend --seam and
# --seam-from on the layers placed on the union canvas; then the refusals.
import os
import subprocess

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())

OVERLAP = "plug-in-sorvane-blend-overlap"
ERROR = Gimp.PDBStatusType.EXECUTION_ERROR
SUCCESS = Gimp.PDBStatusType.SUCCESS
T = Gimp.ImageType
PHOTO = pngio.read_png(os.path.join(os.environ["SORVANE_TESTS"], "..", "..", "examples",
                                    "image1.png"))


def run_overlap(image, one, two, levels=0, seam=None):
    proc = PDB.lookup_procedure(OVERLAP)
    config = proc.create_config()
    config.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    config.set_property("image", image)
    config.set_property("image-1", one)
    config.set_property("image-2", two)
    config.set_property("levels", levels)
    config.set_property("seam", seam)
    return outcome(proc.run(config))


def photo_crop(x, y, w, h, grey, alpha):
    """The photo's rectangle as grey (its green) or RGB bytes, with an opaque alpha if asked."""
    width, _, channels, data = PHOTO
    rows = pngio.crop(width, channels, data, x, y, w, h)
    pixels = [rows[i:i + 3] for i in range(0, len(rows), 3)]
    out = bytearray()
    for p in pixels:
        out += bytes([p[1]]) if grey else p
        if alpha:
            out.append(255)
    return out


def channels_of(grey, alpha):
    return (1 if grey else 3) + (1 if alpha else 0)


def layer_from(image, name, data, w, h, grey, alpha, x, y):
    kinds = {(False, False): T.RGB_IMAGE, (False, True): T.RGBA_IMAGE,
             (True, False): T.GRAY_IMAGE, (True, True): T.GRAYA_IMAGE}
    layer = Gimp.Layer.new(image, name, w, h, kinds[(grey, alpha)], 100.0, Gimp.LayerMode.NORMAL)
    image.insert_layer(layer, None, 0)
    write_bytes(layer, 0, 0, w, h, channels_of(grey, alpha), bytes(data))
    layer.set_offsets(x, y)
    return layer


# Image 1: the photo's left part with alpha and a transparent corner; image 2: its right part,
# without alpha, with a dark block (in this photo only) in the overlap, lower by 9.
def two_crops(grey=False, at=(0, 0)):
    image = new_image(120, 90, grey)
    c1 = channels_of(grey, True)
    d1 = photo_crop(100, 60, 90, 90, grey, True)
    for y in range(12):
        for x in range(15):
            d1[(y * 90 + x) * c1 + c1 - 1] = 0
    c2 = channels_of(grey, False)
    d2 = photo_crop(160, 69, 80, 90, grey, False)
    for y in range(20, 40):
        for x in range(8, 18):
            d2[(y * 80 + x) * c2:(y * 80 + x + 1) * c2] = bytes([12]) * c2
    one = layer_from(image, "one", d1, 90, 90, grey, True, at[0], at[1])
    two = layer_from(image, "two", d2, 80, 90, grey, False, at[0] + 60, at[1] + 9)
    return image, one, two


def placed(layer, ux, uy, uw, uh, grey):
    """The layer on the union canvas, with alpha, transparent outside it."""
    w, h = layer.get_width(), layer.get_height()
    alpha = layer.has_alpha()
    cin = channels_of(grey, alpha)
    cout = channels_of(grey, True)
    data = read_bytes(layer, 0, 0, w, h, cin)
    x0, y0 = offsets(layer)
    canvas = bytearray(uw * uh * cout)
    for y in range(h):
        for x in range(w):
            at = ((y0 - uy + y) * uw + x0 - ux + x) * cout
            canvas[at:at + cin] = data[(y * w + x) * cin:(y * w + x + 1) * cin]
            if not alpha:
                canvas[at + cout - 1] = 255
    return canvas


def compare(label, image, one, two, levels, seam, grey):
    before = layer_ids(image)
    status, text = run_overlap(image, one, two, levels, seam)
    if not check_equal(label + ": success", (status, text), (SUCCESS, None)):
        return
    layers = image.get_layers()
    blended = layers[0]
    check_equal(label + ": one new layer on top", layer_ids(image)[1:], before)
    check_equal(label + ": name", blended.get_name(), "Blended")
    (x1, y1), (x2, y2) = offsets(one), offsets(two)
    ux, uy = min(x1, x2), min(y1, y2)
    uw = max(x1 + one.get_width(), x2 + two.get_width()) - ux
    uh = max(y1 + one.get_height(), y2 + two.get_height()) - uy
    check_equal(label + ": union", (offsets(blended), blended.get_width(), blended.get_height()),
                ((ux, uy), uw, uh))
    check_equal(label + ": type with alpha", blended.type(),
                T.GRAYA_IMAGE if grey else T.RGBA_IMAGE)
    c = channels_of(grey, True)
    got = read_bytes(blended, 0, 0, uw, uh, c)
    files = []
    for name, layer in (("one", one), ("two", two)):
        path = os.path.join(OUT, "overlap-%s-%s.png" % (label, name))
        pngio.write_png(path, uw, uh, c, bytes(placed(layer, ux, uy, uw, uh, grey)))
        files.append(path)
    args = ["--seam"]
    if seam is not None:
        sx, sy = offsets(seam)
        sc = channels_of(grey, seam.has_alpha())
        data = read_bytes(seam, ux - sx, uy - sy, uw, uh, sc)
        path = os.path.join(OUT, "overlap-%s-seam.png" % label)
        pngio.write_png(path, uw, uh, sc, data)
        args = ["--seam-from", path]
    output = os.path.join(OUT, "overlap-%s-cli.png" % label)
    run = subprocess.run([os.environ["SORVANE_CLI"], files[0], files[1], *args, "-o", output,
                          "--quiet", "--levels", str(levels)], capture_output=True, text=True)
    if not check_equal(label + ": sorvane-blend ran", (run.returncode, run.stderr), (0, "")):
        return
    check(label + ": GIMP's blend is sorvane-blend's", pngio.read_png(output) == (uw, uh, c, got))


image, one, two = two_crops()
compare("found", image, one, two, 0, None, False)
image.delete()
# The other way round, above and left of the image's canvas: the union is not clipped to it.
image, one, two = two_crops(at=(-30, -40))
compare("swapped, levels 5", image, two, one, 5, None, False)
image.delete()
image, one, two = two_crops(grey=True)
compare("grey", image, one, two, 4, None, True)
image.delete()
# A hand-made seam larger than the union: white left of canvas column 100, black right of it.
image, one, two = two_crops()
seam_data = bytearray()
for y in range(110):
    for x in range(160):
        seam_data += bytes([255 if x < 105 else 0]) * 3
seam = layer_from(image, "hand seam", seam_data, 160, 110, False, False, -5, -5)
compare("seam layer", image, one, two, 6, seam, False)
image.delete()


# ---- refusals --------------------------------------------------------------------------------

# GIMP 3 keeps levels below 0 out through the argument's range.
def refused(label, image, one, two, seam, start):
    before = layer_ids(image)
    status, text = run_overlap(image, one, two, 0, seam)
    check(label + ": refused with its text",
          status == ERROR and text is not None and text.startswith(start), "got %r" % text)
    check_equal(label + ": layers unchanged", layer_ids(image), before)


image, one, two = two_crops()
two.set_offsets(200, 0)
refused("apart", image, one, two, None, "'Image 1' and 'Image 2' do not overlap.")
two.set_offsets(60, 9)
short = layer_from(image, "short", bytes(90 * 90 * 3), 90, 90, False, False, 0, 0)
refused("seam short of the union", image, one, two, short,
        "The layer chosen as 'Seam' does not cover both images.")
refused("one layer twice", image, one, one, None, "Each layer can be used only once.")
group = Gimp.GroupLayer.new(image, "group")
image.insert_layer(group, None, 0)
image.insert_layer(fill_layer(image, "inside", 40, 30, T.RGB_IMAGE, 60), group, 0)
refused("group", image, one, group, None, "The layer chosen as 'Image 2' is a layer group.")
image.delete()
image, one, two = two_crops()
image.convert_indexed(Gimp.ConvertDitherType.NONE, Gimp.ConvertPaletteType.GENERATE, 16, False,
                      False, "")
layers = image.get_layers()
refused("indexed", image, layers[1], layers[0], None, "'Image 1' is a layer of an indexed image")
image.delete()

finish()
