#!/usr/bin/env python3
"""Window path display test: a graphical Emacs on a virtual X display, libmpv drawing the test
pattern into a child frame over the player's window with the platform's usual video outputs.
  - In small windows (two lines above or below another window, under the open minibuffer,
    the narrowest of five side by side) the picture is fitted and centred in the window's body
    and covers nothing else: mode and header lines, scroll bars, the minibuffer and the other
    windows are seen as they are (screenshots; the Emacs side checks the frames' geometry).
  - In a body too small for a picture worth showing, no picture is seen.
  - Keys typed after the frame that held the picture is deleted reach Emacs (no window
    manager: X's focus is where Emacs puts it).
  - 200 hides and shows, and 50 players played and killed, leave Emacs's open descriptors,
    threads and X windows where they were.

Usage: window_test.py XVFB GUI-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set;
TREL_HIDES and TREL_PLAYS change the counts). Run through run_display_test.py."""
import os
import subprocess
import sys
import tempfile
import time

from xsession import colour_shares, emacs_on, grab, virtual_display


def pattern_colours(image):
    """The bar colours of the test pattern that cover at least 3% of IMAGE."""
    return sorted(k for k, v in colour_shares(image, 1).items() if v >= 0.03)


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    keep = os.environ.get("TREL_DISPLAY_SHOTS")
    with tempfile.TemporaryDirectory(prefix="trel-window-") as work:
        shots = {}
        with virtual_display(xvfb, "1024x768x24") as display, \
             emacs_on(display, emacs, "trel-display-window.el", work) as client:
            deadline = time.time() + 420
            while True:
                if time.time() > deadline:
                    sys.exit("timed out")
                if os.path.exists(os.path.join(work, "error")):
                    sys.exit("Emacs reports: " + open(os.path.join(work, "error")).read())
                if os.path.exists(os.path.join(work, "finished")):
                    break
                if client.poll() is not None:
                    sys.exit(f"Emacs exited with {client.returncode} before finishing")
                keys = os.path.join(work, "type-keys")
                if os.path.exists(keys) and not os.path.exists(keys + ".done"):
                    # Away from every frame: the keys go where X's focus is, not to a window
                    # under the pointer.
                    subprocess.run(["xdotool", "mousemove", "1020", "760", "key", "ctrl+g"],
                                   check=True, env=dict(os.environ, DISPLAY=display))
                    open(keys + ".done", "w").close()
                for name in os.listdir(work):
                    if name.startswith("shot-") and not name.endswith((".done", ".tmp")) \
                            and not os.path.exists(os.path.join(work, name + ".done")):
                        boxes = []
                        for line in open(os.path.join(work, name)).read().splitlines():
                            kind, *box = line.split()
                            box = tuple(int(v) for v in box)
                            if box[2] > 0 and box[3] > 0:
                                boxes.append((kind, box, grab(display, box)))
                        shots[name[5:]] = boxes
                        for i, (kind, _, image) in enumerate(boxes if keep else []):
                            image.save(os.path.join(keep, f"{name[5:]}-{i}-{kind}.png"))
                        open(os.path.join(work, name + ".done"), "w").close()
                time.sleep(0.05)
            failures = [f for f in open(os.path.join(work, "failures")).read().splitlines() if f]
            for name in ("churn-hide", "churn-play"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print(f"{name}: (descriptors threads X-windows) before, after: "
                          + open(path).read())
            client.wait(timeout=30)

        for name in ("above", "below", "minibuffer", "side-by-side", "too-small"):
            if name not in shots:
                failures.append(f"no screenshot of {name}")
                continue
            for kind, box, image in shots[name]:
                colours = pattern_colours(image)
                print(f"{name}: {kind} {box[2]}x{box[3]} at {box[0]},{box[1]}: {colours}")
                if kind == "picture" and len(colours) < 3:
                    failures.append(f"{name}: no picture where it should be ({colours})")
                if kind == "outside" and colours:
                    failures.append(f"{name}: the picture covers {box} ({colours})")
        if failures:
            sys.exit("; ".join(failures))
        print("window display test passed")


if __name__ == "__main__":
    main()
