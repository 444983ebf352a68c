#!/usr/bin/env python3
"""Display test of notes on a video: a graphical Emacs on a virtual X display plays a video that
ffmpeg makes (a white picture with a moving test pattern at the top right, "HELLO NOTES" at the
top left and "FRAME TEXT" at the bottom right) beside notes.org in the notes mode.

- C-c _ f puts the frame in the notes: Org shows it inline, with the pattern's colours, the
  white of the picture and its dark text, while the video plays on beside it;
- C-u C-c _ t shows a still of the frame, on which a real drag of the mouse (xdotool) around
  "FRAME TEXT" has tesseract read that text alone into the notes.

Usage: notes_test.py XVFB GUI-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set; ffmpeg,
tesseract and xdotool on the PATH). TREL_DISPLAY_SHOTS, if set, names a directory that keeps
the screenshots; TREL_XVFB_DISPLAY=:N names the display to use."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab
from xsession import colour_shares, difference, emacs_on, grab, virtual_display, wait_for

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
# Where "FRAME TEXT" is in the video's pixels, with a margin: x, y, right, bottom.
FRAME_TEXT = (280, 235, 640, 330)


def make_video(path):
    text = ("drawtext=fontfile={f}:text='{t}':fontsize=48:fontcolor=black:x={x}:y={y}")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", "color=c=white:size=640x360:rate=25:duration=20",
                    "-f", "lavfi", "-i", "testsrc2=size=240x135:rate=25:duration=20",
                    "-filter_complex",
                    "[0][1]overlay=x=380:y=20," + text.format(f=FONT, t="HELLO NOTES", x=20, y=160)
                    + "," + text.format(f=FONT, t="FRAME TEXT", x=300, y=255),
                    "-c:v", "libx264", "-preset", "ultrafast", "-qp", "12", "-g", "25", path],
                   check=True)


def dark_share(image):
    px = list(image.convert("L").getdata())
    return sum(1 for v in px if v < 80) / len(px)


def white_share(image):
    px = list(image.convert("L").getdata())
    return sum(1 for v in px if v > 235) / len(px)


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    shots = os.environ.get("TREL_DISPLAY_SHOTS")
    with tempfile.TemporaryDirectory(prefix="trel-notes-") as work:
        video = os.path.join(work, "lecture.mkv")
        make_video(video)
        with virtual_display(xvfb, "1280x1024x24") as display, \
             emacs_on(display, emacs, "trel-display-notes.el", work,
                      TREL_DISPLAY_VIDEO=video) as client:
            lines = wait_for(os.path.join(work, "ready"), client, 120).splitlines()
            boxes = {f[0]: tuple(int(v) for v in f[1:]) for f in (l.split() for l in lines)}
            print(f"video area {boxes['video']}; frame in the notes {boxes['image']}")
            failures = []

            screen = ImageGrab.grab(xdisplay=display).convert("RGB")
            image = grab(display, boxes["image"])
            shares = colour_shares(image)
            shown = [k for k, v in shares.items() if v >= 0.002]
            print("frame in the notes: white {:.0%}, dark {:.1%}, ".format(
                white_share(image), dark_share(image))
                + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()))
            if white_share(image) < 0.4:
                failures.append("the frame in the notes is not the video's white picture")
            if dark_share(image) < 0.01:
                failures.append("the frame in the notes shows no text")
            if len(shown) < 4:
                failures.append(f"the frame in the notes shows only {shown} of the pattern")
            first = grab(display, boxes["video"])
            time.sleep(0.5)
            moved = difference(first, grab(display, boxes["video"]))
            print(f"video pixels changed in 0.5 s beside the notes: {moved:.1%}")
            if moved < 0.005:
                failures.append("the video does not play on beside the notes")
            if shots:
                screen.save(os.path.join(shots, "notes-inline-frame.png"))

            # The rectangle dragged on the still of the frame, with a real mouse.
            open(os.path.join(work, "drag"), "w").close()
            still = [int(v) for v in wait_for(os.path.join(work, "still"), client).split()]
            sx, sy, sw, sh, vw, vh = still
            x1, y1, x2, y2 = (sx + FRAME_TEXT[0] * sw // vw, sy + FRAME_TEXT[1] * sh // vh,
                              sx + FRAME_TEXT[2] * sw // vw - 1, sy + FRAME_TEXT[3] * sh // vh - 1)
            print(f"still of the frame at {still[:4]}: dragging from {(x1, y1)} to {(x2, y2)}")
            if shots:
                ImageGrab.grab(xdisplay=display).save(os.path.join(shots, "notes-still.png"))
            subprocess.run(["xdotool", "mousemove", str(x1), str(y1), "sleep", "0.2",
                            "mousedown", "1", "sleep", "0.2", "mousemove", str((x1 + x2) // 2),
                            str((y1 + y2) // 2), "sleep", "0.2", "mousemove", str(x2), str(y2),
                            "sleep", "0.2", "mouseup", "1"],
                           check=True, env=dict(os.environ, DISPLAY=display))
            notes = wait_for(os.path.join(work, "read"), client, 90)
            print("the notes:\n" + notes)
            if "FRAME TEXT" not in notes:
                failures.append("the text dragged around was not read into the notes")
            if "HELLO" in notes:
                failures.append("text outside the rectangle was read into the notes")
            if "#+attr_org: :width 480" not in notes or "[[file:" not in notes:
                failures.append("the frame's image link is not in the notes")
            if shots:
                ImageGrab.grab(xdisplay=display).save(os.path.join(shots, "notes-text.png"))

            open(os.path.join(work, "quit"), "w").close()
            wait_for(os.path.join(work, "quit-ok"), client)
            client.wait(timeout=30)
            if failures:
                sys.exit("; ".join(failures))
            print("notes display test passed")


if __name__ == "__main__":
    for program, package in (("ffmpeg", "ffmpeg"), ("tesseract", "tesseract-ocr"),
                             ("xdotool", "xdotool")):
        if not shutil.which(program):
            sys.exit(f"{program} is needed (Debian: {package})")
    if not os.path.exists(FONT):
        sys.exit(f"{FONT} is needed (Debian: fonts-dejavu-core)")
    main()
