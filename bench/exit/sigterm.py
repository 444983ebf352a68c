#!/usr/bin/env python3
"""Sends SIGTERM to a graphical Emacs that plays video through the package, at a random moment,
many times, and counts how each run ended: a clean exit (Emacs exits with the signal's number,
15), an abort (SIGABRT, a shell's 134), a hang (still running after --wait seconds) or anything
else, and the ring directories left behind. Emacs runs `kill-emacs' inside its SIGTERM handler,
so its exit work runs wherever the main thread was interrupted: the counts depend on timing, and
this is run by hand, never in CI.

    bench/exit/sigterm.py [--emacs EMACS] [--runs 31] [--path ring] [--mode play]
                          [--hooks on,off] [--lisp DIR,DIR] [--players 1] [--source SOURCE]
                          [--stacks DIR]

A hung Emacs has the stacks of its threads taken with gdb before it is killed; an aborted one
has them taken from its core file (the core limit is raised for it, and the kernel's
core_pattern must name a plain file, such as "core"). With --stacks DIR they are kept there,
one file a run. --hooks off takes the package's exit functions out of kill-emacs-hook before
the signal, to tell what Emacs does alone under the same load. --hooks and --lisp take lists
separated by commas (--lisp names package directories, such as the lisp/ of another checkout, each with the module
of its checkout's build/ when there is one):
each pair of them is an arm, and the arms take turns, so that the load of a shared machine falls
on all of them alike."""
import argparse
import glob
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def start_xvfb():
    rd, wd = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(wd), "-screen", "0", "1600x1000x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=(wd,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wd)
    number = os.read(rd, 32).decode().strip()
    # The pipe stays open for the server's life: it writes its number again when it resets, and
    # a closed pipe would end it then.
    server.displayfd = rd
    if not number:
        sys.exit("Xvfb did not start")
    # The number comes before the server takes clients.
    deadline = time.time() + 20
    while True:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(f"/tmp/.X11-unix/X{number}")
            break
        except OSError:
            if time.time() > deadline:
                sys.exit(f"display :{number} does not answer")
            time.sleep(0.1)
    return server, ":" + number


def stacks_of(program, pid=None, core=None):
    """The backtraces of every thread of the live process PID, or of the CORE file of PROGRAM."""
    target = ["-p", str(pid)] if pid else [program, core]
    out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off",
                          "-ex", "thread apply all bt 80"] + target,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=120)
    return out.stdout


def module_for(lisp, default):
    """The module built beside the package directory LISP (its checkout's build/), else DEFAULT."""
    beside = os.path.join(os.path.dirname(lisp), "build", "trel-video-mpv.so")
    return beside if os.path.exists(beside) else default


def one_run(args, arm, display, index, rng):
    work = tempfile.mkdtemp(prefix="sigterm-run-")
    rings = os.path.join(work, "rings")
    os.mkdir(rings)
    env = dict(os.environ, DISPLAY=display, BENCH_EXIT_DIR=work, BENCH_EXIT_RINGS=rings,
               BENCH_EXIT_MODULE=module_for(arm[0], args.module), BENCH_EXIT_LISP=arm[0],
               BENCH_EXIT_PATH=args.path, BENCH_EXIT_MODE=args.mode,
               BENCH_EXIT_SOURCE=args.source, BENCH_EXIT_PLAYERS=str(args.players),
               BENCH_EXIT_HOOKS=arm[1])
    env.pop("LD_PRELOAD", None)
    log = open(os.path.join(work, "emacs.log"), "w")

    def allow_core():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    emacs = subprocess.Popen([args.emacs, "-Q", "-l", os.path.join(HERE, "sigterm.el")],
                             cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT,
                             preexec_fn=allow_core)
    ready = os.path.join(work, "ready")
    deadline = time.time() + 60
    while not os.path.exists(ready) and emacs.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if not os.path.exists(ready):
        emacs.kill()
        emacs.wait()
        log.close()
        print(f"run {index}: Emacs did not get ready; its output:\n"
              + open(os.path.join(work, "emacs.log")).read(), file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        return "not-ready", 0, None
    time.sleep(rng.uniform(0, args.spread))
    # The program itself, for its core: the Emacs named may be a script that runs it.
    program = os.readlink(f"/proc/{emacs.pid}/exe")
    emacs.send_signal(signal.SIGTERM)
    stack = None
    try:
        code = emacs.wait(timeout=args.wait)
        outcome = ("exit" if code == 15 else "abort" if code == -signal.SIGABRT
                   else f"code {code}")
        if outcome == "abort":
            cores = glob.glob(os.path.join(work, "core*"))
            stack = stacks_of(program, core=cores[0]) if cores else "(no core file)"
    except subprocess.TimeoutExpired:
        outcome = "hang"
        stack = stacks_of(program, pid=emacs.pid)
        emacs.kill()
        emacs.wait()
    log.close()
    left = os.listdir(rings)
    if stack is not None and args.stacks:
        os.makedirs(args.stacks, exist_ok=True)
        with open(os.path.join(args.stacks, f"run-{index}-{arm[1]}-{outcome}.txt"), "w") as f:
            f.write(open(os.path.join(work, "emacs.log")).read() + "\n" + stack)
    shutil.rmtree(work, ignore_errors=True)
    return outcome, len(left), stack


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--emacs", default="emacs-gtk")
    p.add_argument("--module", default=os.path.join(ROOT, "build", "trel-video-mpv.so"))
    p.add_argument("--runs", type=int, default=31)
    p.add_argument("--path", default="ring")
    p.add_argument("--mode", default="play", choices=["play", "idle"])
    p.add_argument("--hooks", default="on")
    p.add_argument("--lisp", default=os.path.join(ROOT, "lisp"))
    p.add_argument("--players", type=int, default=1)
    p.add_argument("--source", default="av://lavfi:testsrc2=size=1280x720:rate=30")
    p.add_argument("--spread", type=float, default=2.0,
                   help="the signal comes up to this many seconds after the first frames")
    p.add_argument("--wait", type=float, default=10.0,
                   help="seconds after the signal after which Emacs counts as hung")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--stacks", default=None)
    args = p.parse_args()
    rng = random.Random(args.seed)
    arms = [(os.path.abspath(lisp), hooks) for lisp in args.lisp.split(",")
            for hooks in args.hooks.split(",")]
    server, display = start_xvfb()
    tallies = {arm: [{}, 0, 0] for arm in arms}  # outcomes, directories left, runs leaving some
    try:
        for i in range(1, args.runs + 1):
            for arm in arms:
                outcome, left, _ = one_run(args, arm, display, i, rng)
                t = tallies[arm]
                t[0][outcome] = t[0][outcome] + 1 if outcome in t[0] else 1
                t[1] += left
                t[2] += left > 0
                print(f"run {i} {arm[0]} hooks={arm[1]}: {outcome}"
                      + (f", {left} ring directories left" if left else ""), flush=True)
    finally:
        server.terminate()
        server.wait()
        os.close(server.displayfd)
    for arm, (counts, dirs_left, runs_leaving) in tallies.items():
        print(f"{args.emacs} {arm[0]} hooks={arm[1]} path={args.path} mode={args.mode} "
              f"players={args.players}: {args.runs} runs: "
              + ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
              + f"; {dirs_left} ring directories left by {runs_leaving} runs")

if __name__ == "__main__":
    main()
