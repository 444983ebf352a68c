#!/usr/bin/env python3
"""Real display test: a graphical Emacs on a virtual X display plays the test pattern in the
player buffer. Screenshots show the pattern's colours in the window, differ a moment apart
while playing, stay equal once SPC has paused, and q closes the player.

Usage: display_test.py XVFB GUI-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set)."""
import os
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab

# The bars of libavfilter's testsrc2 pattern.
COLOURS = {
    "red": (255, 0, 0),
    "green": (0, 255, 0),
    "yellow": (255, 255, 0),
    "blue": (0, 0, 255),
    "magenta": (255, 0, 255),
    "cyan": (0, 255, 255),
}


def wait_for(path, proc, seconds=60):
    deadline = time.time() + seconds
    error = os.path.join(os.path.dirname(path), "error")
    while time.time() < deadline:
        if os.path.exists(error):
            sys.exit("Emacs reports: " + open(error).read())
        if os.path.exists(path):
            return open(path).read()
        if proc.poll() is not None:
            sys.exit(f"Emacs exited with {proc.returncode} before writing {os.path.basename(path)}")
        time.sleep(0.05)
    sys.exit(f"timed out waiting for {os.path.basename(path)}")


def grab(display, box):
    x, y, w, h = box
    return ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=display).convert("RGB")


def pixels(image, step=3):
    w, h = image.size
    data = image.load()
    return [data[x, y] for y in range(0, h, step) for x in range(0, w, step)]


def colour_shares(image):
    px = pixels(image)
    shares = {}
    for name, (r, g, b) in COLOURS.items():
        # The saturated bars come out of the conversions slightly off their nominal values.
        near = sum(1 for (pr, pg, pb) in px if abs(pr - r) + abs(pg - g) + abs(pb - b) < 120)
        shares[name] = near / len(px)
    return shares


def difference(a, b):
    pa, pb = pixels(a, 2), pixels(b, 2)
    return sum(1 for p, q in zip(pa, pb) if p != q) / len(pa)


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="trel-display-") as work:
        rd, wd = os.pipe()
        server = subprocess.Popen([xvfb, "-displayfd", str(wd), "-screen", "0", "1024x768x24"],
                                  pass_fds=(wd,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(wd)
        client = None
        try:
            number = os.read(rd, 32).decode().strip()
            if not number:
                sys.exit("Xvfb did not start")
            display = ":" + number
            env = dict(os.environ, DISPLAY=display, TREL_DISPLAY_DIR=work)
            env.pop("LD_PRELOAD", None)  # a graphical Emacs is not run under a sanitizer
            client = subprocess.Popen([emacs, "-Q", "-l",
                                       os.path.join(os.path.dirname(__file__), "display-play.el")],
                                      env=env)
            box = tuple(int(v) for v in wait_for(os.path.join(work, "ready"), client).split())
            print(f"picture area {box[2]}x{box[3]} at {box[0]},{box[1]}")

            first = grab(display, box)
            time.sleep(0.5)
            second = grab(display, box)
            shares = colour_shares(first)
            print("colour shares: " + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()))
            shown = [k for k, v in shares.items() if v >= 0.03]
            moved = difference(first, second)
            print(f"pixels changed in 0.5 s while playing: {moved:.1%}")

            open(os.path.join(work, "pause"), "w").close()
            wait_for(os.path.join(work, "paused"), client)
            third = grab(display, box)
            time.sleep(0.5)
            fourth = grab(display, box)
            still = difference(third, fourth)
            print(f"pixels changed in 0.5 s while paused: {still:.1%}")

            open(os.path.join(work, "quit"), "w").close()
            wait_for(os.path.join(work, "quit-ok"), client)
            client.wait(timeout=30)

            failures = []
            if len(shown) < 5:
                failures.append(f"only {shown} of the pattern's colours cover 3% of the window")
            if moved < 0.01:
                failures.append("the picture does not move")
            if still > 0.001:
                failures.append("the picture moves while paused")
            if failures:
                sys.exit("; ".join(failures))
            print("display test passed")
        finally:
            if client and client.poll() is None:
                client.kill()
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
