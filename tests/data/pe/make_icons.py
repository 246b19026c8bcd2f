#!/usr/bin/env python3
"""Writes the icon files of icons.rc into the folder given: first.ico holds a 32 by 32 and a 16
by 16 image of one colour each, second.ico one 32 by 32 image of a third colour."""
import os
import struct
import sys


def image(size, colour):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = struct.pack("<I", 0xFF000000 | colour) * (size * size)
    mask = bytes(((size + 31) // 32 * 4) * size)
    return header + pixels + mask


def icon(path, images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as file:
        file.write(out + b"".join(data for _, data in images))


folder = sys.argv[1]
icon(os.path.join(folder, "first.ico"), [(32, image(32, 0xC02010)), (16, image(16, 0x10C020))])
icon(os.path.join(folder, "second.ico"), [(32, image(32, 0x2010C0))])
