#!/usr/bin/env python3
# Writes the small PNG files of the skin decoder's tests, chunk by chunk, so that each holds
# exactly the colour type, depth and ancillary chunks its test names.
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, depth, colour_type, rows, extra=b""):
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def write(name, data):
    with open(name, "wb") as out:
        out.write(data)


def samples(fmt, values):
    return struct.pack(">" + fmt * len(values), *values)


write("rgba8.png", png(2, 2, 8, 6, [samples("B", [255, 0, 0, 255, 0, 255, 0, 128]),
                                     samples("B", [0, 0, 255, 0, 200, 100, 50, 64])]))
write("rgba16.png", png(2, 1, 16, 6, [samples("H", [0xFFFF, 0x80FF, 0x0000, 0xFFFF,
                                                    0x4000, 0xC0FF, 0xFF00, 0x8000])]))
palette = chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255]))
write("palette-trns.png", png(4, 1, 2, 3, [bytes([0b00011000])], palette + chunk(b"tRNS", bytes([255, 0]))))
write("grey.png", png(3, 1, 8, 0, [bytes([0, 128, 255])]))
write("grey4.png", png(2, 1, 4, 0, [bytes([0x0F])]))
write("grey-alpha.png", png(2, 1, 8, 4, [bytes([200, 255, 100, 51])]))
write("gamma.png", png(2, 1, 8, 2, [bytes([64, 128, 255, 0, 16, 200])], chunk(b"gAMA", struct.pack(">I", 100000))))
write("truncated.png", png(2, 2, 8, 6, [bytes(8), bytes(8)])[:45])
