#!/usr/bin/env python3
"""Video on Wayland: Emacs's pure GTK build against mpv, in one headless weston.

  wayland-vs-mpv.py EMACS MODULE LISP-DIR MEDIA-DIR SECONDS ROUNDS CASES KINDS

For each case (MEDIA-DIR/WxH-FPS.mp4), a weston of its own (headless, pixman renderer, desktop
shell; tests/display/wsession.py) plays the file, taking turns for ROUNDS rounds, in each of
KINDS (a comma-separated subset of):
  mpv-wlshm       mpv --vo=wlshm
  mpv-gpu         mpv --vo=gpu --gpu-context=wayland
  native          the module's GL widget over an Emacs frame, through its primitives
  native-software its software widget (libmpv's software render shown in a Wayland
                  subsurface), likewise
  package-ring    the package, with its ring of images
  package-native  the package's own native path (bench/wayland-vs-mpv.el; the path's symbol is
                  BENCH_NATIVE_PATH, default `gtk'), skipped when the package has none
Each plays its file from the start with --no-config --ao=null --hwdec=no (the module's players
with ao=null and hwdec=no), the picture at the video's size. After a warm-up, over SECONDS it
reads utime + stime from /proc of the player's process (all threads; "main" is Emacs's main
thread alone) and of weston, and the frames shown (mpv: the frames it did not drop; the native
widget: the new frames it drew; the ring: frames that reached a redisplay) and dropped (libmpv's
output and decoder drop counters). CPU is in per cent of one core. Then the ratios the target is
set in: the native widget's CPU against the better mpv output, and its main thread against the
ring's. BENCH_EVAL, a Lisp form, is evaluated in the package's Emacs before it plays, to compare
a setting. The machine is shared: only ratios measured in the same run mean much."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "display"))
from wsession import weston  # noqa: E402

WARMUP = 3.0


def cpu(pid, tid=None):
    """utime + stime of PID (or its thread TID) in seconds, or None once it is gone."""
    path = f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat"
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Mpv:
    def __init__(self, session, vo, media, work):
        self.sock = os.path.join(work, "mpv.sock")
        self.proc = subprocess.Popen(["mpv", "--no-config", "--ao=null", "--hwdec=no",
                                      "--keep-open=yes", "--really-quiet", "--osc=no",
                                      "--input-ipc-server=" + self.sock, *vo, media],
                                     env=session.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        self.conn = None
        while not self.conn:
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError(f"mpv {vo} did not start")
            try:
                self.conn = socket.socket(socket.AF_UNIX)
                self.conn.connect(self.sock)
            except OSError:
                self.conn = None
                time.sleep(0.05)
        self.buf = b""
        self.pid = self.proc.pid

    def get(self, name):
        self.conn.sendall(json.dumps({"command": ["get_property", name]}).encode() + b"\n")
        deadline = time.time() + 5
        while time.time() < deadline:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                reply = json.loads(line)
                if "event" not in reply:
                    return reply.get("data")
            self.buf += self.conn.recv(65536)
        return None

    def counts(self):
        drops = (self.get("frame-drop-count") or 0) + (self.get("decoder-frame-drop-count") or 0)
        source = self.get("estimated-frame-number") or 0
        return source - drops, drops, source, self.get("dwidth"), self.get("dheight")

    def close(self):
        try:
            self.conn.sendall(b'{"command":["quit"]}\n')
            self.proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.conn.close()


class Emacs:
    def __init__(self, session, kind, media, size, work, args):
        self.work = work
        env = session.env(BENCH_KIND=kind, BENCH_FILE=media, BENCH_WIDTH=str(size[0]),
                          BENCH_HEIGHT=str(size[1]), BENCH_DIR=work,
                          TREL_TEST_MODULE=args["module"], BENCH_LISP=args["lisp"])
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland-vs-mpv.el")
        self.proc = subprocess.Popen([args["emacs"], "-Q", "-l", script], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        self.count = 0
        self.wait_file("ready", 60)

    def wait_file(self, name, seconds=10):
        path = os.path.join(self.work, name)
        error = os.path.join(self.work, "error")
        deadline = time.time() + seconds
        while time.time() < deadline:
            if os.path.exists(error):
                raise RuntimeError(open(error).read())
            if os.path.exists(path):
                return open(path).read()
            if self.proc.poll() is not None:
                raise RuntimeError(f"Emacs exited with {self.proc.returncode}")
            time.sleep(0.05)
        raise RuntimeError(f"Emacs did not write {name}")

    def counts(self):
        """Emacs's counts now. A signal that reaches Emacs while it is busy may be folded into
        one before it; it is sent again after 5 s, and the newest answer taken."""
        for _ in range(4):
            os.kill(self.pid, signal.SIGUSR1)
            deadline = time.time() + 5
            while time.time() < deadline:
                answers = sorted(int(f[6:]) for f in os.listdir(self.work)
                                 if f.startswith("stats-") and not f.endswith(".tmp"))
                if answers and answers[-1] > self.count:
                    self.count = answers[-1]
                    return tuple(int(v) for v in self.wait_file(f"stats-{self.count}").split())
                if self.proc.poll() is not None:
                    raise RuntimeError(f"Emacs exited with {self.proc.returncode}")
                time.sleep(0.05)
        raise RuntimeError("Emacs did not answer for its counts")

    def close(self):
        self.proc.kill()
        self.proc.wait()


def measure(player, weston_pid, seconds, main_thread):
    time.sleep(WARMUP)
    n0 = player.counts()
    c0, w0 = cpu(player.pid), cpu(weston_pid)
    m0 = cpu(player.pid, player.pid) if main_thread else None
    t0 = time.time()
    time.sleep(seconds)
    n1 = player.counts()
    c1, w1 = cpu(player.pid), cpu(weston_pid)
    m1 = cpu(player.pid, player.pid) if main_thread else None
    dt = time.time() - t0
    if n1[2] == n0[2]:
        raise RuntimeError("the video did not advance while measured")
    return {"fps": (n1[0] - n0[0]) / dt, "source": (n1[2] - n0[2]) / dt, "drops": n1[1] - n0[1],
            "cpu": 100 * (c1 - c0) / dt, "weston": 100 * (w1 - w0) / dt,
            "main": 100 * (m1 - m0) / dt if main_thread else None,
            "size": f"{n1[3]}x{n1[4]}"}


def run_kind(kind, session, media, size, seconds, args):
    with tempfile.TemporaryDirectory(prefix="bench-wayland-") as work:
        if kind.startswith("mpv-"):
            vo = ["--vo=wlshm"] if kind == "mpv-wlshm" else ["--vo=gpu", "--gpu-context=wayland"]
            player = Mpv(session, vo, media, work)
        else:
            player = Emacs(session, kind, media, size, work, args)
        try:
            return measure(player, session.pid(), seconds, not kind.startswith("mpv-"))
        finally:
            player.close()
            time.sleep(0.5)


def span(rows, key, digits=0):
    values = [r[key] for r in rows if r.get(key) is not None]
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    fmt = f"{{:.{digits}f}}"
    return fmt.format(lo) if abs(hi - lo) < 10 ** -digits else f"{fmt.format(lo)}-{fmt.format(hi)}"


def main():
    emacs, module, lisp, media_dir, seconds, rounds, cases, kinds = sys.argv[1:9]
    seconds, rounds = float(seconds), int(rounds)
    args = {"emacs": emacs, "module": module, "lisp": lisp}
    kinds = kinds.split(",")
    print(f"wayland-vs-mpv: {rounds} rounds of {seconds:.0f} s per case, "
          f"{subprocess.run(['mpv', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}, "
          f"weston {subprocess.run(['weston', '--version'], capture_output=True, text=True).stdout.split()[-1]}",
          flush=True)
    print(f"{'case':<13} {'player':<16} {'fps':<10} {'source':<10} {'drops':<7} {'CPU%':<10} "
          f"{'main%':<10} {'weston%':<10} size", flush=True)
    for case in cases.split(","):
        size = tuple(int(v) for v in case.split("-")[0].split("x"))
        media = os.path.join(media_dir, case + ".mp4")
        results = {k: [] for k in kinds}
        missing = {}
        screen = (max(1280, size[0] + 128), size[1] + 200)
        with weston(screen, "headless", shell="desktop") as session:
            for _ in range(rounds):
                for kind in kinds:
                    try:
                        results[kind].append(run_kind(kind, session, media, size, seconds, args))
                    except RuntimeError as e:
                        missing.setdefault(kind, []).append(str(e).strip())
        for kind in kinds:
            rows = results[kind]
            if kind in missing:
                print(f"{case:<13} {kind:<16} {len(missing[kind])} of {rounds} rounds not "
                      f"measured: {missing[kind][0]}", flush=True)
            if not rows:
                continue
            print(f"{case:<13} {kind:<16} {span(rows, 'fps', 1):<10} {span(rows, 'source', 1):<10} "
                  f"{span(rows, 'drops'):<7} {span(rows, 'cpu'):<10} {span(rows, 'main'):<10} "
                  f"{span(rows, 'weston'):<10} {rows[0]['size']}", flush=True)
        mpvs = [k for k in ("mpv-wlshm", "mpv-gpu") if results.get(k)]
        for kind in ("native", "native-software", "package-native"):
            if results.get(kind) and mpvs:
                best = min(sum(r["cpu"] for r in results[k]) / len(results[k]) for k in mpvs)
                cpus = [r["cpu"] for r in results[kind]]
                print(f"{case:<13} {kind} CPU / better mpv: "
                      f"{min(cpus) / best:.2f}-{max(cpus) / best:.2f} (target at most 1.2)",
                      flush=True)
            if results.get(kind) and results.get("package-ring"):
                ring = (sum(r["main"] for r in results["package-ring"])
                        / len(results["package-ring"]))
                mains = [r["main"] for r in results[kind]]
                print(f"{case:<13} {kind} main thread / ring main thread: "
                      f"{min(mains) / ring:.2f}-{max(mains) / ring:.2f} (target under 0.33)",
                      flush=True)


if __name__ == "__main__":
    main()
