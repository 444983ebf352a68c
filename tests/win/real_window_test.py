"""libmpv draws into a Win32 window of the Emacs stand-in, under Wine on a virtual X display,
through one video output. The stand-in checks what Windows tells it: the output plays, libmpv's
own window fills the stand-in's, goes while the output is off (the package's "null" output for
a hidden buffer) and comes back, and once the player is closed no thread of it is left. This
test reads the screen: the test pattern moves in the window, and the window shows its own
background while the output is off.

Wine may not show what OpenGL draws into a child window, which libmpv's window is: a probe
window with a red OpenGL child tells first. Where the red does not show, the screen is not
checked, and the test says so.

    real_window_test.py XVFB WINE_RUN PREFIX HOST MODULE WORKDIR MEDIA OUTPUT SHOTS

HOST is the stand-in (trel_real_host.exe), run through WINE_RUN in the Wine prefix PREFIX with
the display; OUTPUT is one of the stand-in's window outputs (package, opengl, direct3d). The
screenshots are kept in SHOTS. The stand-in's output is shown as it comes."""
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "display"))
from xsession import colour_shares, difference, grab, virtual_display  # noqa: E402

BACKGROUND = (0x20, 0x30, 0x40)


def main():
    xvfb, wine_run, prefix, host, module, work, media, output, shots = sys.argv[1:10]
    os.makedirs(shots, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    with virtual_display(xvfb, "640x480x24") as display:
        env = dict(os.environ, TREL_WINE_DISPLAY=display)
        subprocess.run([wine_run, prefix, "--init"], env=env, check=True)
        try:
            shown = probe(env, wine_run, prefix, host, module, work, media, display, shots)
            run(env, wine_run, prefix, host, module, work, media, output, display, shots, shown)
        finally:
            subprocess.run([wine_run, prefix, "--stop"], env=env)


class Child:
    """The stand-in running SCENARIO, its output shown and read line by line."""

    def __init__(self, env, wine_run, prefix, host, scenario, module, work, media, *rest):
        self.proc = subprocess.Popen([wine_run, prefix, host, scenario, module, work, media,
                                      *rest], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, word, seconds=90):
        """The line that begins with WORD; ends the test when it does not come."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None or line == "failed":
                break
            if line.split(" ")[0] == word:
                return line
        self.proc.kill()
        sys.exit(f"the stand-in never said {word!r}")

    def send(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()


def bars(image):
    """How many of the test pattern's bar colours IMAGE shows."""
    return sum(1 for share in colour_shares(image).values() if share > 0.03)


def share_near(image, colour, tolerance=12):
    px = list(image.getdata())
    return sum(1 for p in px if sum(abs(a - b) for a, b in zip(p, colour)) < tolerance) / len(px)


def until(take, good, seconds):
    """The first of TAKE's results that is GOOD, or its last within SECONDS: the screen shows a
    change when Wine and the X server get to it, later on a loaded machine."""
    deadline = time.time() + seconds
    while True:
        result = take()
        if good(result) or time.time() >= deadline:
            return result
        time.sleep(0.2)


def probe(env, wine_run, prefix, host, module, work, media, display, shots):
    """Whether this Wine shows OpenGL drawn into a child window."""
    child = Child(env, wine_run, prefix, host, "gl-probe", module, work, media)
    box = tuple(int(v) for v in child.expect("ready").split(" ")[1:5])
    # The probe draws its red again and again: where this Wine shows it, it comes.
    shot = until(lambda: grab(display, box), lambda s: share_near(s, (255, 0, 0)) >= 0.9, 10)
    shot.save(os.path.join(shots, "probe.png"))
    child.send("close")
    child.proc.wait(timeout=60)
    red = share_near(shot, (255, 0, 0))
    if red < 0.9:
        print(f"Wine does not show what OpenGL draws into a child window here (a probe's red "
              f"child covers {red:.3f} of its window): the screen is not checked")
    return red >= 0.9


def run(env, wine_run, prefix, host, module, work, media, output, display, shots, shown):
    child = Child(env, wine_run, prefix, host, "window", module, work, media, output)
    expect, send = child.expect, child.send

    def moving():
        """Two shots of the window half a second apart."""
        first = grab(display, box)
        time.sleep(0.5)
        return first, grab(display, box)

    def pictures(name):
        """The test pattern, moving: two shots that show it, or the last ones taken."""
        if shown:
            first, second = until(moving, lambda pair: bars(pair[1]) >= 4 and
                                  difference(*pair) >= 0.005, 30)
        else:
            first, second = moving()
        first.save(os.path.join(shots, f"{name}-1.png"))
        second.save(os.path.join(shots, f"{name}-2.png"))
        if not shown:
            return
        shares = colour_shares(second)
        print(f"{name}: colour shares {shares}, {difference(first, second):.3f} changed")
        if bars(second) < 4:
            failures.append(f"{name}: the test pattern's bars are not in the window: {shares}")
        if difference(first, second) < 0.005:
            failures.append(f"{name}: the picture does not move")

    failures = []
    ready = expect("ready").split(" ")
    x, y, w, h = (int(v) for v in ready[1:5])
    print("output in use:", " ".join(ready[5:]))
    box = (x, y, w, h)
    pictures("playing")

    send("hide")
    expect("hidden")
    hidden = until(lambda: grab(display, box), lambda s: share_near(s, BACKGROUND) >= 0.95,
                   30 if shown else 1)
    hidden.save(os.path.join(shots, "hidden.png"))
    background = share_near(hidden, BACKGROUND)
    print(f"hidden: {background:.3f} of the window is its background")
    if shown and background < 0.95:
        failures.append(f"hidden: only {background:.3f} of the window is its background")

    send("show")
    expect("shown")
    pictures("shown")

    send("close")
    status = child.proc.wait(timeout=90)
    if status != 0:
        failures.append(f"the stand-in ended with status {status}")
    for f in failures:
        print("FAILED:", f)
    sys.exit(1 if failures else 0)


main()
