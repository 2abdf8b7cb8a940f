"""Helpers of the layer-mask tests (exec'd after testlib.py): patterned layers and a soft layer
mask written as the opacity GIMP composites with ("Y u8", linear)."""

CHANNELS = {Gimp.ImageType.GRAY_IMAGE: 1, Gimp.ImageType.GRAYA_IMAGE: 2,
            Gimp.ImageType.RGB_IMAGE: 3, Gimp.ImageType.RGBA_IMAGE: 4}
LAYER_MASK = "plug-in-sorvane-blend-layer-mask"


def run_layer_mask(image, drawables, levels=0, mode=Gimp.RunMode.NONINTERACTIVE):
    proc = PDB.lookup_procedure(LAYER_MASK)
    config = proc.create_config()
    config.set_property("run-mode", mode)
    config.set_property("image", image)
    config.set_core_object_array("drawables", drawables)
    config.set_property("levels", levels)
    return outcome(proc.run(config))


def pattern(width, height, channels, seed, alpha_from=None):
    """Smooth colours with detail; alpha, when the layer has it, ramps over x from alpha_from."""
    data = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                if alpha_from is not None and c == channels - 1:
                    data.append(max(0, min(255, alpha_from + x * 4)))
                else:
                    data.append((seed + x * (3 + c) + y * (5 - c) + (x * y) % 17) % 256)
    return bytes(data)


def pattern_layer(image, name, width, height, image_type, seed):
    channels = CHANNELS[image_type]
    layer = Gimp.Layer.new(image, name, width, height, image_type, 100.0, Gimp.LayerMode.NORMAL)
    alpha = 40 if channels in (2, 4) else None
    write_bytes(layer, 0, 0, width, height, channels, pattern(width, height, channels, seed, alpha))
    return layer


def soft_mask(layer, x1, x2):
    """A layer mask 255 left of x1 and 0 right of x2, a ramp between that holds small values."""
    mask = layer.create_mask(Gimp.AddMaskType.WHITE)
    layer.add_mask(mask)
    width, height = layer.get_width(), layer.get_height()
    row = bytes(max(0, min(255, 255 - (x - x1) * 255 // (x2 - x1))) for x in range(width))
    buffer = mask.get_buffer()
    buffer.set(Gegl.Rectangle.new(0, 0, width, height), "Y u8", row * height)
    buffer.flush()
    mask.update(0, 0, width, height)
    return mask
