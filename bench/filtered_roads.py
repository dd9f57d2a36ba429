#!/usr/bin/env python3
"""Filtered searches of one build of the module against another, side by side in one run:
how many hits a filtered search returns where the graph reaches too few, what ef buys on a
filter over metadata assigned in rotation, and the default-settings QPS that must not drop.

Figures, per module (--module, repeatable: the folders holding a vorbix build; the first is
"new", the second "old"), each in a child process of its own, the modules alternating round
by round (--rounds) so that a change of the machine's load falls on both; medians over the
rounds:
  1. hits: inner product, 3 dimensions, 2,400 records with {"m": i % 5}, k = 2,400: the
     filters {"m": {"$gte": 0}} (all match) and {"m": {"$ne": 4}} (1,920 match), over 20
     seeds (the fewest hits any seed gave); 201 dense records and 4 that set_sparse made, 5
     of them with {"g": 1}: the hits of {"g": {"$ne": 0}} and {"$not": {"g": 0}} (k = 10);
     20 records set_hybrid_sparse(f"d{i}", [i, 0, 0, 0], ...): the nearest to [-0.5, 0, 0, 0];
  2. rotation: bench/data.py's clustered set, --rotation-n x 32 (L2), with {"grp": i % 10};
     the filter {"grp": 0} (10 %) at ef 10, 40, 100 and 400: median microseconds per query
     (of the calling thread's CPU time, which a loaded machine moves less than the wall
     clock; the wall clock's beside it), recall@10 against the exact filtered top 10, and
     time at ef 10 over time at ef 400;
  3. defaults: the clustered set, --defaults-n x 128, with metadata shuffled ({"g": p(i) %
     10, "h": p(i) % 100} for a fixed permutation p): QPS (one query per call, by the calling
     thread's CPU time and by the wall clock) and recall@10 at default settings, unfiltered
     and with {"g": 3} (10 %) and {"h": 7} (1 %); new over old.
The modules take turns in each round, the order reversed from round to round.

Usage: filtered_roads.py [--module DIR]... [--out DIR] [--quick] [--rounds 3]
                         [--queries 300] [--rotation-n 60000] [--defaults-n 100000]
                         [--hit-seeds 20] [--cache DIR]
Writes DIR/filtered_roads.md and DIR/filtered_roads.json (bench/results by default) and
prints the report. --quick: 20,000 and 20,000 records, 100 queries, one round.
"""
import argparse
import json
import os
import random
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import data as bench_data  # noqa: E402
from child_runs import median_of, run_child  # noqa: E402
from results_file import write_results  # noqa: E402

K = 10
ROTATION_DIMS = 32
DEFAULTS_DIMS = 128
EF_SWEEP = [10, 40, 100, 400]
DEFAULT_FILTERS = {"none": None, "10%": {"g": 3}, "1%": {"h": 7}}


# ---- data (parent) ----

def prepare_set(n, d, queries, cache):
    folder = os.path.join(cache, f"synthetic-{n}x{d}-q{queries}")
    if not os.path.exists(os.path.join(folder, "queries.npy")):
        data, q, _ = bench_data.synthetic(n, d, queries)
        bench_data.save_arrays(folder, data=data, queries=q)
    return folder


def exact_top(data, queries, rows):
    """The exact L2 top-K row numbers among `rows` for every query (float64)."""
    x = data[rows].astype(np.float64)
    q = queries.astype(np.float64)
    dd = np.einsum("ij,ij->i", x, x)[None, :] - 2.0 * (q @ x.T)
    top = np.argsort(dd, axis=1, kind="stable")[:, :K]
    return [set(int(rows[j]) for j in line) for line in top]


# ---- children ----

def hits_child(job):
    import vorbix

    out = {}
    fewest_all, fewest_ne = 2400, 1920
    for seed in range(job["seeds"]):
        rnd = random.Random(seed)
        db = vorbix.open(":memory:", dimensions=3, metric="ip")
        db.set([{"id": f"r{i}", "vector": [rnd.gauss(0, 1) for _ in range(3)],
                 "metadata": {"m": i % 5}} for i in range(2400)])
        q = [rnd.gauss(0, 1) for _ in range(3)]
        fewest_all = min(fewest_all, len(db.search(q, k=2400, filter={"m": {"$gte": 0}})))
        fewest_ne = min(fewest_ne, len(db.search(q, k=2400, filter={"m": {"$ne": 4}})))
    out["ip3_all"], out["ip3_ne"] = fewest_all, fewest_ne

    db = vorbix.open(":memory:", dimensions=4)
    rnd = random.Random(1)
    for i in range(201):
        db.set(f"d{i}", [rnd.uniform(-1, 1) for _ in range(4)], {"g": 1 if i == 0 else 0})
    for i in range(4):
        db.set_sparse(f"s{i}", {i: 1.0}, metadata={"g": 1})
    q = [0.1, 0.0, 0.0, 0.0]
    out["sparse_ne"] = len(db.search(q, 10, filter={"g": {"$ne": 0}}))
    out["sparse_not"] = len(db.search(q, 10, filter={"$not": {"g": 0}}))

    db = vorbix.open(":memory:", dimensions=4)
    for i in range(20):
        db.set_hybrid_sparse(f"d{i}", [float(i), 0, 0, 0], {7: 1.0})
    out["hybrid_zero_nearest"] = db.search([-0.5, 0, 0, 0], 1)[0]["id"]
    return out


def timed(search, queries):
    """(thread-CPU seconds per query, wall seconds per query, answers), one query per call."""
    cpu, wall, answers = [], [], []
    for q in queries:
        c, t = time.thread_time(), time.perf_counter()
        answers.append(search(q))
        wall.append(time.perf_counter() - t)
        cpu.append(time.thread_time() - c)
    return cpu, wall, answers


def recall(answers, truth):
    return sum(len(set(a) & t) for a, t in zip(answers, truth)) / (K * len(truth))


def rotation_child(job):
    import vorbix

    data, queries = bench_data.load_arrays(job["folder"], "data", "queries")
    n = len(data)
    truth = exact_top(data, queries, np.arange(n)[np.arange(n) % 10 == 0])
    db = vorbix.open(":memory:", dimensions=ROTATION_DIMS)
    db.set(ids=[str(i) for i in range(n)], vectors=data,
           metadatas=[{"grp": i % 10} for i in range(n)])
    out = {}
    for ef in EF_SWEEP:
        def search(q, ef=ef):
            return [int(h["id"]) for h in db.search(q, k=K, filter={"grp": 0}, ef=ef)]
        search(queries[0])
        cpu, wall, answers = timed(search, queries)
        out[str(ef)] = {"us": 1e6 * statistics.median(cpu),
                        "wall_us": 1e6 * statistics.median(wall),
                        "recall": recall(answers, truth)}
    return out


def defaults_child(job):
    import vorbix

    data, queries = bench_data.load_arrays(job["folder"], "data", "queries")
    n = len(data)
    p = np.random.default_rng(17).permutation(n)  # the shuffled metadata's order
    rows = np.arange(n)
    truths = {"none": exact_top(data, queries, rows),
              "10%": exact_top(data, queries, rows[p % 10 == 3]),
              "1%": exact_top(data, queries, rows[p % 100 == 7])}
    db = vorbix.open(":memory:", dimensions=DEFAULTS_DIMS)
    db.set(ids=[str(i) for i in range(n)], vectors=data,
           metadatas=[{"g": int(p[i] % 10), "h": int(p[i] % 100)} for i in range(n)])
    out = {}
    for name, flt in DEFAULT_FILTERS.items():
        def search(q, flt=flt):
            return [int(h["id"]) for h in db.search(q, k=K, filter=flt)]
        search(queries[0])
        cpu, wall, answers = timed(search, queries)
        out[name] = {"qps": len(queries) / max(sum(cpu), 1e-9),
                     "wall_qps": len(queries) / sum(wall), "recall": recall(answers, truths[name])}
    return out


CHILDREN = {"hits": hits_child, "rotation": rotation_child, "defaults": defaults_child}


def child_main(job_path):
    with open(job_path) as f:
        job = json.load(f)
    result = CHILDREN[job["kind"]](job)
    with open(job["out"], "w") as f:
        json.dump(result, f)


# ---- reduction and report (parent) ----

def report(results, labels, modules, args):
    lines = ["# Filtered searches: hits, ef on a rotating filter, default-settings QPS", ""]
    lines.append("Modules: " + "; ".join(f"{l} = {m or 'the default import'}"
                                          for l, m in zip(labels, modules)))
    lines.append(f"{os.cpu_count()} CPUs; load at start {args.load_start:.2f}, at end "
                 f"{os.getloadavg()[0]:.2f}; medians of {args.rounds} rounds.")
    lines += ["", "## Hits", "", "| figure | " + " | ".join(labels) + " |",
              "|---|" + "---|" * len(labels)]
    names = {"ip3_all": f"ip 3-d, k = 2,400, all 2,400 match (fewest of {args.hit_seeds} seeds)",
             "ip3_ne": f"ip 3-d, k = 2,400, 1,920 match (fewest of {args.hit_seeds} seeds)",
             "sparse_ne": '`{"g": {"$ne": 0}}`, 5 match (4 made by set_sparse)',
             "sparse_not": '`{"$not": {"g": 0}}`, 5 match (4 made by set_sparse)',
             "hybrid_zero_nearest": "set_hybrid_sparse records, nearest to [-0.5, 0, 0, 0]"}
    for key, name in names.items():
        lines.append(f"| {name} | " + " | ".join(str(results["hits"][l][key]) for l in labels)
                     + " |")
    lines += ["", f"## Rotating 10 % filter, {args.rotation_n:,} x {ROTATION_DIMS} clustered, "
              '{"grp": i % 10}, filter {"grp": 0}', "",
              "| ef | " + " | ".join(f"{l} CPU µs/query (wall) | {l} recall@10" for l in labels)
              + " |",
              "|---|" + "---|---|" * len(labels)]
    for ef in EF_SWEEP:
        cells = []
        for l in labels:
            p = results["rotation"][l][str(ef)]
            cells += [f"{p['us']:.1f} ({p['wall_us']:.1f})", f"{p['recall']:.4f}"]
        lines.append(f"| {ef} | " + " | ".join(cells) + " |")
    lines.append("")
    for l in labels:
        r = results["rotation"][l]
        lines.append(f"- {l}: time at ef 10 / time at ef 400 = {r['10']['us'] / r['400']['us']:.2f}x")
    lines += ["", f"## Default settings, {args.defaults_n:,} x {DEFAULTS_DIMS} clustered, "
              "shuffled metadata", "",
              "| search | " + " | ".join(f"{l} CPU QPS (wall) | {l} recall@10" for l in labels)
              + (" | new / old QPS |" if len(labels) == 2 else " |"),
              "|---|" + "---|---|" * len(labels) + ("---|" if len(labels) == 2 else "")]
    for name in DEFAULT_FILTERS:
        cells = []
        for l in labels:
            p = results["defaults"][l][name]
            cells += [f"{p['qps']:.0f} ({p['wall_qps']:.0f})", f"{p['recall']:.4f}"]
        if len(labels) == 2:
            cells.append(f"{results['defaults']['new'][name]['qps'] / results['defaults']['old'][name]['qps']:.3f}x")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--rotation-n", type=int, default=60_000)
    ap.add_argument("--defaults-n", type=int, default=100_000)
    ap.add_argument("--hit-seeds", type=int, default=20)
    ap.add_argument("--cache")
    args = ap.parse_args()
    if args.child:
        return child_main(args.child)
    if args.quick:
        args.rotation_n, args.defaults_n, args.queries, args.rounds = 20_000, 20_000, 100, 1
    args.load_start = os.getloadavg()[0]
    cache = args.cache or os.path.join(HERE, "..", "build", "filtered-roads-cache")
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    modules = args.module or [""]
    labels = ["new", "old"][:len(modules)] if len(modules) <= 2 else [
        f"m{i}" for i in range(len(modules))]
    jobs = {"hits": {"kind": "hits", "seeds": args.hit_seeds},
            "rotation": {"kind": "rotation",
                         "folder": prepare_set(args.rotation_n, ROTATION_DIMS, args.queries,
                                               cache)},
            "defaults": {"kind": "defaults",
                         "folder": prepare_set(args.defaults_n, DEFAULTS_DIMS, args.queries,
                                               cache)}}
    runs = {}
    for round_ in range(args.rounds):
        for key, job in jobs.items():
            if key == "hits" and round_ > 0:
                continue  # counts, the same in every round
            turns = list(zip(labels, modules))
            for label, module in turns if round_ % 2 == 0 else reversed(turns):
                runs.setdefault(key, {}).setdefault(label, []).append(
                    run_child(__file__, job, module, scratch))
        print(f"round {round_ + 1} of {args.rounds} done", flush=True)
    results = {key: {label: median_of(v) for label, v in per.items()} for key, per in runs.items()}
    md = report(results, labels, modules, args)
    write_results(args.out, "filtered_roads", md,
                  {"modules": dict(zip(labels, modules)), "results": results})


if __name__ == "__main__":
    main()
