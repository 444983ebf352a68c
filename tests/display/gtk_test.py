#!/usr/bin/env python3
"""Weston display test of the package's GTK path: in a pure GTK Emacs on weston, with its menu
bar, tool bar and scroll bars, the package plays the test pattern, and libmpv draws it into the
module's widget over the player window's body, checked from weston's screenshots:
  - the pattern's colours and motion fill the picture, the largest of the video's proportions
    that fits the body, centred; nothing of the pattern is outside it;
  - likewise after a split, and after the window is made narrower;
  - with the buffer in two windows, the picture is in the selected one only, and the other
    says where it is;
  - with another buffer in the window, nothing of the pattern is left; with the player's
    buffer back, the widget is on the screen as soon as Emacs has redisplayed, fitted and
    moving;
  - a window one line high shows no picture, and nothing of it outside the body;
  - the header line's position advances as the picture plays;
  - SPC typed over the picture pauses it (it stands still), a click on it plays it again;
  - in a second frame the picture is there; that frame deleted, it is back in the first;
  - q typed over the picture closes the player and leaves no widget;
  - where GTK has no OpenGL and OpenGL is asked for, the player falls back to the ring of
    images, says so, and the pattern plays there, fitted; with the renderer left to the
    package, the widget draws in software there.
The same test runs with each renderer of the widget: TREL_DISPLAY_RENDERER names the one asked
for (`gl', `software'; unset, the package's `auto'), TREL_DISPLAY_EXPECT_RENDERER the one the
widget must have then (by default the one asked for).

Usage: gtk_test.py XVFB PGTK-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set;
TREL_DISPLAY_SHOTS, if set, names a directory that keeps the screenshots). Run through
run_weston_test.py, which first makes sure it can run."""
import os
import re
import sys
import tempfile
import time

from xsession import COLOURS, colour_shares, difference, wait_for
from wsession import Driver, emacs_in, weston, with_pointer

VIDEO = (640, 360)
SCREEN = (1024, 768)
CALIBRATION = (0x80, 0x40, 0xc0)


class Test(Driver):
    def __init__(self, *args):
        super().__init__(*args)
        self.origin = (0, 0)  # where the frame's drawing area lies on the screen

    def request(self, line):
        """Send a request; answer the body (screen pixels), the widget's box (screen pixels, or
        None), its counts and the fourth line of the reply."""
        reply = self.ask(line, 90)
        body = self.on_screen(reply[0])
        box = self.on_screen(reply[1])
        print(f"{line}: body {body}, widget {box}, {reply[2]}, {reply[3]!r}", flush=True)
        return body, box, reply[2], reply[3]

    def on_screen(self, text):
        if text == "none":
            return None
        x, y, w, h = (int(v) for v in text.split())
        return (x + self.origin[0], y + self.origin[1], w, h)

    def calibrate(self):
        """Find the drawing area on the screen: the body of the one window, all of one colour."""
        x, y, w, h = (int(v) for v in wait_for(os.path.join(self.work, "calibrate"),
                                               self.proc, 90).split())
        image = self.screen("calibration")
        data = image.load()
        found = None
        for sy in range(image.size[1]):
            for sx in range(image.size[0]):
                if data[sx, sy] == CALIBRATION:
                    found = (sx, sy)
                    break
            if found:
                break
        if not found:
            sys.exit("the calibration colour is not on the screen")
        self.origin = (found[0] - x, found[1] - y)
        print(f"the drawing area begins at {self.origin} on the screen", flush=True)

    def picture(self, body, name, box=None):
        """The pattern fills the fitted picture of BODY, moves, and is nowhere else."""
        want = fitted(body)
        if box and any(abs(a - b) > 1 for a, b in zip(box, want)):
            self.fail(f"{name}: the widget covers {box}, not the fitted picture {want}")
        first = self.screen(name)
        inside = crop(first, want)
        shares = colour_shares(inside)
        shown = [k for k, v in shares.items() if v >= 0.03]
        print(f"{name}: colours in the picture: "
              + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()), flush=True)
        if len(shown) < 5:
            self.fail(f"{name}: only {shown} of the pattern's colours cover 3% of the picture")
        outside = self.pattern_outside(first, want)
        if outside > 0.001:
            self.fail(f"{name}: {outside:.2%} of the drawing area outside the picture shows "
                      "the pattern")
        time.sleep(0.5)
        moved = difference(inside, crop(self.screen(), want))
        print(f"{name}: pixels changed in 0.5 s: {moved:.1%}", flush=True)
        if moved < 0.01:
            self.fail(f"{name}: the picture does not move")

    def pattern_outside(self, image, box):
        """The share of the drawing area outside BOX near one of the pattern's bar colours."""
        x0, y0, w, h = box
        data = image.load()
        near = total = 0
        for y in range(self.origin[1], image.size[1], 2):
            for x in range(self.origin[0], image.size[0], 2):
                if x0 <= x < x0 + w and y0 <= y < y0 + h:
                    continue
                total += 1
                r, g, b = data[x, y]
                if any(abs(r - cr) + abs(g - cg) + abs(b - cb) < 120
                       for cr, cg, cb in COLOURS.values()):
                    near += 1
        return near / max(total, 1)

    def no_picture(self, name):
        image = self.screen(name)
        shares = colour_shares(image.crop((self.origin[0], self.origin[1]) + image.size))
        if any(v > 0.002 for v in shares.values()):
            self.fail(f"{name}: the pattern is on the screen: {shares}")


def crop(image, box):
    x, y, w, h = box
    return image.crop((x, y, x + w, y + h))


def fitted(body):
    """The largest box of the video's proportions in BODY, centred."""
    x, y, w, h = body
    scale = min(w / VIDEO[0], h / VIDEO[1])
    fw, fh = round(VIDEO[0] * scale), round(VIDEO[1] * scale)
    return (x + (w - fw) // 2, y + (h - fh) // 2, fw, fh)


def position(text):
    """The position in a header line's text, in seconds."""
    m = re.search(r"\b(?:(\d+):)?(\d+):(\d\d)\b", text)
    if not m:
        return None
    return int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + int(m.group(3))


def over(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


def wait_state(t, want):
    deadline = time.time() + 10
    while True:
        body, box, stats, state = t.request("state")
        if state == want or time.time() > deadline:
            return state, box
        time.sleep(0.3)


def run(t, expect):
    t.calibrate()
    t.session.require_pointer()
    t.session.park_pointer()

    body, box, stats, path = t.request("play")
    if path != "gtk":
        t.fail(f"the package plays on the {path} path, not on gtk")
    if expect and f":renderer {expect}" not in stats:
        t.fail(f"the widget should draw with {expect}: {stats}")
    t.picture(body, "playing", box)

    body, box, _, _ = t.request("split")
    if body[2] > SCREEN[0] * 3 // 4:
        t.fail(f"the split left the window {body[2]} pixels wide")
    t.picture(body, "split", box)
    body, box, _, _ = t.request("narrow")
    t.picture(body, "narrowed", box)

    body, box, _, elsewhere = t.request("twin")
    if elsewhere != "The picture is in another window":
        t.fail(f"the other window of the player shows {elsewhere!r}")
    t.picture(body, "twin", box)
    body, box, _, _ = t.request("untwin")

    _, box, stats, _ = t.request("hide")
    if box or ":shown nil" not in stats:
        t.fail(f"hidden, the widget is at {box}: {stats}")
    t.no_picture("hidden")
    body, box, _, when = t.request("show")
    if when != "at-once":
        t.fail("shown again, the widget was not on the screen after the first redisplay")
    t.picture(body, "shown-again", box)

    body, box, stats, height = t.request("small")
    print(f"a window of a body {height} pixels high", flush=True)
    if box or ":shown nil" not in stats:
        t.fail(f"in a window one line high, the widget is at {box}: {stats}")
    t.no_picture("one-line")
    body, box, _, _ = t.request("unsmall")
    t.picture(body, "unsmall", box)

    # The path reads the position itself, once a second: the header line shows it advance.
    # Looked at until it has gone two seconds on, or long after that would take a slow machine.
    _, _, _, before = t.request("header")
    deadline = time.time() + 30
    while True:
        time.sleep(0.5)
        _, _, _, after = t.request("header")
        advanced = (position(before) is not None and position(after) is not None
                    and position(after) >= position(before) + 2)
        if advanced or time.time() > deadline:
            break
    if not advanced:
        t.fail(f"the header line's position does not advance: {before!r}, then {after!r}")

    # Real input on weston's seat, over the picture: SPC pauses, a click plays.
    t.session.point_at(*over(box))
    t.session.xdotool("key", "space")
    state, box = wait_state(t, "paused")
    if state != "paused":
        t.fail(f"SPC typed over the picture left it {state}; Emacs read {t.request('events')[3]}")
    t.session.park_pointer()
    still = crop(t.screen("paused"), box)
    time.sleep(1)
    moved = difference(still, crop(t.screen(), box))
    print(f"changed in 1 s while paused: {moved:.2%}", flush=True)
    if moved > 0.001:
        t.fail("the picture moves while paused")
    t.session.point_at(*over(box))
    t.session.xdotool("click", "1")
    state, box = wait_state(t, "playing")
    if state != "playing":
        t.fail(f"a click on the picture left it {state}; Emacs read {t.request('events')[3]}")
    t.session.park_pointer()
    body, box, _, _ = t.request("state")
    t.picture(body, "clicked", box)

    body, box, _, _ = t.request("frame-2")
    t.picture(body, "frame-2", box)
    body, box, _, _ = t.request("close-frame-2")
    t.picture(body, "back-in-frame-1", box)

    t.session.point_at(*over(box))
    t.session.xdotool("key", "q")
    _, box, _, left = t.request("quit-done")
    if left != "players 0 stats nil":
        t.fail(f"after q, what is left of the player: {left!r}")
    t.session.park_pointer()
    t.no_picture("quit")
    t.exit_emacs()


def no_gl(session, emacs, shots, renderer):
    """Where GTK has no OpenGL: asked for OpenGL, the player falls back to the ring; left to
    the package, the widget draws in software."""
    env = {"GDK_GL": "disable"}
    if renderer:
        env["TREL_DISPLAY_RENDERER"] = renderer
    with tempfile.TemporaryDirectory(prefix="trel-gtk-") as work, \
         emacs_in(session, emacs, "trel-display-gtk.el", work, **env) as client:
        t = Test(session, work, client, shots)
        t.calibrate()
        t.session.park_pointer()
        if renderer == "gl":
            body, _, _, path = t.request("play-images")
            if path != "ring|fell back":
                t.fail(f"without OpenGL, the player plays on {path!r}, not on the ring after "
                       "a message")
            t.picture(body, "no-gl-ring")
        else:
            body, box, stats, path = t.request("play")
            if path != "gtk" or ":renderer software" not in stats:
                t.fail(f"without OpenGL, the package plays on {path}: {stats}")
            t.picture(body, "no-gl-software", box)
        t.exit_emacs()
    return t.failures


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    shots = os.environ.get("TREL_DISPLAY_SHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
    renderer = os.environ.get("TREL_DISPLAY_RENDERER")
    expect = os.environ.get("TREL_DISPLAY_EXPECT_RENDERER") or renderer

    def attempt():
        with tempfile.TemporaryDirectory(prefix="trel-gtk-") as work, \
             weston(SCREEN, "x11", xvfb, log=os.path.join(work, "weston.log")) as session:
            with emacs_in(session, emacs, "trel-display-gtk.el", work) as client:
                t = Test(session, work, client, shots)
                try:
                    run(t, expect)
                except SystemExit:
                    print("weston's log: "
                          + open(os.path.join(work, "weston.log")).read()[-2000:])
                    raise
            failures = t.failures
            if renderer != "software":
                failures += no_gl(session, emacs, shots, renderer)
            return failures

    failures = with_pointer(attempt)
    if failures:
        sys.exit("; ".join(failures))
    print("GTK path display test passed")


if __name__ == "__main__":
    main()
