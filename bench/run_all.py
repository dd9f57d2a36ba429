#!/usr/bin/env python3
"""Runs every benchmark program in <build>/bench and prints its output.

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
    if not programs:
        print(f"no benchmark programs in {bench_dir}", file=sys.stderr)
        return 1
    failed = []
    for path in programs:
        print(f"=== {os.path.basename(path)} ===", flush=True)
        result = subprocess.run([path, *extra])
        if result.returncode != 0:
            failed.append(f"{os.path.basename(path)} (exit {result.returncode})")
        print(flush=True)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
