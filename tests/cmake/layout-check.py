#!/usr/bin/env python3
"""Usage: layout-check.py SOURCE_DIR

Checks the README's two layout tables against the sources: each folder of src/ includes exactly
the folders its row names, all of them below it in the table (its row may say "all below"), and
every folder has a row; each file of lisp/ requires exactly the files of the package its row
names, all below it, and every file has a row. Prints each mismatch; fails on any."""
import os
import re
import sys

root = os.path.abspath(sys.argv[1])
problems = []


def table(readme, header):
    """The rows of the README table whose header line is HEADER: (NAME, INCLUDES) in order."""
    lines = readme.splitlines()
    start = lines.index(header) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        rows.append((cells[0].strip("`"), cells[2]))
    return rows


def check(kind, rows, name_of, actual):
    """Compare ROWS with ACTUAL, a dict NAME -> set of names it uses (names as NAME_OF makes)."""
    order = [name_of(n) for n, _ in rows]
    listed = set(order)
    for name in sorted(set(actual) - listed):
        problems.append(f"{kind} {name} has no row in the README's table")
    for i, (row, includes) in enumerate(rows):
        name = name_of(row)
        below = set(order[i + 1:])
        uses = actual.get(name, set())
        if includes == "all below":
            said = below & uses
        elif includes == "nothing":
            said = set()
        else:
            said = {name_of(w.strip()) for w in includes.split(",")}
        for other in sorted(said - below):
            problems.append(f"{kind} {name}: its row names {other}, which is not below it")
        for other in sorted(uses - said):
            problems.append(f"{kind} {name} uses {other}, which its row does not name")
        if includes != "all below":
            for other in sorted(said - uses):
                problems.append(f"{kind} {name}: its row names {other}, which it does not use")


readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()

# src/: the folders each folder's files include.
src = os.path.join(root, "src")
includes = {}
for folder in sorted(os.listdir(src)):
    path = os.path.join(src, folder)
    if not os.path.isdir(path):
        continue
    uses = includes.setdefault(folder, set())
    for dirpath, _, files in os.walk(path):
        for f in files:
            if not f.endswith((".cpp", ".h")):
                continue
            for inc in re.findall(r'^#include "(.*)"', open(os.path.join(dirpath, f)).read(), re.M):
                target = os.path.normpath(os.path.join(dirpath, inc))
                if target.startswith(src + os.sep):
                    other = os.path.relpath(target, src).split(os.sep)[0]
                    if other != folder:
                        uses.add(other)
check("folder", table(readme, "| directory | what it offers | includes |"),
      lambda n: n.replace("src/", ""), includes)

# lisp/: the package's files each file requires.
lisp = os.path.join(root, "lisp")
requires = {}
for f in sorted(os.listdir(lisp)):
    if f.endswith(".el"):
        text = open(os.path.join(lisp, f), encoding="utf-8").read()
        requires[f[:-3]] = {r for r in re.findall(r"^\(require '(trel-video-mpv[a-z-]*)\)", text, re.M)}


def feature(word):
    word = word.replace(".el", "")
    return word if word.startswith("trel-video-mpv") else "trel-video-mpv-" + word


check("file", table(readme, "| file | what it holds | requires |"), feature, requires)

for p in problems:
    print(p)
print(f"layout: {len(includes)} folders, {len(requires)} files, {len(problems)} problem(s)")
sys.exit(1 if problems else 0)
