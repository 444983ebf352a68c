#!/usr/bin/env python3
"""Real display test: a graphical Emacs on a virtual X display plays the test pattern in the
player buffer, checked from screenshots:
  - the pattern's colours fill the window and the picture moves;
  - the picture is the largest of the video's proportions that fits the window, centred in it:
    at first, after the frame is resized, and after the window is split;
  - the header line says "Playing" and its position advances;
  - SPC pauses: the picture and the header line stop changing, and it says "Paused";
  - q closes the player and removes its ring files.
With the frame path "window", libmpv draws into a child frame laid over the window instead, and
also:
  - with the buffer hidden, the child frame is out of sight;
  - shown again, the picture comes back, fitted and moving;
  - when its frame is deleted and a new frame shows the buffer, the picture is there;
  - when a new frame shows the buffer too, the picture moves there, and the frame it was in can
    be deleted;
  - the picture follows the selected window of its buffer, also when paused, but not into the
    minibuffer: there it stays where it is;
  - a click on the picture pauses, and another plays (with xdotool); in a window not
    selected, it only selects the window; a double click goes full screen, and f comes back;
  - a second player in a window beside the first plays too, and the first plays on;
  - q deletes the child frame, and the players leave Emacs's file descriptor 0 alone.

Usage: display_test.py XVFB GUI-EMACS [PATH] (PATH: "ring", the default, or "window";
TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set;
TREL_DISPLAY_SHOTS, if set, names a directory that keeps the screenshots).

Run through run_display_test.py, which first makes sure it can run."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from xsession import (
    colour_shares, difference, emacs_on, expected_extent, grab, picture_extent, virtual_display,
    wait_for)

VIDEO = (640, 480)


class Session:
    def __init__(self, work, proc, display, shots, path):
        self.work, self.proc, self.display, self.shots = work, proc, display, shots
        self.path = path
        self.count = 0

    def wait_for(self, name, seconds=60):
        return wait_for(os.path.join(self.work, name), self.proc, seconds)

    def request(self, line):
        """Send a request; answer the player window's picture area, header box and text."""
        tmp = os.path.join(self.work, "request.tmp")
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.rename(tmp, os.path.join(self.work, "request"))
        self.count += 1
        reply = self.wait_for(f"reply-{self.count}").split("\n")
        if reply[0] == "quit-ok":
            return None
        return (tuple(int(v) for v in reply[0].split()),
                tuple(int(v) for v in reply[1].split()), reply[2])

    def grab(self, box, name=None):
        image = grab(self.display, box)
        if name and self.shots:
            image.save(os.path.join(self.shots, name + ".png"))
        return image


def check_fitted(s, box, name, failures):
    """The picture fills BOX as the video's proportions allow, centred; retried for 5 s while a
    redraw at the new size may still be on its way."""
    want = expected_extent(box, VIDEO)
    deadline = time.time() + 5
    while True:
        got = picture_extent(s.grab(box, name))
        if got and all(abs(g - w) <= 3 for g, w in zip(got, want)):
            print(f"{name}: window {box[2]}x{box[3]}, picture at {got}: fitted")
            return
        if time.time() > deadline:
            failures.append(f"{name}: in a {box[2]}x{box[3]} window the picture lies at {got}, "
                            f"not at {want}")
            return
        time.sleep(0.2)


def click(display, box, times=1):
    """A real click (or TIMES clicks, as a double click) of the first button in the middle of
    BOX, on DISPLAY; the button is held 50 ms, as a hand holds it."""
    x, y = box[0] + box[2] // 2, box[1] + box[3] // 2
    presses = []
    for i in range(times):
        presses += (["sleep", "0.1"] if i else []) + ["mousedown", "1", "sleep", "0.05",
                                                       "mouseup", "1"]
    subprocess.run(["xdotool", "mousemove", str(x), str(y)] + presses, check=True,
                   env=dict(os.environ, DISPLAY=display))


def check_moves(s, box, name, failures):
    first = s.grab(box)
    time.sleep(0.5)
    moved = difference(first, s.grab(box))
    print(f"{name}: pixels changed in 0.5 s while playing: {moved:.1%}")
    if moved < 0.01:
        failures.append(f"{name}: the picture does not move")


def position(text):
    """The position in a header line's text, in seconds."""
    m = re.search(r"\b(?:(\d+):)?(\d+):(\d\d)\b", text)
    if not m:
        return None
    return int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + int(m.group(3))


def run(s):
    failures = []
    s.wait_for("ready")

    box, header, text = s.request("show")
    print(f"picture area {box[2]}x{box[3]} at {box[0]},{box[1]}; header line: {text!r}")
    shares = colour_shares(s.grab(box, "playing"))
    print("colour shares: " + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()))
    shown = [k for k, v in shares.items() if v >= 0.03]
    if len(shown) < 5:
        failures.append(f"only {shown} of the pattern's colours cover 3% of the window")
    check_moves(s, box, "playing", failures)
    check_fitted(s, box, "fitted-first", failures)

    # The header line: state and a position that advances.
    header_playing = s.grab(header, "header-playing")
    if len(header_playing.getcolors(1 << 16) or []) < 2:
        failures.append("the header line shows nothing")
    if "Playing" not in text:
        failures.append(f"the header line does not say Playing: {text!r}")
    time.sleep(1.5)
    _, _, later = s.request("show")
    print(f"header line 1.5 s later: {later!r}")
    if position(text) is None or position(later) is None or position(later) <= position(text):
        failures.append(f"the header line's position does not advance: {text!r}, then {later!r}")

    # A smaller frame, then the player's window split: the picture follows the window.
    box, header, _ = s.request("resize 640 400")
    check_fitted(s, box, "fitted-resized", failures)
    check_moves(s, box, "resized", failures)
    before_split = box
    box, header, _ = s.request("split")
    if box[2] >= before_split[2] * 3 // 4:
        failures.append(f"the split left the player window {box[2]} pixels wide")
    check_fitted(s, box, "fitted-split", failures)
    check_moves(s, box, "split", failures)

    if s.path == "window":
        # Hidden: nothing of the picture is left: libmpv draws out of sight.
        _, _, child = s.request("hide")
        print(f"child frame while hidden: {child!r}")
        if child != "away":
            failures.append(f"the child frame stays in sight while hidden: {child!r}")
        shares = colour_shares(s.grab(box, "hidden"))
        if sum(1 for v in shares.values() if v >= 0.03) >= 3:
            failures.append(f"the picture stays on the screen when hidden: {shares}")
        box, header, _ = s.request("unhide")
        check_fitted(s, box, "fitted-shown-again", failures)
        check_moves(s, box, "shown-again", failures)
        # The frame the picture is in deleted, another frame showing the player: the player
        # lives on, and its picture is in the new frame.
        box, header, _ = s.request("new-frame")
        check_fitted(s, box, "fitted-new-frame", failures)
        check_moves(s, box, "new-frame", failures)
        # The picture moves to another frame that shows the player, and the frame it left can
        # then be deleted as any other.
        s.request("frame-2")
        box, header, _ = s.request("close-old-frame")
        check_fitted(s, box, "fitted-frame-2", failures)
        check_moves(s, box, "frame-2", failures)
        # The picture goes to the window selected, paused too; M-x leaves it where it is.
        box, header, _ = s.request("twin")
        check_fitted(s, box, "fitted-twin", failures)
        box, header, _ = s.request("other-window")
        check_fitted(s, box, "fitted-other-window", failures)
        s.request("minibuffer")
        box, header, _ = s.request("end-minibuffer")
        check_fitted(s, box, "fitted-after-minibuffer", failures)
        # A click on the picture reaches libmpv's window, which pauses and plays as mpv does.
        if shutil.which("xdotool"):
            for want in ("Paused", "Playing"):
                click(s.display, box)
                time.sleep(0.5)
                _, _, text = s.request("show")
                print(f"header line after a click on the picture: {text!r}")
                if want not in text:
                    failures.append(f"a click on the picture did not make it {want}: {text!r}")
            # A click on the picture of a window that is not selected only selects it; a double
            # click goes full screen, leaving the player playing; f comes back.
            box, header, _ = s.request("other-selected")
            click(s.display, box)
            time.sleep(0.5)
            _, _, state = s.request("mouse-state")
            print(f"after a click on the picture of a window not selected: {state!r}")
            if state != "player playing nil":
                failures.append(f"a click on the picture of a window not selected: {state!r}")
            click(s.display, box, 2)
            deadline = time.time() + 5
            while True:
                _, _, state = s.request("mouse-state")
                if state == "player playing fullboth" or time.time() > deadline:
                    break
                time.sleep(0.2)
            print(f"after a double click on the picture: {state!r}")
            if state != "player playing fullboth":
                failures.append(f"a double click on the picture: {state!r}")
            subprocess.run(["xdotool", "key", "f"], check=True,
                           env=dict(os.environ, DISPLAY=s.display))
            time.sleep(0.5)
            _, _, state = s.request("mouse-state")
            print(f"after f: {state!r}")
            if state != "player playing nil":
                failures.append(f"f does not leave full screen: {state!r}")
        else:
            print("xdotool is missing (Debian: xdotool): clicks are not checked")
            if os.environ.get("CI") == "true":
                failures.append("xdotool is missing")
        # Two players at once: each draws into its own window, and neither stops the other.
        box, header, second = s.request("second")
        second = tuple(int(v) for v in second.split())
        check_moves(s, second, "second-player", failures)
        check_moves(s, box, "first-beside-second", failures)
        s.grab((box[0], box[1], second[0] + second[2] - box[0], box[3]), "two-players")

    # Pause: the picture and the header line freeze, and the header line says so.
    box, header, paused = s.request("pause")
    print(f"header line when paused: {paused!r}")
    if "Paused" not in paused:
        failures.append(f"the header line does not say Paused: {paused!r}")
    picture, header_paused = s.grab(box, "paused"), s.grab(header, "header-paused")
    time.sleep(1.5)
    _, _, still_text = s.request("show")
    still = difference(picture, s.grab(box))
    header_still = difference(header_paused, s.grab(header))
    print(f"changed in 1.5 s while paused: {still:.1%} of the picture, "
          f"{header_still:.1%} of the header line")
    if still > 0.001:
        failures.append("the picture moves while paused")
    if header_still > 0 or position(still_text) != position(paused):
        failures.append(f"the header line changes while paused: {paused!r}, then {still_text!r}")

    s.request("quit")
    s.proc.wait(timeout=30)
    return failures


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    path = sys.argv[3] if len(sys.argv) > 3 else "ring"
    shots = os.environ.get("TREL_DISPLAY_SHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="trel-display-") as work, \
         virtual_display(xvfb, "1024x768x24") as display, \
         emacs_on(display, emacs, "trel-display-play.el", work, TREL_DISPLAY_PATH=path) as client:
        failures = run(Session(work, client, display, shots, path))
        if failures:
            sys.exit("; ".join(failures))
        print("display test passed")


if __name__ == "__main__":
    main()
