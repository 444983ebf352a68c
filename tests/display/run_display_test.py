#!/usr/bin/env python3
"""Runs a display test where it can run: SCRIPT XVFB GUI-EMACS.

First makes sure that Pillow is there, that XVFB and GUI-EMACS are programs, and that Xvfb
starts. Where one of them fails, the test is reported as skipped with the reason (exit status
77, and a line "display test skipped: REASON"), except under CI (the environment variable CI set
to true), where a display test must run: then it fails. Otherwise SCRIPT runs as
`SCRIPT XVFB GUI-EMACS`, and its status is the test's."""
import os
import subprocess
import sys
import tempfile

SKIP = 77


def cannot_run(reason):
    if os.environ.get("CI", "").lower() not in ("", "0", "false", "no"):
        sys.exit(f"display test cannot run under CI: {reason}")
    print(f"display test skipped: {reason}", flush=True)
    sys.exit(SKIP)


def xvfb_starts(xvfb):
    """None when Xvfb starts and answers with a display number, else the reason."""
    rd, wd = os.pipe()
    with tempfile.TemporaryFile() as log:
        try:
            server = subprocess.Popen([xvfb, "-displayfd", str(wd), "-screen", "0", "64x64x24",
                                       "-nolisten", "tcp"], pass_fds=(wd,),
                                      stdout=subprocess.DEVNULL, stderr=log)
        except OSError as e:
            return f"Xvfb cannot start: {e}"
        os.close(wd)
        number = os.read(rd, 32).decode().strip()
        os.close(rd)
        if number:
            server.terminate()
            server.wait(timeout=10)
            return None
        server.wait(timeout=10)
        log.seek(0)
        lines = log.read().decode(errors="replace").strip().splitlines()
        return "Xvfb did not start: " + (lines[-1] if lines else f"exit status {server.returncode}")


def main():
    script, xvfb, emacs = sys.argv[1:4]
    try:
        from PIL import ImageGrab  # noqa: F401
    except ImportError as e:
        cannot_run(f"Pillow is missing ({e}; Debian: python3-pil)")
    if not os.access(xvfb, os.X_OK):
        cannot_run("Xvfb is not installed (Debian: xvfb)")
    if not os.access(emacs, os.X_OK):
        cannot_run("no Emacs that opens windows is installed (Debian: emacs-gtk)")
    reason = xvfb_starts(xvfb)
    if reason:
        cannot_run(reason)
    # TREL_DISPLAY_SHOTS names a directory where a test keeps its screenshots.
    if os.environ.get("TREL_DISPLAY_SHOTS"):
        os.makedirs(os.environ["TREL_DISPLAY_SHOTS"], exist_ok=True)
    os.execv(sys.executable, [sys.executable, script, xvfb, emacs] + sys.argv[4:])


if __name__ == "__main__":
    main()
