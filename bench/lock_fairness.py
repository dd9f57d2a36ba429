#!/usr/bin/env python3
"""Who waits for the store lock, and for how long, with Python threads calling in; several
builds of the module measured side by side in one run.

- readers beside batch writers: two threads loop set(ids=[2,000 ids], vectors=2,000 x 8) while
  a third loops get(); the longest get against the longest writer call of the same run (in
  memory and on a path);
- reads made by 4 reader threads (get) beside 4 writer threads looping those batches, against
  the same beside 1 writer;
- a writer's longest set(id, vector) beside 8 threads looping search(), against the longest
  search call of the same run;
- search QPS with 1, 2, 4 and 8 Python threads on a store of 20,000 x 64, and beside it, to tell
  where the time goes at 8 threads: the QPS of get_batch([]) (the same release and return of
  the interpreter lock and the same shared lock round, no store work), and the store's own
  search rate with the interpreter lock released once per 256 queries (search_batch).

Every figure comes from a fresh child process that imports one --module; the modules take
turns round by round, and each figure is the median over --rounds rounds. The QPS children are
pinned to --qps-cpus CPUs (2 by default), so that the thread counts meet a fixed number of cores
on a shared machine; the others run on every CPU the process may use. Durations are those of
the targets (15 s and 30 s runs, 5 s per QPS figure), times --scale.

Usage: python3 bench/lock_fairness.py --module today=/work/base/build/bench/python \\
           --module new=build/bench/python [--rounds 3] [--qps-cpus 2] [--scale 1.0] \\
           [--out bench/results]
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WRITE_BATCH, WRITE_DIMS = 2000, 8
SEARCH_RECORDS, SEARCH_DIMS = 20_000, 64
QPS_THREADS = (1, 2, 4, 8)


# ---- children: each prints one JSON object ------------------------------------------------


def timed_loop(call, deadline, durations):
    """Calls call() until the deadline, appending each call's seconds; returns the count."""
    n = 0
    while time.monotonic() < deadline:
        t0 = time.perf_counter()
        call()
        durations.append(time.perf_counter() - t0)
        n += 1
    return n


def run_threads(bodies, seconds):
    """Starts one thread per body(deadline), all at once; waits for them; returns their results."""
    results = [None] * len(bodies)
    start = threading.Barrier(len(bodies) + 1)
    deadline_box = []

    def run(i, body):
        start.wait()
        results[i] = body(deadline_box[0])

    threads = [threading.Thread(target=run, args=(i, b), daemon=True) for i, b in enumerate(bodies)]
    for t in threads:
        t.start()
    deadline_box.append(time.monotonic() + seconds)
    start.wait()
    for t in threads:
        t.join()
    return results


def writer_body(db, np, w):
    vectors = np.random.default_rng(100 + w).standard_normal((WRITE_BATCH, WRITE_DIMS),
                                                             dtype=np.float32)
    ids = [f"w{w}_{i}" for i in range(WRITE_BATCH)]
    db.set(ids=ids, vectors=vectors)

    def body(deadline):
        durations = []
        timed_loop(lambda: db.set(ids=ids, vectors=vectors), deadline, durations)
        return durations

    return body


def reader_body(db):
    def body(deadline):
        durations = []
        timed_loop(lambda: db.get("a"), deadline, durations)
        return durations

    return body


def open_store(vorbix, where, dims):
    if where == "memory":
        return vorbix.open(":memory:", dimensions=dims), None
    tmp = tempfile.mkdtemp(prefix="lock_fairness_")
    return vorbix.open(os.path.join(tmp, "db"), dimensions=dims), tmp


def child_readers_beside_writers(a):
    import numpy as np
    import vorbix
    db, tmp = open_store(vorbix, a.where, WRITE_DIMS)
    db.set("a", [0.5] * WRITE_DIMS)
    bodies = [writer_body(db, np, w) for w in range(a.writers)]
    bodies += [reader_body(db) for _ in range(a.readers)]
    results = run_threads(bodies, a.seconds)
    writes = [d for r in results[:a.writers] for d in r]
    reads = [d for r in results[a.writers:] for d in r]
    if tmp:
        shutil.rmtree(tmp, ignore_errors=True)
    return {"reads": len(reads), "writes": len(writes),
            "longest_read_s": max(reads, default=0.0), "longest_write_s": max(writes, default=0.0)}


def search_store(np, vorbix):
    rng = np.random.default_rng(7)
    db = vorbix.open(":memory:", dimensions=SEARCH_DIMS)
    db.set(ids=[f"r{i}" for i in range(SEARCH_RECORDS)],
           vectors=rng.standard_normal((SEARCH_RECORDS, SEARCH_DIMS), dtype=np.float32))
    queries = rng.standard_normal((256, SEARCH_DIMS), dtype=np.float32)
    db.search(queries[0], 10)  # the index is ready before anything is timed
    return db, queries


def child_writer_beside_searches(a):
    import numpy as np
    import vorbix
    db, queries = search_store(np, vorbix)
    vector = queries[0].tolist()

    def searcher(t):
        def body(deadline):
            durations, i = [], t
            while time.monotonic() < deadline:
                q = queries[i % len(queries)]
                i += 1
                t0 = time.perf_counter()
                db.search(q, 10)
                durations.append(time.perf_counter() - t0)
            return durations
        return body

    def writer(deadline):
        durations = []
        timed_loop(lambda: db.set("written", vector), deadline, durations)
        return durations

    results = run_threads([searcher(t) for t in range(a.searchers)] + [writer], a.seconds)
    searches = [d for r in results[:-1] for d in r]
    return {"searches": len(searches), "writes": len(results[-1]),
            "longest_search_s": max(searches, default=0.0),
            "longest_write_s": max(results[-1], default=0.0)}


def child_search_qps(a):
    import numpy as np
    import vorbix
    db, queries = search_store(np, vorbix)

    def rate(make_body):
        counts = run_threads([make_body(t) for t in range(a.threads)], a.seconds)
        return sum(counts) / a.seconds

    def search(t):
        def body(deadline):
            n, i = 0, t
            while time.monotonic() < deadline:
                db.search(queries[i % len(queries)], 10)
                i += 1
                n += 1
            return n
        return body

    def round_trip(t):
        def body(deadline):
            n = 0
            while time.monotonic() < deadline:
                db.get_batch([])
                n += 1
            return n
        return body

    out = {"search_qps": rate(search), "round_trip_qps": rate(round_trip)}
    out["store_search_qps"] = rate(lambda t: batch_loop(db, queries, t))
    return out


def batch_loop(db, queries, t):
    """Counts the queries of search_batch calls: the store searching on the pool with the
    interpreter lock released once per 256 queries, what the cores can give."""
    def body(deadline):
        n = 0
        while time.monotonic() < deadline:
            db.search_batch(queries, 10)
            n += len(queries)
        return n
    return body


CHILDREN = {
    "readers_beside_writers": child_readers_beside_writers,
    "writer_beside_searches": child_writer_beside_searches,
    "search_qps": child_search_qps,
}


# ---- parent ------------------------------------------------------------------------------


def pinned_cpus(n):
    allowed = sorted(os.sched_getaffinity(0))
    return allowed if n <= 0 else allowed[:n]


def cpus_for(kind, args):
    return pinned_cpus(args.qps_cpus if kind == "search_qps" else 0)


def run_child(module, cpus, kind, **params):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module, os.environ.get("PYTHONPATH")) if p)
    args = [sys.executable, os.path.abspath(__file__), "--child", kind]
    for k, v in params.items():
        args += [f"--{k}", str(v)]
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=3600,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if done.returncode != 0:
        raise RuntimeError(f"{kind} {params} with {module} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def module_info(module):
    probe = ("import vorbix, os; p = vorbix.__file__; print(p); "
             "c = os.path.join(os.path.dirname(os.path.dirname(p)), 'CMakeCache.txt'); "
             "print(next((l.split('=', 1)[1].strip() for l in open(c) "
             "if l.startswith('CMAKE_BUILD_TYPE')), '?') if os.path.exists(c) else '?')")
    env = dict(os.environ, PYTHONPATH=module)
    out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return {"file": out[0], "build_type": out[1] or "?"}


def measurements(scale):
    long, longer, qps = 15 * scale, 30 * scale, 5 * scale
    m = []
    for where in ("memory", "path"):
        m.append((f"two_writers_{where}", "readers_beside_writers",
                  dict(where=where, writers=2, readers=1, seconds=long)))
    for writers in (4, 1):
        m.append((f"four_readers_{writers}_writers", "readers_beside_writers",
                  dict(where="memory", writers=writers, readers=4, seconds=longer)))
    m.append(("writer_beside_8_searches", "writer_beside_searches",
              dict(searchers=8, seconds=long)))
    for t in QPS_THREADS:
        m.append((f"qps_{t}", "search_qps", dict(threads=t, seconds=qps)))
    return m


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def fmt(v, digits=3):
    return f"{v:,.{digits}f}" if isinstance(v, float) else f"{v:,}"


def report(modules, info, results, args):
    labels = list(modules)
    lines = ["# Store lock: readers, writers and searching threads", ""]
    lines.append(f"Run of `bench/lock_fairness.py --rounds {args.rounds} --qps-cpus "
                 f"{args.qps_cpus} --scale {args.scale}` on {platform.node()} "
                 f"({len(pinned_cpus(0))} CPUs; the QPS children pinned to "
                 f"{len(pinned_cpus(args.qps_cpus))}). The machine is shared with other jobs and "
                 f"noisy: every figure is the median over {args.rounds} rounds, the modules "
                 f"taking turns round by round; the longest waits are the longest of each run.")
    lines.append("")
    for label in labels:
        lines.append(f"- {label}: `{info[label]['file']}` ({info[label]['build_type']})")
    lines.append("")

    def med(label, name, key):
        return median_of(results[label][name], key)

    lines += ["## Readers beside two threads looping batch writes (2,000 x 8)", "",
              "| module | store | reads | writer calls | longest get s | longest writer call s "
              "| ratio |", "|---|---|---|---|---|---|---|"]
    def wait_row(cells, label, name, counts, longest, digits):
        # The ratio is each run's own longest against longest, then the median of those.
        runs = results[label][name]
        ratio = statistics.median(r[longest[0]] / max(r[longest[1]], 1e-9) for r in runs)
        cells = cells + [fmt(med(label, name, k), 0) for k in counts]
        cells += [fmt(med(label, name, k), digits) for k in longest] + [f"{ratio:.2f}"]
        lines.append("| " + " | ".join(cells) + " |")

    for where in ("memory", "path"):
        for label in labels:
            wait_row([label, where], label, f"two_writers_{where}", ("reads", "writes"),
                     ("longest_read_s", "longest_write_s"), 3)
    lines += ["", "## Reads by 4 reader threads beside 4 writer threads and beside 1", "",
              "| module | reads beside 4 writers | their writer calls | longest get s "
              "| reads beside 1 writer | its writer calls | ratio of reads |",
              "|---|---|---|---|---|---|---|"]
    for label in labels:
        four = med(label, "four_readers_4_writers", "reads")
        one = med(label, "four_readers_1_writers", "reads")
        lines.append(f"| {label} | {fmt(four, 0)} | "
                     f"{fmt(med(label, 'four_readers_4_writers', 'writes'), 0)} | "
                     f"{fmt(med(label, 'four_readers_4_writers', 'longest_read_s'))} | "
                     f"{fmt(one, 0)} | {fmt(med(label, 'four_readers_1_writers', 'writes'), 0)} | "
                     f"{four / max(one, 1):.3f} |")
    lines += ["", "## A writer beside 8 threads looping searches", "",
              "| module | searches | writes | longest write s | longest search s | ratio |",
              "|---|---|---|---|---|---|"]
    for label in labels:
        wait_row([label], label, "writer_beside_8_searches", ("searches", "writes"),
                 ("longest_write_s", "longest_search_s"), 4)
    lines += ["", "## Search QPS by Python threads (20,000 x 64, k 10)", "",
              "`round trip`: get_batch([]) per second (the interpreter lock released and taken "
              "back, one shared lock round, no store work); `store`: queries per second of "
              "search_batch calls of 256 queries (the pool's search rate on these cores, the "
              "interpreter lock released once per call).", "",
              "| threads | " + " | ".join(f"{l} search QPS" for l in labels) +
              (f" | {labels[-1]} / {labels[0]}" if len(labels) > 1 else "") + " | " +
              " | ".join(f"{l} round trip" for l in labels) + " | " +
              " | ".join(f"{l} store" for l in labels) + " |",
              "|" + "---|" * (1 + 3 * len(labels) + (1 if len(labels) > 1 else 0))]
    for t in QPS_THREADS:
        name = f"qps_{t}"
        qps = [med(l, name, "search_qps") for l in labels]
        row = [str(t)] + [fmt(q, 0) for q in qps]
        if len(labels) > 1:
            row.append(f"{qps[-1] / max(qps[0], 1e-9):.2f}")
        row += [fmt(med(l, name, "round_trip_qps"), 0) for l in labels]
        row += [fmt(med(l, name, "store_search_qps"), 0) for l in labels]
        lines.append("| " + " | ".join(row) + " |")
    for label in labels:
        def scaling(key):
            return med(label, "qps_8", key) / max(med(label, "qps_1", key), 1e-9)
        lines.append("")
        lines.append(f"{label}: 8 threads give {scaling('search_qps'):.2f}x the search QPS of "
                     f"1 thread; the round trip alone {scaling('round_trip_qps'):.2f}x, the "
                     f"store's own searches {scaling('store_search_qps'):.2f}x.")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--module", action="append", default=[],
                        help="LABEL=PATH of a module build (repeatable); default: the one "
                             "python3 imports, as 'this'")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--qps-cpus", type=int, default=2)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--out", default=None, help="folder for lock_fairness.md and .json")
    parser.add_argument("--child", choices=sorted(CHILDREN))
    parser.add_argument("--where")
    parser.add_argument("--writers", type=int)
    parser.add_argument("--readers", type=int)
    parser.add_argument("--searchers", type=int)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--seconds", type=float)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child](args)))
        return 0
    modules = {}
    for spec in args.module or [f"this={os.environ.get('PYTHONPATH', '')}"]:
        label, _, path = spec.partition("=")
        modules[label] = path
    info = {label: module_info(path) for label, path in modules.items()}
    results = {label: {} for label in modules}
    for r in range(args.rounds):
        for name, kind, params in measurements(args.scale):
            for label, path in modules.items():
                got = run_child(path, cpus_for(kind, args), kind, **params)
                results[label].setdefault(name, []).append(got)
                print(f"round {r + 1} {name} {label}: {got}", flush=True)
    md = report(modules, info, results, args)
    print(md)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "lock_fairness.md"), "w") as f:
            f.write(md)
        with open(os.path.join(args.out, "lock_fairness.json"), "w") as f:
            json.dump({"modules": info, "rounds": args.rounds,
                       "qps_cpus": len(pinned_cpus(args.qps_cpus)), "scale": args.scale,
                       "results": results}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
