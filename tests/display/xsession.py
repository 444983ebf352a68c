"""What the display tests share: a virtual X display with a windowed Emacs on it, screenshots,
and the measures taken of them."""
import contextlib
import os
import subprocess
import sys
import time

from PIL import ImageChops, ImageGrab

# The bars of libavfilter's testsrc2 pattern.
COLOURS = {
    "red": (255, 0, 0),
    "green": (0, 255, 0),
    "yellow": (255, 255, 0),
    "blue": (0, 0, 255),
    "magenta": (255, 0, 255),
    "cyan": (0, 255, 255),
}


@contextlib.contextmanager
def virtual_display(xvfb, screen):
    """Yield the name of a new Xvfb display of SCREEN ("WxHxD"); it ends with the block.
    TREL_XVFB_DISPLAY=:N takes that display, else Xvfb takes the first free one."""
    fixed = os.environ.get("TREL_XVFB_DISPLAY")
    rd, wd = os.pipe()
    server = subprocess.Popen([xvfb] + ([fixed] if fixed else []) +
                              ["-displayfd", str(wd), "-screen", "0", screen, "-nolisten", "tcp",
                               # A server resets when its last client leaves, and a client that
                               # connects during the reset is refused: the probe below is one
                               # such client, and Emacs came right after it.
                               "-noreset"],
                              pass_fds=(wd,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(wd)
    try:
        number = os.read(rd, 32).decode().strip()
        if not number:
            sys.exit("Xvfb did not start")
        display = ":" + number
        # A server of that number that is still closing may hold its socket for a moment.
        deadline = time.time() + 10
        while True:
            try:
                ImageGrab.grab(bbox=(0, 0, 1, 1), xdisplay=display)
                break
            except OSError:
                if time.time() > deadline:
                    sys.exit(f"display {display} does not answer")
                time.sleep(0.1)
        yield display
    finally:
        server.terminate()
        server.wait(timeout=10)
        # Only now: a server that reset would write its number again, and a closed pipe would
        # end it then.
        os.close(rd)


@contextlib.contextmanager
def emacs_on(display, emacs, script, work, **env):
    """Yield a windowed Emacs running SCRIPT (a file beside this one) on DISPLAY; it is killed
    with the block if it is still running. WORK and ENV reach it as environment variables."""
    env = dict(os.environ, DISPLAY=display, TREL_DISPLAY_DIR=work, **env)
    env.pop("LD_PRELOAD", None)  # a graphical Emacs is not run under a sanitizer
    client = subprocess.Popen([emacs, "-Q", "-l", os.path.join(os.path.dirname(__file__), script)],
                              env=env)
    try:
        yield client
    finally:
        if client.poll() is None:
            client.kill()


def wait_for(path, proc, seconds=60):
    """The text of the file PATH once Emacs PROC has written it; ends the test when Emacs
    reports an error (a file "error" beside PATH), exits first, or time runs out."""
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
    """A screenshot of BOX (x, y, width, height) of DISPLAY."""
    x, y, w, h = box
    return ImageGrab.grab(bbox=(x, y, x + w, y + h), xdisplay=display).convert("RGB")


def pixels(image, step=1):
    w, h = image.size
    data = image.load()
    return [data[x, y] for y in range(0, h, step) for x in range(0, w, step)]


def colour_shares(image, step=2):
    """The share of IMAGE's pixels near each bar colour of the test pattern."""
    px = pixels(image, step)
    shares = {}
    for name, (r, g, b) in COLOURS.items():
        # The saturated bars come out of the conversions slightly off their nominal values.
        near = sum(1 for (pr, pg, pb) in px if abs(pr - r) + abs(pg - g) + abs(pb - b) < 120)
        shares[name] = near / len(px)
    return shares


def difference(a, b):
    """The share of pixels that differ between two images of one size."""
    diff = ImageChops.difference(a, b).convert("L").point(lambda v: 255 if v else 0)
    return diff.histogram()[255] / (a.size[0] * a.size[1])


def picture_extent(image):
    """The box (left, top, right, bottom) of the bright pixels: the picture on the black screen."""
    return image.point(lambda v: 255 if v >= 96 else 0).convert("L").getbbox()


def expected_extent(box, video):
    """Where a picture of VIDEO's size (W, H), fitted and centred, lies in an area of BOX's
    size."""
    w, h = box[2], box[3]
    scale = min(w / video[0], h / video[1])
    fw, fh = round(video[0] * scale), round(video[1] * scale)
    left, top = (w - fw) // 2, (h - fh) // 2
    return (left, top, left + fw, top + fh)
