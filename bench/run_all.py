#!/usr/bin/env python3
"""Runs every benchmark program in <build>/bench, then every Python script in
this folder that declares itself with a "# run_all: python" line (with the
build's module on PYTHONPATH), and prints their output.

Usage: python3 bench/run_all.py <build dir> [extra arguments for each program]
Exits non-zero when a program fails or none is found.
"""
import os
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bench_dir = os.path.join(sys.argv[1], "bench")
    extra = sys.argv[2:]
    programs = []
    if os.path.isdir(bench_dir):
        for name in sorted(os.listdir(bench_dir)):
            path = os.path.join(bench_dir, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                programs.append(path)
    here = os.path.dirname(os.path.abspath(__file__))
    scripts = []
    for name in sorted(os.listdir(here)):
        path = os.path.join(here, name)
        if name.endswith(".py") and path != os.path.abspath(__file__):
            with open(path, encoding="utf-8") as f:
                if any(line.strip() == "# run_all: python" for line in f):
                    scripts.append(path)
    if not programs and not scripts:
        print(f"no benchmark programs in {bench_dir}", file=sys.stderr)
        return 1
    module_dir = os.path.join(os.path.abspath(sys.argv[1]), "python")
    script_env = dict(os.environ)
    script_env["PYTHONPATH"] = os.pathsep.join(
        p for p in (module_dir, os.environ.get("PYTHONPATH")) if p)
    runs = [([path, *extra], None) for path in programs]
    runs += [([sys.executable, path], script_env) for path in scripts]
    failed = []
    for command, env in runs:
        path = command[-1] if env is not None else command[0]
        print(f"=== {os.path.basename(path)} ===", flush=True)
        result = subprocess.run(command, env=env)
        if result.returncode != 0:
            failed.append(f"{os.path.basename(path)} (exit {result.returncode})")
        print(flush=True)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
