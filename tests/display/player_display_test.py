#!/usr/bin/env python3
"""Player display test: a graphical Emacs under emacs -Q (a light theme) on a virtual X display
shows the player's states and takes mouse clicks. Screenshots show "Loading...", the error of a
file that cannot be played and the audio placeholder as light text on the black screen; a click
on the picture pauses it; the picture of a buffer shown in three windows is whole and centred in
each. The Emacs side (trel-display-player.el) checks the clicks' effects on the player.

Usage: player_display_test.py XVFB GUI-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set)."""
import os
import subprocess
import sys
import tempfile
import time

from xsession import difference, emacs_on, grab, pixels, virtual_display


def ffmpeg(work, *args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], cwd=work, check=True)


def make_fixtures(work):
    ffmpeg(work, "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=20",
           "-c:v", "mpeg4", "-g", "10", "clip.mkv")
    os.makedirs(os.path.join(work, "audio"))
    ffmpeg(work, "-f", "lavfi", "-i", "sine=frequency=440:duration=20",
           "-metadata", "title=Quiet tune", "-metadata", "artist=The Testers",
           "-c:a", "flac", "audio/tune.flac")
    os.mkfifo(os.path.join(work, "pending.mkv"))


def light_share(image):
    px = pixels(image)
    return sum(1 for (r, g, b) in px if (r + g + b) / 3 > 140) / len(px)


def dark_share(image):
    px = pixels(image)
    return sum(1 for (r, g, b) in px if max(r, g, b) < 30) / len(px)


def red_share(image):
    px = pixels(image)
    return sum(1 for (r, g, b) in px if r > 200 and g < 170 and b < 170) / len(px)


def picture_box(image):
    """Bounding box of the picture: the pixels that are not the black screen."""
    w, h = image.size
    data = image.load()
    xs, ys = [], []
    for y in range(h):
        for x in range(w):
            if max(data[x, y]) > 40:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="trel-player-display-") as work:
        make_fixtures(work)
        shots = {}
        with virtual_display(xvfb, "1024x768x24") as display, \
             emacs_on(display, emacs, "trel-display-player.el", work) as client:
            deadline = time.time() + 150
            pipe_opened = False
            while True:
                if time.time() > deadline:
                    sys.exit("timed out")
                if os.path.exists(os.path.join(work, "error")):
                    sys.exit("Emacs reports: " + open(os.path.join(work, "error")).read())
                if os.path.exists(os.path.join(work, "finished")):
                    break
                if client.poll() is not None:
                    sys.exit(f"Emacs exited with {client.returncode} before finishing")
                if not pipe_opened and os.path.exists(os.path.join(work, "open-pipe")):
                    # Opened for writing and closed at once: the reader sees an empty file.
                    os.close(os.open(os.path.join(work, "pending.mkv"), os.O_WRONLY))
                    pipe_opened = True
                for name in os.listdir(work):
                    if name.startswith("shot-") and not name.endswith((".done", ".tmp", ".png")) \
                            and not os.path.exists(os.path.join(work, name + ".done")):
                        boxes = [tuple(int(v) for v in line.split())
                                 for line in open(os.path.join(work, name)).read().splitlines()]
                        shots[name[5:]] = [grab(display, box) for box in boxes]
                        # TREL_DISPLAY_SHOTS names a directory to keep the screenshots in.
                        keep = os.environ.get("TREL_DISPLAY_SHOTS")
                        for i, image in enumerate(shots[name[5:]] if keep else []):
                            image.save(os.path.join(keep, f"{name}-{i}.png"))
                        open(os.path.join(work, name + ".done"), "w").close()
                time.sleep(0.05)
            failures = [f for f in open(os.path.join(work, "failures")).read().splitlines() if f]
            client.wait(timeout=30)

            for name in ("loading", "failed", "audio"):
                if name not in shots:
                    failures.append(f"no screenshot of {name}")
                    continue
                image = shots[name][0]
                light, dark = light_share(image), dark_share(image)
                print(f"{name}: light text {light:.2%}, dark screen {dark:.1%}")
                if dark < 0.8:
                    failures.append(f"{name}: the screen is not dark ({dark:.1%})")
                # A line of text in the default font covers about 0.05% of this window.
                if light < 0.0003:
                    failures.append(f"{name}: no readable text on the screen ({light:.3%})")
            if "failed" in shots:
                red = red_share(shots["failed"][0])
                print(f"failed: error text {red:.3%}")
                if red < 0.0002:
                    failures.append("failed: the error note is not shown in its colour")
            if "paused-1" in shots and "paused-2" in shots:
                moved = difference(shots["paused-1"][0], shots["paused-2"][0])
                print(f"paused by a click: {moved:.2%} of the pixels changed in 0.5 s")
                if moved > 0.001:
                    failures.append("the picture moves after a click paused it")
            else:
                failures.append("no screenshots of the paused picture")
            for i, image in enumerate(shots.get("windows", [])):
                w, h = image.size
                box = picture_box(image)
                print(f"window {i} of {w}x{h}: picture at {box}")
                if box is None:
                    failures.append(f"window {i}: no picture")
                    continue
                left, top, right, bottom = box
                pw, ph = right - left, bottom - top
                if abs(pw / ph - 4 / 3) > 0.06:
                    failures.append(f"window {i}: the picture is cut off ({pw}x{ph}, not 4:3)")
                if abs(left - (w - right)) > 3 or abs(top - (h - bottom)) > 3:
                    failures.append(f"window {i}: the picture is not centred ({box} in {w}x{h})")
                if max(pw / w, ph / h) < 0.9:
                    failures.append(f"window {i}: the picture does not fill the window "
                                    f"({pw}x{ph} in {w}x{h})")
            if len(shots.get("windows", [])) != 3:
                failures.append("the buffer is not in three windows")
            if failures:
                sys.exit("; ".join(failures))
            print("player display test passed")


if __name__ == "__main__":
    main()
