#!/usr/bin/env python3
# run_all: python
"""Costs that should follow the size of a change, not of the neighbourhood or
the store, as ratios measured side by side in one run:

- edges out of one node ("hub") against as many edges between fresh pairs,
  added one call at a time and as one add_edges list (in memory);
- get_edge(hub, last neighbour) at degree N against get_edge at degree 1, and
  deleting a record that is a neighbour of the hub against one without edges;
- deleting a record whose sparse vector shares one dimension with every other
  record, at 160,000 records against 10,000 (and setting it again);
- resident memory of 400 collections of 20 records on a path (vectors of 16
  and of 128 floats), and of one small store on a path against the same
  store in memory;
- info() at 160,000 records against 10,000 (stats() beside it).

Each figure runs in a fresh child process; with several --module-path values
(say a build of the old code and one of the new) the children of each module
run alternately, run by run, and every figure is the median over the runs.
Per-call times are medians over many calls within a child.

Usage: PYTHONPATH=build/bench/python python3 bench/change_costs.py
       [--quick] [--runs 3] [--hub-edges 100000] [--module-path P --label NAME ...]
       [--out FILE]
"""
import argparse
import gc
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIMS = 16
WIDE_DIMS = 128  # the default of open()
SMALL, LARGE = 10_000, 160_000
COLLECTIONS, COLLECTION_RECORDS = 400, 20
SMALL_STORES = 50


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def per_call(fn, args_list):
    """Median seconds of fn(*args) over the argument tuples."""
    times = []
    for args in args_list:
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def vectors(n, seed):
    rnd = random.Random(seed)
    return [[rnd.uniform(-1.0, 1.0) for _ in range(DIMS)] for _ in range(n)]


# ---- children: each prints one JSON object ----------------------------------------------


def child_edges(a):
    import vorbix
    n = a.hub_edges
    out = {}
    hub = vorbix.open(":memory:", dimensions=DIMS)
    t0 = time.perf_counter()
    for i in range(n):
        hub.add_edge("hub", f"n{i}", "t")
    out["hub_add_s"] = time.perf_counter() - t0
    fresh = vorbix.open(":memory:", dimensions=DIMS)
    t0 = time.perf_counter()
    for i in range(n):
        fresh.add_edge(f"a{i}", f"b{i}", "t")
    out["fresh_add_s"] = time.perf_counter() - t0

    batch_hub = vorbix.open(":memory:", dimensions=DIMS)
    edges = [{"from_id": "hub", "to_id": f"n{i}", "edge_type": "t"} for i in range(n)]
    t0 = time.perf_counter()
    batch_hub.add_edges(edges)
    out["hub_add_edges_s"] = time.perf_counter() - t0
    del batch_hub, edges
    batch_fresh = vorbix.open(":memory:", dimensions=DIMS)
    edges = [{"from_id": f"a{i}", "to_id": f"b{i}", "edge_type": "t"} for i in range(n)]
    t0 = time.perf_counter()
    batch_fresh.add_edges(edges)
    out["fresh_add_edges_s"] = time.perf_counter() - t0
    del batch_fresh, edges

    calls = [()] * 5000
    last = f"n{n - 1}"
    out["get_edge_hub_s"] = per_call(lambda: hub.get_edge("hub", last, "t"), calls)
    out["get_edge_one_s"] = per_call(lambda: fresh.get_edge(f"a{n - 1}", f"b{n - 1}", "t"), calls)

    # Deletes of records: neighbours of the hub against records without edges.
    rnd = random.Random(3)
    picked = rnd.sample(range(n), 300)
    rows = vectors(len(picked), 5)
    hub.set(ids=[f"n{i}" for i in picked], vectors=rows)
    hub.set(ids=[f"lone{i}" for i in picked], vectors=rows)
    out["delete_neighbour_s"] = per_call(hub.delete, [(f"n{i}",) for i in picked])
    out["delete_lone_s"] = per_call(hub.delete, [(f"lone{i}",) for i in picked])
    return out


def sparse_store(vorbix, n):
    db = vorbix.open(":memory:", dimensions=DIMS)
    rnd = random.Random(n)
    for i in range(n):
        # Dimension 0 is shared by every record.
        db.set_sparse(f"r{i}", {0: rnd.random(), 1 + i % 5000: rnd.random()})
    return db


def child_sparse(a):
    import vorbix
    out = {}
    for n, name in ((SMALL, "small"), (LARGE, "large")):
        db = sparse_store(vorbix, n)
        rnd = random.Random(11)
        ids = [f"r{i}" for i in rnd.sample(range(n), 1000)]
        out[f"{name}_set_again_s"] = per_call(
            lambda id: db.set_sparse(id, {0: 0.5, 7: 0.25}), [(i,) for i in ids[500:]])
        out[f"{name}_delete_s"] = per_call(db.delete, [(i,) for i in ids[:500]])
        del db
        gc.collect()
    return out


def child_rss(a):
    import vorbix
    root = tempfile.mkdtemp(prefix="vx_rss_", dir=a.dir)
    out = {}
    try:
        rows = vectors(COLLECTION_RECORDS, 1)
        ids = [f"id{i}" for i in range(COLLECTION_RECORDS)]
        # Small stores first, in memory and then on a path, each kept open to the end so
        # that no figure reuses memory another one freed.
        keep = []
        for kind in ("memory", "path"):
            gc.collect()
            before = rss_kb()
            for s in range(SMALL_STORES):
                path = os.path.join(root, f"small{s}") if kind == "path" else ":memory:"
                db = vorbix.open(path, dimensions=DIMS)
                db.set(ids=ids, vectors=rows)
                if kind == "path":
                    db.flush()
                keep.append(db)
            out[f"store_{kind}_kb"] = (rss_kb() - before) / SMALL_STORES
        for dims, key in ((DIMS, "collections_mb"), (WIDE_DIMS, "wide_collections_mb")):
            rows = [row * (dims // DIMS) for row in vectors(COLLECTION_RECORDS, 1)]
            gc.collect()
            before = rss_kb()
            parent = vorbix.open(os.path.join(root, f"parent{dims}"), dimensions=dims)
            handles = []
            for c in range(COLLECTIONS):
                col = parent.collection(f"c{c}")
                col.set(ids=ids, vectors=rows)
                col.flush()
                handles.append(col)
            out[key] = (rss_kb() - before) / 1024
            keep += [parent] + handles
        for db in reversed(keep):  # collections before their parents
            if db.info()["is_persistent"]:
                db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return out


def child_info(a):
    import vorbix
    out = {}
    for n, name in ((SMALL, "small"), (LARGE, "large")):
        db = vorbix.open(":memory:", dimensions=DIMS)
        for start in range(0, n, 20_000):
            count = min(20_000, n - start)
            db.set(ids=[f"id{i}" for i in range(start, start + count)],
                   vectors=vectors(count, start))
        db.delete([f"id{i}" for i in range(0, n, 10)])
        calls = [()] * 2000
        out[f"{name}_info_s"] = per_call(db.info, calls)
        out[f"{name}_stats_s"] = per_call(db.stats, calls)
        del db
        gc.collect()
    return out


CHILDREN = {"edges": child_edges, "sparse": child_sparse, "rss": child_rss, "info": child_info}


# ---- parent ---------------------------------------------------------------------------


def run_child(module_path, kind, a):
    env = dict(os.environ)
    if module_path:
        env["PYTHONPATH"] = module_path
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind,
           "--hub-edges", str(a.hub_edges)] + (["--dir", a.dir] if a.dir else [])
    done = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def us(s):
    return f"{s * 1e6:,.1f} µs"


def ratio(a, b):
    return f"{a / b:,.2f}×" if b > 0 else "n/a"


def figures(m, hub_edges):
    """(figure, value text, target) rows from one module's medians."""
    n = f"{hub_edges:,}"
    return [
        (f"{n} add_edge out of one node / between fresh pairs",
         f"{ratio(m['hub_add_s'], m['fresh_add_s'])} ({m['hub_add_s']:.2f} s / "
         f"{m['fresh_add_s']:.2f} s)", "≤ 2×"),
        (f"add_edges of {n}: out of one node / fresh pairs",
         f"{ratio(m['hub_add_edges_s'], m['fresh_add_edges_s'])} "
         f"({m['hub_add_edges_s']:.2f} s / {m['fresh_add_edges_s']:.2f} s)", ""),
        (f"get_edge at degree {n} / degree 1",
         f"{ratio(m['get_edge_hub_s'], m['get_edge_one_s'])} ({us(m['get_edge_hub_s'])} / "
         f"{us(m['get_edge_one_s'])})", "≤ 3×"),
        ("delete of a hub neighbour / of a record without edges",
         f"{ratio(m['delete_neighbour_s'], m['delete_lone_s'])} "
         f"({us(m['delete_neighbour_s'])} / {us(m['delete_lone_s'])})", ""),
        (f"sparse delete, {LARGE:,} / {SMALL:,} records sharing a dimension",
         f"{ratio(m['large_delete_s'], m['small_delete_s'])} ({us(m['large_delete_s'])} / "
         f"{us(m['small_delete_s'])})", "≤ 2×"),
        (f"set_sparse again, {LARGE:,} / {SMALL:,} records",
         f"{ratio(m['large_set_again_s'], m['small_set_again_s'])} "
         f"({us(m['large_set_again_s'])} / {us(m['small_set_again_s'])})", ""),
        (f"RSS of {COLLECTIONS} collections × {COLLECTION_RECORDS} records on a path",
         f"{m['collections_mb']:,.1f} MB", "≤ 100 MB"),
        (f"the same with vectors of {WIDE_DIMS} floats", f"{m['wide_collections_mb']:,.1f} MB", ""),
        (f"RSS of one store of {COLLECTION_RECORDS} records: on a path / in memory",
         f"{m['store_path_kb']:,.0f} KB / {m['store_memory_kb']:,.0f} KB", ""),
        (f"info() at {LARGE:,} / {SMALL:,} records",
         f"{ratio(m['large_info_s'], m['small_info_s'])} ({us(m['large_info_s'])} / "
         f"{us(m['small_info_s'])})", "≤ 2×"),
        (f"stats() at {LARGE:,} / {SMALL:,} records",
         f"{ratio(m['large_stats_s'], m['small_stats_s'])} ({us(m['large_stats_s'])} / "
         f"{us(m['small_stats_s'])})", ""),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="10,000 hub edges, one run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--hub-edges", type=int, default=100_000)
    ap.add_argument("--module-path", action="append", default=None)
    ap.add_argument("--label", action="append", default=None,
                    help="a column name for each --module-path, in order")
    ap.add_argument("--dir", default=None, help="where the stores on a path go")
    ap.add_argument("--out", default=None, help="also write the table to this file")
    ap.add_argument("--child", default=None)
    a = ap.parse_args()
    if a.child:
        print(json.dumps(CHILDREN[a.child](a)))
        return
    if a.quick:
        a.hub_edges, a.runs = 10_000, 1
    paths = a.module_path or [os.environ.get("PYTHONPATH", "")]
    samples = {p: {} for p in paths}
    loads = []
    for run in range(a.runs):
        for kind in CHILDREN:
            for p in paths:
                loads.append(os.getloadavg()[0])
                for k, v in run_child(p, kind, a).items():
                    samples[p].setdefault(k, []).append(v)
                print(f"run {run + 1}/{a.runs} {kind} {p or '(PYTHONPATH)'}", flush=True)
    medians = {p: {k: statistics.median(v) for k, v in s.items()} for p, s in samples.items()}
    rows = {p: figures(medians[p], a.hub_edges) for p in paths}
    names = a.label if a.label and len(a.label) == len(paths) else [p or "(PYTHONPATH)"
                                                                      for p in paths]
    lines = [f"Medians of {a.runs} run(s); load average {min(loads):.1f}–{max(loads):.1f} "
             f"on {os.cpu_count()} cores; vectors of {DIMS} floats.", "",
             "| figure | " + " | ".join(names) + " | target |",
             "|---|" + "---|" * len(paths) + "---|"]
    for i, (figure, _, target) in enumerate(rows[paths[0]]):
        lines.append(f"| {figure} | " + " | ".join(rows[p][i][1] for p in paths) +
                     f" | {target} |")
    text = "\n".join(lines) + "\n"
    print("\n" + text)
    if a.out:
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
