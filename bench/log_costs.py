#!/usr/bin/env python3
"""What the write-ahead log costs, two builds side by side: the open of a store whose log holds
10,000 intact entries (single `set`s of 128-d vectors with metadata, left unflushed), and one
`set` on a path (an append synced before it returns), on disk and in /dev/shm where the sync
costs next to nothing and what is left is the append's own work. Writes <out>/log_costs.md (also printed)
and <out>/log_costs.json.

Every measurement runs in a child process of its own (PYTHONPATH set to its --module directory,
pinned with taskset to --cpus), the two builds alternating round by round so that a change in
the machine's load falls on both. Each build opens the log it wrote itself, copied afresh for
every round; the open is timed in a fresh child. The first --module is reported as "new", the
second as "today".

Usage: log_costs.py --module build/bench/python --module /work/base/build/bench/python
                    [--rounds 11] [--sets 2000] [--cpus 0-3] [--tmp DIR] [--out bench/results]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from results_file import write_results  # noqa: E402

ENTRIES = 10_000  # the log checkpoints past this many entries
D = 128


def vector(i):
    return [float((i * 7 + j) % 97) / 97.0 for j in range(D)]


def child_write(path, n):
    """n single sets, left in the log: the process ends without a flush or close."""
    import vorbix
    db = vorbix.open(path, dimensions=D)
    for i in range(n):
        db.set(f"doc-{i}", vector(i), {"i": i, "cat": f"c{i % 10}"})
    os._exit(0)


def child_open(path):
    import vorbix
    t = time.perf_counter()
    db = vorbix.open(path)
    seconds = time.perf_counter() - t
    count = len(db)
    print(json.dumps({"open_s": seconds, "count": count}), flush=True)
    os._exit(0)


def child_sets(path, n):
    import vorbix
    db = vorbix.open(path, dimensions=D)
    times = []
    for i in range(n):
        v = vector(i)
        t = time.perf_counter()
        db.set(f"doc-{i}", v, {"i": i})
        times.append(time.perf_counter() - t)
    print(json.dumps({"set_s": statistics.median(times)}), flush=True)
    os._exit(0)


def run_child(module, a, *args):
    env = dict(os.environ, PYTHONPATH=module)
    cmd = ["taskset", "-c", a.cpus, sys.executable, os.path.abspath(__file__), "--child",
           *map(str, args)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"child {args[0]} failed ({done.returncode})")
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def measure(a):
    builds = {"new": a.module[0], "today": a.module[1]}
    results = {"load_start": os.getloadavg()[0], "opens": {k: [] for k in builds},
               "sets": {k: [] for k in builds}, "sets_shm": {k: [] for k in builds},
               "count": {}}
    for name, module in builds.items():
        os.makedirs(os.path.join(a.tmp, name))
        run_child(module, a, "write", os.path.join(a.tmp, name, "log.vx"), ENTRIES)
    for r in range(a.rounds):
        for name, module in builds.items():
            fixture = os.path.join(a.tmp, name)
            copy = os.path.join(a.tmp, f"{name}-open")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(fixture, copy)
            opened = run_child(module, a, "open", os.path.join(copy, "log.vx"))
            results["opens"][name].append(opened["open_s"])
            results["count"][name] = opened["count"]
            for kind, root in (("sets", a.tmp), ("sets_shm", a.shm)):
                sets = os.path.join(root, f"{name}-sets")
                shutil.rmtree(sets, ignore_errors=True)
                os.makedirs(sets)
                results[kind][name].append(
                    run_child(module, a, "sets", os.path.join(sets, "s.vx"), a.sets)["set_s"])
                shutil.rmtree(sets, ignore_errors=True)
    results["load_end"] = os.getloadavg()[0]
    return results


def report(results, a):
    med = {kind: {k: statistics.median(v) for k, v in results[kind].items()}
           for kind in ("opens", "sets", "sets_shm")}
    lines = ["# What the log costs", "",
             f"Pinned to CPUs {a.cpus}; load at start {results['load_start']:.2f}, at end "
             f"{results['load_end']:.2f}; medians of {a.rounds} rounds, the builds alternating; "
             f"a `set` is the median of {a.sets} synced single sets per round. Store files in "
             f"{a.tmp}.", "",
             "| figure | today | new | new / today | target |", "|---|---|---|---|---|"]
    for kind, figure, target in (
            ("opens", f"`open` of an intact log, {ENTRIES:,} entries ({D}-d, metadata)", "≤ 1.1×"),
            ("sets", "one `set` on a path (a synced append)", "≤ 1.1×"),
            ("sets_shm", "the same in memory (/dev/shm: the append's own cost)", "")):
        today, new = med[kind]["today"], med[kind]["new"]
        lines.append(f"| {figure} | {today * 1e3:.3f} ms | {new * 1e3:.3f} ms | "
                     f"{new / today:.3f}× | {target} |")
    counts = results["count"]
    lines += ["", f"Records after the open: today {counts['today']:,}, new {counts['new']:,}."]
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, path, *rest = sys.argv[2:]
        {"write": lambda: child_write(path, int(rest[0])), "open": lambda: child_open(path),
         "sets": lambda: child_sets(path, int(rest[0]))}[kind]()
        return
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--module", action="append", required=True)
    p.add_argument("--rounds", type=int, default=11)
    p.add_argument("--sets", type=int, default=2000)
    p.add_argument("--cpus", default="0-3")
    p.add_argument("--tmp", default=None)
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    a = p.parse_args()
    if len(a.module) != 2:
        p.error("give --module twice: the new build, then today's")
    a.module = [os.path.abspath(m) for m in a.module]
    owned = a.tmp is None
    a.tmp = a.tmp or tempfile.mkdtemp(prefix="log_costs-", dir=os.environ.get("TMPDIR", "/var/tmp"))
    a.shm = tempfile.mkdtemp(prefix="log_costs-", dir="/dev/shm")
    try:
        results = measure(a)
        write_results(a.out, "log_costs", report(results, a), results)
    finally:
        shutil.rmtree(a.shm, ignore_errors=True)
        if owned:
            shutil.rmtree(a.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
