#!/usr/bin/env python3
"""Draws the sample medium's installer skin and packs it into SkinUpdater.tnk with the project's
archive tool: the message and progress dialogs' backgrounds and buttons (JPEG, through cjpeg), the
caption buttons and the progress bar (BMP). The same bytes on every run.

The buttons carry no words: the dialogs draw each button's own text over them, in the player's
language. Only the BMP pictures have corners in the colour key: a JPEG does not keep a colour
exactly, so its key corners would show as magenta fringes.

    make_skin.py WALKTHROUGH OUT_ARCHIVE"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

KEY = (255, 0, 255)


class Picture:
    def __init__(self, width, height, colour):
        self.width, self.height = width, height
        self.pixels = [[colour] * width for _ in range(height)]

    def fill(self, left, top, right, bottom, colour):
        for y in range(max(0, top), min(self.height, bottom)):
            row = self.pixels[y]
            for x in range(max(0, left), min(self.width, right)):
                row[x] = colour

    def gradient(self, left, top, right, bottom, upper, lower):
        span = max(1, bottom - top - 1)
        for y in range(top, bottom):
            t = (y - top) / span
            self.fill(left, y, right, y + 1, tuple(round(a + (b - a) * t) for a, b in zip(upper, lower)))

    def frame(self, left, top, right, bottom, colour):
        self.fill(left, top, right, top + 1, colour)
        self.fill(left, bottom - 1, right, bottom, colour)
        self.fill(left, top, left + 1, bottom, colour)
        self.fill(right - 1, top, right, bottom, colour)

    def round_corners(self, radius):
        for y in range(radius):
            for x in range(radius):
                if (radius - x - 0.5) ** 2 + (radius - y - 0.5) ** 2 > radius * radius:
                    for px, py in ((x, y), (self.width - 1 - x, y), (x, self.height - 1 - y),
                                   (self.width - 1 - x, self.height - 1 - y)):
                        self.pixels[py][px] = KEY

    def ppm(self):
        body = bytes(c for row in self.pixels for p in row for c in p)
        return b"P6\n%d %d\n255\n" % (self.width, self.height) + body

    def bmp(self):
        stride = (self.width * 3 + 3) & ~3
        rows = b"".join(bytes(c for p in row for c in reversed(p)) + b"\0" * (stride - self.width * 3)
                        for row in reversed(self.pixels))
        header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
        return header + info + rows


def dialog(width, height, panels):  # a JPEG: square corners
    picture = Picture(width, height, (20, 24, 32))
    picture.gradient(0, 0, width, 40, (58, 72, 96), (30, 36, 48))
    picture.gradient(0, 40, width, height, (28, 32, 42), (14, 16, 22))
    picture.frame(0, 0, width, height, (110, 130, 160))
    picture.fill(1, 40, width - 1, 41, (200, 160, 60))
    for left, top, right, bottom in panels:
        picture.fill(left, top, right, bottom, (0, 0, 0))
        picture.frame(left - 1, top - 1, right + 1, bottom + 1, (80, 90, 110))
    return picture


def button(face, rim):  # a JPEG: square corners, and the dialog draws the text
    picture = Picture(111, 33, face)
    picture.gradient(1, 1, 110, 32, tuple(min(255, c + 40) for c in face), face)
    picture.frame(0, 0, 111, 33, rim)
    return picture


def caption(glyph, face):
    picture = Picture(19, 17, face)
    picture.frame(0, 0, 19, 17, (200, 200, 210))
    for i in range(7):
        if glyph == "x":
            picture.fill(6 + i, 5 + i, 7 + i, 6 + i, (255, 255, 255))
            picture.fill(12 - i, 5 + i, 13 - i, 6 + i, (255, 255, 255))
        else:
            picture.fill(6 + i, 11, 7 + i, 13, (255, 255, 255))
    picture.round_corners(3)
    return picture


def bar(colour_top, colour_bottom):
    picture = Picture(503, 26, (0, 0, 0))
    picture.gradient(0, 0, 503, 26, colour_top, colour_bottom)
    picture.frame(0, 0, 503, 26, (90, 90, 100))
    picture.round_corners(8)
    return picture


def members():
    states = {"normal": 0, "over": 30, "down": -20, "disabled": None}
    for name, base in (("ok", (40, 72, 118)), ("cancel", (96, 52, 52)), ("repair", (52, 88, 60))):
        for state, lift in states.items():
            if lift is None:
                picture = button((70, 70, 74), (110, 110, 116))
            else:
                picture = button(tuple(max(0, min(255, c + lift)) for c in base), (150, 180, 220))
            yield f"btn_{name}_{state}.jpg", picture
    for state, face in (("normal", (120, 40, 40)), ("over", (180, 60, 60)), ("down", (80, 24, 24))):
        yield f"btn_window_close_{state}.bmp", caption("x", face)
    for state, face in (("normal", (50, 70, 110)), ("over", (70, 100, 160)), ("down", (30, 44, 70))):
        yield f"btn_window_minimum_{state}.bmp", caption("_", face)
    yield "progressbar.bmp", bar((250, 210, 90), (200, 130, 20))
    yield "progressbar_empty.bmp", bar((36, 36, 44), (12, 12, 16))
    yield "pref_backgnd.jpg", dialog(450, 270, [(20, 52, 430, 220)])
    yield "main_backgnd.jpg", dialog(530, 150, [])
    yield "main_backgnd_patchnote.jpg", dialog(530, 460, [(20, 52, 510, 360)])


def main():
    walkthrough, archive = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="hxskin-")
    try:
        folder = os.path.join(work, "skin")
        os.makedirs(folder)
        for name, picture in members():
            path = os.path.join(folder, name)
            if name.endswith(".bmp"):
                with open(path, "wb") as out:
                    out.write(picture.bmp())
            else:
                with open(path, "wb") as out:
                    subprocess.run(["cjpeg", "-quality", "95"], input=picture.ppm(), stdout=out, check=True)
        os.makedirs(os.path.dirname(os.path.abspath(archive)), exist_ok=True)
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run([walkthrough, "create", archive, folder], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, HX_PLATFORM_ROOT=os.path.join(work, "machine"), TMPDIR=work))
    finally:
        shutil.rmtree(work)


main()
