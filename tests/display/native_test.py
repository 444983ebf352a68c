#!/usr/bin/env python3
"""Weston display test: in a pure GTK Emacs on weston, libmpv draws the test pattern into the
module's GL widget over the selected window's body (native-display.el drives the primitives
directly, not through the package), checked from weston's screenshots:
  - the pattern's colours and motion fill the body, fitted (the largest picture of the video's
    proportions, centred), and nothing of the pattern is outside it;
  - moved and resized by the primitive, and over the left half after a split, likewise;
  - hidden, the buffer beneath shows; shown again, the picture is back at once and moves;
  - keys typed and a click made over the picture reach Emacs, the click at its place in the
    window;
  - paused, the picture stands still;
  - in a second frame, the picture is there; deleting that frame destroys the widget, and the
    player plays on and comes back in the first frame;
  - over a live frame, a player made for a graphics host, one whose ring runs, and a child
    frame are refused;
  - released, no widget is left and the player's own frames come back;
  - destroyed, the player takes its widget with it;
  - Emacs exits at once and cleanly with the widget open;
  - where GTK has no OpenGL (GDK_GL=disable), gtk-place refuses and the player keeps its own
    frames; the software widget, which needs no OpenGL, draws there.
TREL_NATIVE_RENDERER names the widget's renderer: `gl' (the default) or `software'.

Usage: native_test.py XVFB PGTK-EMACS (TREL_TEST_MODULE set; TREL_DISPLAY_SHOTS, if set, names
a directory that keeps the screenshots). Run through run_weston_test.py, which first makes sure
it can run."""
import os
import sys
import tempfile
import time

from xsession import COLOURS, colour_shares, difference, expected_extent, picture_extent, wait_for
from wsession import Driver, emacs_in, weston, with_pointer

VIDEO = (640, 360)
SCREEN = (1024, 768)


class Test(Driver):
    def request(self, line):
        """Send a request; answer the box, the frame counts and the third line of the reply."""
        reply = self.ask(line)
        box = tuple(int(v) for v in reply[0].split())
        print(f"{line}: box {box}, {reply[1]}, {reply[2]!r}", flush=True)
        return box, reply[1], reply[2]

    def picture(self, box, name):
        """The pattern's colours and motion fill BOX, fitted, and nothing of it is outside."""
        first = self.screen(name)
        inside = crop(first, box)
        shares = colour_shares(inside)
        shown = [k for k, v in shares.items() if v >= 0.03]
        print(f"{name}: colours in the box: "
              + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()), flush=True)
        if len(shown) < 5:
            self.fail(f"{name}: only {shown} of the pattern's colours cover 3% of the box")
        outside = pattern_outside(first, box)
        if outside > 0.001:
            self.fail(f"{name}: {outside:.2%} of the screen outside the box shows the pattern")
        time.sleep(0.5)
        moved = difference(inside, crop(self.screen(), box))
        print(f"{name}: pixels changed in 0.5 s: {moved:.1%}", flush=True)
        if moved < 0.01:
            self.fail(f"{name}: the picture does not move")
        self.fitted(box, name)

    def fitted(self, box, name):
        """The picture is the largest of the video's proportions in BOX, centred; retried for
        5 s while a redraw at the new size may still be on its way."""
        want = expected_extent(box, VIDEO)
        deadline = time.time() + 5
        while True:
            got = picture_extent(crop(self.screen(), box))
            if got and all(abs(g - w) <= 3 for g, w in zip(got, want)):
                print(f"{name}: box {box[2]}x{box[3]}, picture at {got}: fitted", flush=True)
                return
            if time.time() > deadline:
                self.fail(f"{name}: in a {box[2]}x{box[3]} box the picture lies at {got}, "
                          f"not at {want}")
                return
            time.sleep(0.2)

    def no_picture(self, name, box=None):
        """Nothing of the pattern is on the screen; in BOX, the buffer beneath shows."""
        image = self.screen(name)
        shares = colour_shares(image)
        if any(v > 0.002 for v in shares.values()):
            self.fail(f"{name}: the pattern is still on the screen: {shares}")
        if box:
            light = sum(1 for p in crop(image, box).getdata() if min(p) >= 200)
            if light < 0.5 * box[2] * box[3]:
                self.fail(f"{name}: the buffer does not show in the box ({light} light pixels)")


def crop(image, box):
    x, y, w, h = box
    return image.crop((x, y, x + w, y + h))


def pattern_outside(image, box):
    """The share of the screen outside BOX near one of the pattern's bar colours."""
    x0, y0, w, h = box
    data = image.load()
    near = total = 0
    for y in range(0, image.size[1], 2):
        for x in range(0, image.size[0], 2):
            if x0 <= x < x0 + w and y0 <= y < y0 + h:
                continue
            total += 1
            r, g, b = data[x, y]
            if any(abs(r - cr) + abs(g - cg) + abs(b - cb) < 120 for cr, cg, cb in COLOURS.values()):
                near += 1
    return near / max(total, 1)


def run(t):
    wait_for(os.path.join(t.work, "ready"), t.proc)
    t.session.require_pointer()
    t.session.park_pointer()

    box, stats, _ = t.request("place")
    renderer = os.environ.get("TREL_NATIVE_RENDERER") or "gl"
    if f":renderer {renderer}" not in stats:
        t.fail(f"asked for the {renderer} renderer, the widget says {stats}")
    t.picture(box, "placed")

    box, _, _ = t.request("move 100 80 480 300")
    t.picture(box, "moved")

    box, _, _ = t.request("split")
    if box[2] > SCREEN[0] * 3 // 4:
        t.fail(f"the split left the window {box[2]} pixels wide")
    t.picture(box, "split")

    t.request("hide")
    t.no_picture("hidden", box)
    box, stats, _ = t.request("place")
    if ":shown t" not in stats:
        t.fail(f"shown again, the widget says {stats}")
    t.picture(box, "shown-again")

    # Real input on weston's seat: the pointer over the picture, a click, and keys.
    t.request("listen")
    cx, cy = box[0] + box[2] // 2, box[1] + box[3] // 2
    t.session.point_at(cx, cy)
    time.sleep(0.2)
    t.session.xdotool("click", "1")
    time.sleep(0.5)
    t.session.xdotool("type", "--delay", "60", "native")
    deadline = time.time() + 10
    while True:
        _, _, heard = t.request("heard")
        if heard.startswith("native|") or time.time() > deadline:
            break
        time.sleep(0.3)
    keys, _, click = heard.partition("|")
    if keys != "native":
        t.fail(f"keys typed over the picture reached Emacs as {keys!r}, not 'native'")
    want = f"selected {cx - box[0]} {cy - box[1]}"
    words, want_words = click.split(), want.split()
    if (len(words) != 3 or words[0] != "selected"
            or any(abs(int(a) - int(b)) > 1 for a, b in zip(words[1:], want_words[1:]))):
        t.fail(f"the click over the picture reached Emacs as {click!r}, not {want!r}")
    t.session.park_pointer()

    box, _, _ = t.request("pause")
    still = crop(t.screen("paused"), box)
    time.sleep(1)
    moved = difference(still, crop(t.screen(), box))
    print(f"changed in 1 s while paused: {moved:.2%}", flush=True)
    if moved > 0.001:
        t.fail("the picture moves while paused")
    t.request("play")

    # Another frame: the widget moves there; deleting that frame destroys it, and the player
    # plays on, its picture back in the first frame once placed there.
    box, _, _ = t.request("frame-2")
    t.picture(box, "frame-2")
    _, stats, state = t.request("close-frame-2")
    if state != "playing no-context":
        t.fail(f"after its frame was deleted, the player says {state!r}")
    t.no_picture("frame-2-deleted")
    box, _, _ = t.request("place")
    t.picture(box, "back-in-frame-1")

    # Over a live frame: players whose render context is not theirs to give, and a child frame.
    _, _, answers = t.request("refusals")
    want = ('(-4 . "the player has no render context of its own")|'
            '(-4 . "the player\'s background pipeline runs")|"0"|'
            '(-4 . "a child frame has no GTK window of its own")')
    if answers != want:
        t.fail(f"gtk-place's refusals over a live frame: {answers!r}, not {want!r}")

    _, _, state = t.request("release")
    if state != "own-frames":
        t.fail(f"released, the player says {state!r}")
    t.no_picture("released", box)

    # Placed once more; the player destroyed, its widget goes with it.
    box, _, _ = t.request("place")
    t.picture(box, "placed-again")
    _, _, stats = t.request("destroy")
    if stats != "nil":
        t.fail(f"a destroyed player still answers gtk-stats: {stats}")
    t.no_picture("destroyed", box)

    # Another player's widget is left open while Emacs exits.
    box, _, _ = t.request("new-player")
    t.picture(box, "new-player")
    t.exit_emacs(", the widget open")


def no_gl(session, emacs, shots):
    """Where GTK has no OpenGL, gtk-place refuses and the player keeps its own frames."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="trel-native-") as work, \
         emacs_in(session, emacs, "native-display.el", work, TREL_NATIVE_NO_GL="1",
                  GDK_GL="disable") as client:
        answer = wait_for(os.path.join(work, "no-gl"), client)
        client.wait(timeout=30)
    print(f"without OpenGL: {answer}", flush=True)
    place, _, stats = answer.partition("|")
    if os.environ.get("TREL_NATIVE_RENDERER") == "software":
        if place != "t" or ":renderer software" not in stats:
            failures.append(f"without OpenGL, the software widget is not drawn: {answer}")
        return failures
    if not place.startswith('(-18 . "no OpenGL picture: '):
        failures.append(f"without OpenGL, gtk-place answers {place}")
    if stats != "nil":
        failures.append(f"a refused player has a widget: {stats}")
    return failures


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    shots = os.environ.get("TREL_DISPLAY_SHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)

    def attempt():
        with tempfile.TemporaryDirectory(prefix="trel-native-") as work, \
             weston(SCREEN, "x11", xvfb, log=os.path.join(work, "weston.log")) as session, \
             emacs_in(session, emacs, "native-display.el", work) as client:
            t = Test(session, work, client, shots)
            try:
                run(t)
                return t.failures + no_gl(session, emacs, shots)
            except SystemExit:
                print("weston's log: " + open(os.path.join(work, "weston.log")).read()[-2000:])
                raise

    failures = with_pointer(attempt)
    if failures:
        sys.exit("; ".join(failures))
    print("native display test passed")


if __name__ == "__main__":
    main()
