"""The 16-bit samples that the depth tests of both GIMP versions give their layers."""


def pattern(width, height, channels, seed):
    """Steep ramps with hashed noise on top: every 16-bit band, far more than 256 levels."""
    out = []
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                h = (x * 73856093 ^ y * 19349663 ^ (c + 1) * 83492791 ^ seed * 2654435761)
                h = (h ^ (h >> 13)) * 1274126177 & 0xFFFFFFFF
                ramp = (x * (311 + 53 * c + 97 * seed) + y * (523 - 41 * c + 13 * seed)) * 7
                out.append((ramp + (h >> 8) % 4096) % 65536)
    return out


def mask_pattern(width, height, channels):
    """White on the left, black on the right, a ragged edge with a grey in between."""
    out = []
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                edge = width // 2 + ((y * (c + 2)) % 7) - 3
                out.append(65535 if x < edge else (0 if x > edge + 2 else 30000 + 999 * c))
    return out
