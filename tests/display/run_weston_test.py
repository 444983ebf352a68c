#!/usr/bin/env python3
"""Runs a weston display test where it can run: SCRIPT XVFB PGTK-EMACS.

First makes sure that Pillow, weston, weston-screenshooter, xdotool, XVFB and a pure GTK Emacs are
there, and that weston starts on Xvfb. Where one of them fails, the test is reported as skipped
with the reason (exit status 77, and a line "display test skipped: REASON"), except under CI (the
environment variable CI set to true), where it must run: then it fails. Otherwise SCRIPT runs as
`SCRIPT XVFB PGTK-EMACS`, and its status is the test's."""
import os
import shutil
import subprocess
import sys

from run_display_test import cannot_run, xvfb_starts


def pgtk(emacs):
    """None when EMACS is an Emacs 28 or later of the pure GTK build, else the reason."""
    if not emacs or not os.access(emacs, os.X_OK):
        return ("no pure GTK Emacs (scripts/emacs-backports.sh --pgtk unpacks Emacs 30's; "
                "configure with -DTREL_PGTK_EMACS=build/emacs30-pgtk/emacs)")
    done = subprocess.run([emacs, "-Q", "--batch", "--eval",
                           "(kill-emacs (if (and (>= emacs-major-version 28) (featurep 'pgtk))"
                           " 0 1))"], capture_output=True, timeout=60)
    return None if done.returncode == 0 else f"{emacs} is no pure GTK Emacs 28 or later"


def weston_starts(xvfb):
    """None when weston starts on a virtual X display, else the reason."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from wsession import weston
    try:
        with weston((320, 240), "x11", xvfb):
            return None
    except SystemExit as e:
        return f"weston cannot start: {e}"


def main():
    script, xvfb, emacs = sys.argv[1:4]
    try:
        from PIL import Image  # noqa: F401
    except ImportError as e:
        cannot_run(f"Pillow is missing ({e}; Debian: python3-pil)")
    for program, package in (("weston", "weston"), ("weston-screenshooter", "weston"),
                             ("xdotool", "xdotool")):
        if not shutil.which(program):
            cannot_run(f"{program} is not installed (Debian: {package})")
    if not os.access(xvfb, os.X_OK):
        cannot_run("Xvfb is not installed (Debian: xvfb)")
    reason = pgtk(emacs) or xvfb_starts(xvfb) or weston_starts(xvfb)
    if reason:
        cannot_run(reason)
    if os.environ.get("TREL_DISPLAY_SHOTS"):
        os.makedirs(os.environ["TREL_DISPLAY_SHOTS"], exist_ok=True)
    os.execv(sys.executable, [sys.executable, script, xvfb, emacs] + sys.argv[4:])


if __name__ == "__main__":
    main()
