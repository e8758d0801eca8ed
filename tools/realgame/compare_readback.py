#!/usr/bin/env python3
"""compare_readback.py -- a picture read back from the game against a capture of the X screen

Usage: compare_readback.py --picture FILE [--at X,Y] --screen FILE.xwd
                           --window X,Y,W,H --rect X,Y,W,H [--clipped]

--picture is what was read back: the PPM that gvglue_readback_test writes,
or the PNG of the module's screenshot; --at is where the read rows stand
in it (0,0 unless given: the PNG has its margin). --rect is the rectangle
as the read-back was asked for it, x and y from the window's bottom left.
--screen is `xwd -root`, taken right after, with the game's window at
--window on the screen.

Passes (exit 0) when
- with --clipped: the rectangle reaches beyond the window and every pixel
  of it that lies outside the window is black;
- every pixel inside the window is within TOLERANCE of the screen in each
  colour: the capture comes a few frames after the read, and the menu's
  background scrolls by a fraction of a pixel in that time, which moves its
  soft shades by a few levels and nothing else;
- the picture has detail enough for the comparison to mean something: the
  same comparison with the picture moved by one row, by one column, or
  turned upside down finds at least CONTROL_PIXELS pixels out of tolerance.
Prints one line for each finding.
"""
import argparse
import struct
import sys
import zlib

TOLERANCE = 16
CONTROL_PIXELS = 1000


def read_ppm(data, path):
    """An 8-bit P6 picture as (width, height, rows of RGB bytes, top first)."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("%s: not an 8-bit P6 picture" % path)
    width, height = int(fields[1]), int(fields[2])
    if len(data) - pos < width * height * 3:
        raise ValueError("%s: %d bytes of pixels, not %d" % (path, len(data) - pos, width * height * 3))
    return width, height, [data[pos + r * width * 3:pos + (r + 1) * width * 3] for r in range(height)]


def read_png(data, path):
    """An 8-bit RGB PNG without interlacing, likewise."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG file" % path)
    pos = 8
    header = None
    compressed = b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if not header or header[2:5] != (8, 2, 0) or header[6] != 0:
        raise ValueError("%s: not an 8-bit RGB PNG without interlacing" % path)
    width, height = header[0], header[1]
    raw = zlib.decompress(compressed)
    stride = width * 3
    rows = []
    previous = bytearray(stride)
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up = previous[i]
            upper_left = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else upper_left
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def read_picture(path):
    with open(path, "rb") as f:
        data = f.read()
    return read_png(data, path) if data[:4] == b"\x89PNG" else read_ppm(data, path)


def read_xwd(path):
    """A true-colour ZPixmap xwd file, likewise."""
    with open(path, "rb") as f:
        data = f.read()
    h = struct.unpack(">25I", data[:100])
    header_size, version, pixmap_format = h[0], h[1], h[2]
    width, height = h[4], h[5]
    byte_order, bits_per_pixel, bytes_per_line = h[7], h[11], h[12]
    masks = h[14:17]
    colours = h[19]
    if version != 7 or pixmap_format != 2:
        raise ValueError("%s: not an xwd ZPixmap (version %d, format %d)" % (path, version, pixmap_format))
    step = (bits_per_pixel + 7) // 8
    if step not in (3, 4) or 0 in masks:
        raise ValueError("%s: %d bits a pixel, masks %s: not a true-colour capture" % (path, bits_per_pixel, masks))
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = "little" if byte_order == 0 else "big"
    start = header_size + colours * 12
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        row = bytearray(width * 3)
        for x in range(width):
            v = int.from_bytes(line[x * step:x * step + step], order)
            for c in range(3):
                row[x * 3 + c] = (v & masks[c]) >> shifts[c]
        rows.append(bytes(row))
    return width, height, rows


def numbers(text, count):
    values = [int(v) for v in text.split(",")]
    if len(values) != count:
        raise argparse.ArgumentTypeError("%s: %d numbers wanted" % (text, count))
    return values


def main():
    parser = argparse.ArgumentParser(description="a read-back picture against an xwd capture of the screen")
    parser.add_argument("--picture", required=True)
    parser.add_argument("--at", type=lambda t: numbers(t, 2), default=[0, 0])
    parser.add_argument("--screen", required=True)
    parser.add_argument("--window", type=lambda t: numbers(t, 4), required=True)
    parser.add_argument("--rect", type=lambda t: numbers(t, 4), required=True)
    parser.add_argument("--clipped", action="store_true")
    args = parser.parse_args()

    picture_w, picture_h, picture = read_picture(args.picture)
    screen_w, screen_h, screen = read_xwd(args.screen)
    wx, wy, ww, wh = args.window
    rx, ry, width, height = args.rect
    px, py = args.at
    if wx < 0 or wy < 0 or wx + ww > screen_w or wy + wh > screen_h:
        print("the window %dx%d at %d,%d is not inside the %dx%d screen" % (ww, wh, wx, wy, screen_w, screen_h))
        return 1
    if px < 0 or py < 0 or px + width > picture_w or py + height > picture_h:
        print("the %dx%d picture has no %dx%d part at %d,%d" % (picture_w, picture_h, width, height, px, py))
        return 1

    # Row r of what was read (top first) is window row rtop + r counted from the
    # top, its column c window column rx + c.
    rtop = wh - (ry + height)

    def pixel(r, c):
        return picture[py + r][(px + c) * 3:(px + c) * 3 + 3]

    def inside(r, c):
        return 0 <= rtop + r < wh and 0 <= rx + c < ww

    ok = True
    if args.clipped:
        outside = outside_lit = 0
        for r in range(height):
            for c in range(width):
                if not inside(r, c):
                    outside += 1
                    if pixel(r, c) != b"\0\0\0":
                        outside_lit += 1
        if outside == 0:
            print("the rectangle lies inside the window: nothing shows the clipping")
            ok = False
        elif outside_lit:
            print("%d of the %d pixels outside the window are not black" % (outside_lit, outside))
            ok = False
        else:
            print("all %d pixels outside the window are black" % outside)

    top, bottom = max(0, -rtop), min(height, wh - rtop)
    left, right = max(0, -rx), min(width, ww - rx)

    def off_count(pick):
        """Window pixels whose picture pixel, pick(r, c), is out of tolerance."""
        off = worst = 0
        for r in range(top, bottom):
            line = screen[wy + rtop + r]
            for c in range(left, right):
                at = pick(r, c)
                if at is None:
                    continue
                p = pixel(*at)
                q = line[(wx + rx + c) * 3:(wx + rx + c) * 3 + 3]
                d = max(abs(p[0] - q[0]), abs(p[1] - q[1]), abs(p[2] - q[2]))
                worst = max(worst, d)
                if d > TOLERANCE:
                    off += 1
        return off, worst

    if top >= bottom or left >= right:
        print("the rectangle misses the window")
        return 1
    off, worst = off_count(lambda r, c: (r, c))
    if off:
        print("%d pixels inside the window differ from the screen by more than %d (at most %d)" % (off, TOLERANCE, worst))
        ok = False
    else:
        print("every pixel inside the window matches the screen within %d (at most %d apart)" % (TOLERANCE, worst))

    controls = (
        ("moved by one row", lambda r, c: (r + 1, c) if r + 1 < bottom else None),
        ("moved by one column", lambda r, c: (r, c + 1) if c + 1 < right else None),
        ("upside down", lambda r, c: (top + bottom - 1 - r, c)),
    )
    for name, pick in controls:
        off, _ = off_count(pick)
        if off < CONTROL_PIXELS:
            print("%s the picture would differ in only %d pixels: too plain to tell" % (name, off))
            ok = False
        else:
            print("%s the picture would differ in %d pixels" % (name, off))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
