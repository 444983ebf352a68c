#!/usr/bin/env python3
"""Display test of a video far larger than the screen: a graphical Emacs on a virtual X display
plays a 9000x3000 test pattern that ffmpeg makes, first with libmpv drawing into a child frame
(the window path), then as Emacs images (the ring), and then makes a sheet of its pictures.
On both paths the frames leave libmpv's filters scaled down to 4096x1364 (the default
trel-video-mpv-max-video-size, sides even) while the video keeps its shape, and the screenshots
show the pattern's colours, fitted to the window at the video's shape and centred. Each picture
of the sheet shows the colours too. The longest pause of Emacs's main loop is printed for each
step, not checked: the machine may be busy.

Usage: big_frames_test.py XVFB GUI-EMACS (TREL_TEST_MODULE and TREL_TEST_SOURCE_DIR set; ffmpeg
on the PATH; TREL_DISPLAY_SHOTS, if set, names a directory that keeps the screenshots)."""
import os
import shutil
import subprocess
import sys
import tempfile

from xsession import (
    colour_shares, emacs_on, expected_extent, grab, picture_extent, virtual_display, wait_for)

VIDEO = (9000, 3000)
SCALED = (4096, 1364)


def pattern_shown(image, name, failures):
    shares = colour_shares(image)
    print(f"{name}: " + ", ".join(f"{k} {v:.1%}" for k, v in shares.items()))
    shown = [k for k, v in shares.items() if v >= 0.03]
    if len(shown) < 5:
        failures.append(f"{name} shows only {shown} of the pattern's colours")


def check_player(work, client, display, shots, path, failures):
    lines = wait_for(os.path.join(work, f"ready-{path}"), client, 120).splitlines()
    box = tuple(int(v) for v in lines[0].split())
    out_w, out_h, dw, dh = (int(v) for v in lines[1].split())
    print(f"{path}: picture area {box}, frames out of the filters {out_w}x{out_h}, "
          f"display size {dw}x{dh}; longest pause of the main loop {lines[2].split()[1]} s")
    if (out_w, out_h) != SCALED:
        failures.append(f"{path}: the frames leave libmpv's filters at {out_w}x{out_h}, "
                        f"not {SCALED[0]}x{SCALED[1]}")
    if abs(dw / dh - VIDEO[0] / VIDEO[1]) > 0.01:
        failures.append(f"{path}: the display size {dw}x{dh} lost the video's shape")
    image = grab(display, box)
    if shots:
        image.save(os.path.join(shots, f"{path}.png"))
    pattern_shown(image, path, failures)
    got, want = picture_extent(image), expected_extent(box, VIDEO)
    print(f"{path}: picture at {got}, fitted would be {want}")
    if not got or any(abs(g - w) > 3 for g, w in zip(got, want)):
        failures.append(f"{path}: the picture lies at {got}, not at {want}")
    open(os.path.join(work, "next"), "w").close()


def main():
    xvfb, emacs = sys.argv[1], sys.argv[2]
    shots = os.environ.get("TREL_DISPLAY_SHOTS")
    with tempfile.TemporaryDirectory(prefix="trel-big-frames-") as work:
        video = os.path.join(work, "big.mkv")
        # Four frames of JPEG: quick to make and to decode at this size.
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc2=size={VIDEO[0]}x{VIDEO[1]}:rate=2:duration=2",
                        "-c:v", "mjpeg", "-q:v", "8", video], check=True)
        failures = []
        with virtual_display(xvfb, "1024x768x24") as display, \
             emacs_on(display, emacs, "trel-display-big-frames.el", work,
                      TREL_DISPLAY_VIDEO=video) as client:
            for path in ("window", "ring"):
                check_player(work, client, display, shots, path, failures)
            lines = wait_for(os.path.join(work, "ready-sheet"), client, 120).splitlines()
            pictures = [tuple(int(v) for v in line.split()[1:]) for line in lines
                        if line.startswith("picture ")]
            print(f"sheet: {len(pictures)} pictures shown whole; longest pause of the main loop "
                  f"{lines[-1].split()[1]} s")
            if len(pictures) != 4:
                failures.append(f"the sheet shows {len(pictures)} pictures whole, not 4")
            for index, x, y, w, h in pictures:
                image = grab(display, (x, y, w, h))
                if shots:
                    image.save(os.path.join(shots, f"picture-{index}.png"))
                pattern_shown(image, f"picture {index}", failures)
            open(os.path.join(work, "next"), "w").close()
            client.wait(timeout=30)
            if client.returncode != 0:
                failures.append(f"Emacs exited with {client.returncode}")
        if failures:
            sys.exit("; ".join(failures))
        print("big frames display test passed")


if __name__ == "__main__":
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg is needed to make the video")
    main()
