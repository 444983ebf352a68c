"""What the weston tests share: a weston 10 compositor of their own, a pure GTK Emacs in it, and
screenshots.

Weston runs with its own Wayland socket in a private XDG_RUNTIME_DIR and the pixman renderer (no
GPU here; clients still draw with OpenGL, Mesa's llvmpipe, into shared memory). The kiosk shell
shows each toplevel window fullscreen at the screen's corner, so that a test knows where a
frame's drawing area is; the desktop shell lets windows take their own size. Two backends:
  - "x11": weston's screen is a window on a virtual X display (Xvfb) of its own, which gives it a
    seat: xdotool's keys and clicks on that display reach the Wayland clients as real input;
  - "headless": no screen and no input at all, for the benchmark. GTK's windows are laid out
    there only under the desktop shell.
Screenshots come from weston itself, through its screenshooter protocol (weston-screenshooter;
weston runs with --debug, which allows it), so they are what the compositor shows, whatever the
backend."""
import contextlib
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops

from xsession import virtual_display, wait_for


@contextlib.contextmanager
def weston(size=(1024, 768), backend="x11", xvfb=None, log=None, shell="kiosk"):
    """Yield a Session of a new weston compositor; it ends with the block. XVFB is the Xvfb
    program (the "x11" backend only); LOG names a file for weston's log; SHELL is "kiosk" or
    "desktop"."""
    runtime = tempfile.mkdtemp(prefix="trel-weston-")
    os.chmod(runtime, 0o700)
    with contextlib.ExitStack() as stack:
        stack.callback(shutil.rmtree, runtime, True)
        display = None
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        for name in ("WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY"):
            env.pop(name, None)
        args = ["weston", "--socket=trel-weston", "--use-pixman", f"--shell={shell}-shell.so",
                "--idle-time=0", "--debug", f"--width={size[0]}", f"--height={size[1]}",
                "--log=" + (log or os.path.join(runtime, "weston.log"))]
        if backend == "x11":
            display = stack.enter_context(virtual_display(xvfb, f"{size[0]}x{size[1]}x24"))
            env["DISPLAY"] = display
            args.append("--backend=x11-backend.so")
        else:
            args.append("--backend=headless-backend.so")
        server = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if server.poll() is None:
                server.terminate()
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
        stack.callback(stop)
        session = Session(server, runtime, display, size,
                          log or os.path.join(runtime, "weston.log"))
        session.wait_ready(session.log)
        yield session


class Session:
    def __init__(self, server, runtime, display, size, log):
        self.server, self.runtime, self.display = server, runtime, display
        self.size, self.log = size, log
        self.socket = "trel-weston"

    def env(self, **extra):
        """The environment of a Wayland client of this compositor."""
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.socket,
                   GDK_BACKEND="wayland", **extra)
        env.pop("DISPLAY", None)
        env.pop("LD_PRELOAD", None)  # a graphical Emacs is not run under a sanitizer
        return env

    def wait_ready(self, log, seconds=20):
        """Return once the compositor accepts clients; end the test when it does not start."""
        path = os.path.join(self.runtime, self.socket)
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.server.poll() is not None:
                sys.exit(f"weston exited with {self.server.returncode}: {tail(log)}")
            if os.path.exists(path):
                with socket.socket(socket.AF_UNIX) as s:
                    try:
                        s.connect(path)
                        return
                    except OSError:
                        pass
            time.sleep(0.05)
        sys.exit(f"weston did not start: {tail(log)}")

    def pid(self):
        return self.server.pid

    def screenshot(self):
        """What weston shows now, as an RGB image of the whole screen."""
        with tempfile.TemporaryDirectory(dir=self.runtime) as where:
            done = subprocess.run(["weston-screenshooter"], cwd=where, env=self.env(),
                                  capture_output=True, text=True, timeout=30)
            shots = glob.glob(os.path.join(where, "*.png"))
            if done.returncode != 0 or len(shots) != 1:
                sys.exit(f"weston-screenshooter failed ({done.returncode}): "
                         f"{done.stdout}{done.stderr}")
            with Image.open(shots[0]) as image:
                return image.convert("RGB")

    def xdotool(self, *args):
        """Run xdotool on the X display under weston: its input reaches weston's seat."""
        subprocess.run(["xdotool", *args], check=True, env=dict(os.environ, DISPLAY=self.display))

    def point_at(self, x, y):
        """Move weston's pointer to (X, Y), in two motions, and give weston time to draw it."""
        self.xdotool("mousemove", str(x - 7), str(y - 7), "sleep", "0.2", "mousemove", str(x),
                     str(y))
        time.sleep(0.3)

    def pointer_follows(self, a, b):
        """Whether weston's pointer follows the X pointer, seen from the screenshots that it is
        drawn into: moved from A to B, the screen changes at both. Weston has been seen, under
        load, to take no pointer event from Xvfb for a whole session while keys still arrived:
        its pointer stayed where it began, and clicks were lost. A and B lie over something that
        stands still, such as the echo area."""
        def near(image, spot):
            return image.crop((spot[0] - 4, spot[1] - 4, spot[0] + 20, spot[1] + 12))
        for _ in range(2):
            self.point_at(*a)
            first = self.screenshot()
            self.point_at(*b)
            second = self.screenshot()
            if all(ImageChops.difference(near(first, s), near(second, s)).getbbox()
                   for s in (a, b)):
                return True
        shots = os.environ.get("TREL_DISPLAY_SHOTS")
        if shots:
            for name, image in (("a", first), ("b", second)):
                image.save(os.path.join(shots, f"pointer-lost-{self.server.pid}-{name}.png"))
        print("weston's pointer does not follow the X pointer (xdotool getmouselocation: "
              + subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True,
                               env=dict(os.environ, DISPLAY=self.display)).stdout.strip()
              + ")", flush=True)
        return False

    def park_pointer(self):
        """Weston draws the pointer into its screenshots: it waits in the screen's last corner,
        over the echo area, away from every picture."""
        self.point_at(self.size[0] - 1, self.size[1] - 1)

    def require_pointer(self):
        """Raise PointerLost, after weston's log, unless the pointer follows xdotool's moves
        over the echo area."""
        w, h = self.size
        if not self.pointer_follows((w - 200, h - 14), (w - 100, h - 14)):
            print("weston's log: " + tail(self.log, 40), flush=True)
            raise PointerLost()

    def grab(self, box):
        """A screenshot of BOX (x, y, width, height) of the screen."""
        x, y, w, h = box
        return self.screenshot().crop((x, y, x + w, y + h))


class Driver:
    """The test's side of a weston test: requests to the Emacs under test, each written whole
    into WORK/request and answered in WORK/reply-N, screenshots kept in SHOTS, and failures."""

    def __init__(self, session, work, proc, shots):
        self.session, self.work, self.proc, self.shots = session, work, proc, shots
        self.count = 0
        self.failures = []

    def fail(self, text):
        print("FAILED: " + text, flush=True)
        self.failures.append(text)

    def send(self, line):
        tmp = os.path.join(self.work, "request.tmp")
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.rename(tmp, os.path.join(self.work, "request"))

    def ask(self, line, seconds=60):
        """Send LINE; answer the lines of Emacs's reply to it."""
        self.send(line)
        self.count += 1
        return wait_for(os.path.join(self.work, f"reply-{self.count}"), self.proc,
                        seconds).split("\n")

    def screen(self, name=None):
        image = self.session.screenshot()
        if name and self.shots:
            image.save(os.path.join(self.shots, name + ".png"))
        return image

    def exit_emacs(self, what=""):
        """Ask Emacs to exit; it must, within 30 s and with status 0. WHAT says in which state,
        for the messages."""
        started = time.time()
        self.send("exit")
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail(f"Emacs did not exit within 30 s{what}")
            return
        print(f"Emacs exited with {status} in {time.time() - started:.1f} s{what}", flush=True)
        if status != 0:
            self.fail(f"Emacs exited with status {status}{what}")


class PointerLost(Exception):
    """Weston's pointer does not follow the X pointer in this session: see
    Session.pointer_follows."""


def with_pointer(attempt, tries=6):
    """Call ATTEMPT, which runs a whole weston session and raises PointerLost when weston's
    pointer does not follow in it, up to TRIES times, each in a new session. In full runs on two
    loaded cores about one session in three has been lost, and a lost one costs some 15 s."""
    for n in range(1, tries + 1):
        try:
            return attempt()
        except PointerLost:
            if n == tries:
                sys.exit(f"weston's pointer did not follow the X pointer in {tries} sessions")
            print(f"a new weston session ({n + 1} of {tries})", flush=True)


def tail(path, lines=5):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().strip().splitlines()[-lines:])
    except OSError:
        return "(no log)"


@contextlib.contextmanager
def emacs_in(session, emacs, script, work, **env):
    """Yield a pure GTK Emacs running SCRIPT (a file beside this one) in SESSION's compositor; it
    is killed with the block if it is still running. WORK and ENV reach it as environment
    variables."""
    client = subprocess.Popen([emacs, "-Q", "-l", os.path.join(os.path.dirname(__file__), script)],
                              env=session.env(TREL_DISPLAY_DIR=work, **env))
    try:
        yield client
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
