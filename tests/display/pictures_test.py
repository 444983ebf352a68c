#!/usr/bin/env python3
"""Display test of the sheet of pictures: a graphical Emacs on a virtual X display plays a video
that ffmpeg makes, and C in its buffer opens the sheet below it. Screenshots show each picture
with the test pattern's colours, the pictures differ from one another, the video plays on beside
them, and RET on a picture brings that picture to the video's window.

Usage: pictures_test.py XVFB GUI-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set; ffmpeg on
the PATH). With TREL_DISPLAY_KEEP=DIR the screenshots are left in DIR; TREL_XVFB_DISPLAY=:N
names the display to use."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import ImageChops, ImageGrab, ImageStat
from xsession import colour_shares, difference, emacs_on, grab, virtual_display, wait_for


def mean_difference(a, b):
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    keep = os.environ.get("TREL_DISPLAY_KEEP")
    with tempfile.TemporaryDirectory(prefix="trel-pictures-") as work:
        video = os.path.join(work, "pattern.mkv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=640x480:rate=25:duration=16", "-c:v", "libx264",
                        "-preset", "ultrafast", "-g", "50", video], check=True)
        with virtual_display(xvfb, "1280x1024x24") as display, \
             emacs_on(display, emacs, "trel-display-pictures.el", work,
                      TREL_DISPLAY_VIDEO=video) as client:
            lines = wait_for(os.path.join(work, "ready"), client, 120).splitlines()
            video_box = tuple(int(v) for v in lines[0].split()[1:])
            pictures = {int(f[1]): tuple(int(v) for v in f[2:])
                        for f in (line.split() for line in lines[1:])}
            print(f"video area {video_box}; pictures shown whole: {pictures}")

            screen = ImageGrab.grab(xdisplay=display).convert("RGB")
            grabs = {i: grab(display, box) for i, box in pictures.items()}
            first = grab(display, video_box)
            time.sleep(0.5)
            second = grab(display, video_box)
            failures = []
            if len(pictures) < 4:
                failures.append(f"only {len(pictures)} pictures are shown whole")
            for i, image in sorted(grabs.items()):
                shares = colour_shares(image)
                shown = [k for k, v in shares.items() if v >= 0.03]
                print(f"picture {i}: " + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()))
                if len(shown) < 5:
                    failures.append(f"picture {i} shows only {shown} of the pattern's colours")
            pairs = [(i, j) for i in grabs for j in grabs if i < j]
            alike = [(i, j) for i, j in pairs if difference(grabs[i], grabs[j]) < 0.01]
            if alike:
                failures.append(f"pictures alike: {alike}")
            moved = difference(first, second)
            print(f"video pixels changed in 0.5 s beside the sheet: {moved:.1%}")
            if moved < 0.01:
                failures.append("the video does not play on beside the sheet")

            open(os.path.join(work, "seek"), "w").close()
            wait_for(os.path.join(work, "seeked"), client)
            after = grab(display, video_box)
            # The video's window shows picture 2 once it is brought down to the picture's size.
            if 2 in grabs:
                small = after.crop(after.getbbox() or (0, 0) + after.size)
                ranks = sorted((mean_difference(small.resize(grabs[i].size), grabs[i]), i)
                               for i in grabs)
                print("video after RET on picture 2, against each picture: "
                      + ", ".join(f"{i}: {d:.1f}" for d, i in ranks))
                if ranks[0][1] != 2:
                    failures.append(f"after RET on picture 2 the video looks like picture "
                                    f"{ranks[0][1]}")
            else:
                failures.append("picture 2 is not shown")

            if keep:
                os.makedirs(keep, exist_ok=True)
                for i, image in grabs.items():
                    image.save(os.path.join(keep, f"picture-{i}.png"))
                after.save(os.path.join(keep, "video-after-ret.png"))
                screen.save(os.path.join(keep, "pictures-sheet.png"))
                ImageGrab.grab(xdisplay=display).save(os.path.join(keep, "pictures-after-ret.png"))

            open(os.path.join(work, "quit"), "w").close()
            wait_for(os.path.join(work, "quit-ok"), client)
            client.wait(timeout=30)
            if failures:
                sys.exit("; ".join(failures))
            print("pictures display test passed")


if __name__ == "__main__":
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg is needed to make the video")
    main()
