#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

The layers are a strict stack, each allowed to use only those below it:
    platform -> config -> services/core -> services/{engines, desktop, mail} -> web -> app
The three service groups on one level do not use each other. Tests and tools may use any layer.
Usage: check_layers.py SRC_FOLDER   (prints every upward include; exit 1 when there is one)
"""
import pathlib
import re
import sys

RANKS = {
    "platform": 0,
    "config": 1,
    "services/core": 2,
    "services/engines": 3,
    "services/desktop": 3,
    "services/mail": 3,
    "web": 4,
    "app": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(relative_path):
    """The layer a path inside src/ belongs to, or None."""
    for layer in sorted(RANKS, key=len, reverse=True):
        if relative_path == layer or relative_path.startswith(layer + "/"):
            return layer
    return None


def allowed(own, used):
    return used == own or RANKS[used] < RANKS[own]


def upward_includes(src):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        own = layer_of(path.relative_to(src).as_posix())
        if own is None:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            used = layer_of(match.group(1))
            if used is not None and not allowed(own, used):
                problems.append(f"{path.relative_to(src)}:{number}: {own} includes {match.group(1)} ({used} is not below it)")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    problems = upward_includes(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) reach a higher layer: move the shared piece down or pass a hook up.")
        return 1
    print("every include stays within its layer or below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
