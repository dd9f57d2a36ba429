"""The Python interpreters that `make wheel` builds a wheel for: one per minor version that the
project's `requires-python` admits and this machine has with its headers and pip, the one that
runs this script first for its own version.

    python3 tools/wheel_pythons.py          prints their paths on one line, in version order

Interpreters are looked for as python3.N on the path and under pyenv's versions folder
($PYENV_ROOT, else ~/.pyenv); pyenv's shims are skipped (they run only the selected versions).
Importable: tools/wheel_check.py finds the interpreter of each wheel's tag through
`interpreters()`."""
import glob
import os
import re
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What an interpreter reports of itself: its version, whether its headers and pip are there.
PROBE = ("import importlib.util, os, sys, sysconfig; "
         "print(*sys.version_info[:2], "
         "os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h')), "
         "importlib.util.find_spec('pip') is not None)")


def requires_python():
    """The (operator, (major, minor)) clauses of pyproject.toml's requires-python."""
    with open(os.path.join(REPO, "pyproject.toml")) as f:
        match = re.search(r'^requires-python\s*=\s*"([^"]*)"', f.read(), re.M)
    clauses = []
    for clause in (match.group(1).split(",") if match else []):
        parsed = re.fullmatch(r"\s*(>=|<=|==|!=|>|<)\s*(\d+)\.(\d+)\s*", clause)
        if not parsed:
            sys.exit(f"wheel_pythons: cannot read the clause {clause!r} of requires-python")
        clauses.append((parsed.group(1), (int(parsed.group(2)), int(parsed.group(3)))))
    return clauses


def admitted(version, clauses):
    compare = {">=": lambda a, b: a >= b, "<=": lambda a, b: a <= b, "==": lambda a, b: a == b,
               "!=": lambda a, b: a != b, ">": lambda a, b: a > b, "<": lambda a, b: a < b}
    return all(compare[op](version, bound) for op, bound in clauses)


def candidates():
    yield sys.executable
    for minor in range(6, 30):
        found = shutil.which(f"python3.{minor}")
        if found and "/shims/" not in found:
            yield found
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    for folder in sorted(glob.glob(os.path.join(root, "versions", "*", "bin"))):
        for name in sorted(os.listdir(folder)):
            if re.fullmatch(r"python3\.\d+", name):
                yield os.path.join(folder, name)


def interpreters():
    """{(major, minor): path} of the interpreters to build for."""
    clauses = requires_python()
    chosen = {}
    seen = set()
    for path in candidates():
        real = os.path.realpath(path)
        if real in seen:
            continue
        seen.add(real)
        probe = subprocess.run([path, "-c", PROBE], capture_output=True, text=True)
        if probe.returncode != 0:
            continue
        major, minor, headers, pip = probe.stdout.split()
        version = (int(major), int(minor))
        if headers == "True" and pip == "True" and admitted(version, clauses):
            chosen.setdefault(version, path)
    return dict(sorted(chosen.items()))


if __name__ == "__main__":
    found = interpreters()
    if not found:
        sys.exit("wheel_pythons: no interpreter that requires-python admits has headers and pip")
    print(" ".join(found.values()))
