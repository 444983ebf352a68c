#!/usr/bin/env python3
"""Times the first picture of the test pattern on an X display, for player-vs-mpv.el.

Usage: first-picture.py DISPLAY X Y W H TIMEOUT
Prints "ready" once it can read the screen, then waits for a line on its standard input: from
that moment it reads the box X Y W H of the screen until it shows the bars of libavfilter's
testsrc2 pattern (five of its colours, each on 2% of the box at least), and prints the seconds
it took, or "timeout" after TIMEOUT seconds. It asks the X server for the box alone, through
libX11 (Pillow's grab reads the whole screen, in a fifth of a second): a look takes a few
milliseconds."""
import ctypes
import ctypes.util
import sys
import time

COLOURS = [(255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def main():
    display_name = sys.argv[1].encode()
    x, y, w, h = (int(v) for v in sys.argv[2:6])
    timeout = float(sys.argv[6])
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    dpy = x11.XOpenDisplay(display_name)
    if not dpy:
        sys.exit(f"cannot open display {sys.argv[1]}")
    root = x11.XDefaultRootWindow(dpy)
    points = [(px, py) for py in range(0, h, max(1, h // 40)) for px in range(0, w, max(1, w // 60))]

    def shows_pattern():
        image = x11.XGetImage(dpy, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return False
        try:
            im = image.contents
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            bpl = im.bytes_per_line
            px = []
            for (px_, py_) in points:
                o = py_ * bpl + px_ * 4
                b, g, r = data[o], data[o + 1], data[o + 2]
                px.append((r, g, b))
        finally:
            x11.XDestroyImage(image)
        seen = 0
        for r, g, b in COLOURS:
            near = sum(1 for (pr, pg, pb) in px if abs(pr - r) + abs(pg - g) + abs(pb - b) < 120)
            if near >= 0.02 * len(px):
                seen += 1
        return seen >= 5

    shows_pattern()
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if shows_pattern():
            print(f"{time.monotonic() - start:.3f}", flush=True)
            return
    print("timeout", flush=True)


if __name__ == "__main__":
    main()
