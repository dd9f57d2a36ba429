#!/usr/bin/env python3
"""Filtered search and filtered counts through the Python module, against
hnswlib's filtered search, and one build of the module against another.

Data: bench/data.py's clustered synthetic set and its WordNet LSA set, both in
64 dimensions, at each of --sizes records (searched under L2), with metadata
{"g": i % 1000, "h": i % 100, "f": i % 20, "c": i % 10}: the filters
{"g": 7}, {"h": 7}, {"f": 7}, {"c": 7} admit 0.1 %, 1 %, 5 % and 10 % of the
records, independently of the vectors. The exact filtered top 10 comes from
bench/data.py's float64 ground truth.

Figures, per module (--module, repeatable: the folders holding a vorbix
build; the first is "new", a second is "old"), each in a child process of
its own, the modules alternating round by round (--rounds) so that a change
of the machine's load falls on all of them; medians over the rounds:
  1. recall@10 and one-query-per-call QPS at default settings for each filter;
  2. recall@10 and QPS as ef goes 10 -> 400, for each filter;
  3. hnswlib's filtered search (M 16, ef_construction 100, a Python filter
     function, as bench/compare.py runs it) along the same ef sweep, and our
     default-settings QPS over hnswlib's at the lowest ef whose recall reaches
     ours (its best point when none does);
  4. on 160,000 records with six metadata fields: count(filter) and
     delete_by_filter with one match, against a search with that filter;
     a 50 % and a 10 % range over a field of distinct floats against an
     equality filter admitting as many.
QPS is also given per second of the calling thread's CPU time, which a loaded
machine moves less than the wall clock.

Usage: filter_compare.py [--module DIR]... [--out DIR] [--quick]
                         [--sizes 10000,100000] [--sets synthetic,wordnet]
                         [--queries 300] [--rounds 3] [--cache DIR] [--no-peer]
                         [--peer-from JSON] [--counts-n 160000]
Writes DIR/filter_compare.json and prints the tables. --quick: 10,000
records, 100 queries, one round, the 160,000-record figures on 40,000.
--peer-from takes hnswlib's figures from an earlier run's JSON (same sets
and queries) instead of measuring them again.
"""
import argparse
import json
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import child_runs  # noqa: E402
import data as bench_data  # noqa: E402
from child_runs import median_of  # noqa: E402

K = 10
DIMS = 64
FILTERS = {"0.1%": ("g", 1000), "1%": ("h", 100), "5%": ("f", 20), "10%": ("c", 10)}
EF_SWEEP = [10, 20, 40, 100, 200, 400]
PEER_EF_SWEEP = [10, 20, 40, 100, 200, 400, 800, 1600]


def metadata(i):
    return {name: i % every for name, every in FILTERS.values()}


def filter_of(share):
    field, every = FILTERS[share]
    return {field: 7}, (lambda i, every=every: i % every == 7)


# ---- data (parent) ----

def prepare_set(kind, n, queries, cache):
    """Caches data and queries of one set; returns its folder."""
    folder = os.path.join(cache, f"{kind}-{n}x{DIMS}-q{queries}")
    if os.path.exists(os.path.join(folder, "queries.npy")):
        return folder
    if kind == "synthetic":
        data, q, _ = bench_data.synthetic(n, DIMS, queries)
    else:
        data, q, _ = bench_data.wordnet(n, DIMS, queries, cache_dir=cache)
    bench_data.save_arrays(folder, data=data, queries=q)
    return folder


def truths(folder, data, queries):
    """{share: exact filtered distances (float64, nearest first)} for the
    recall scorer, cached beside the set."""
    path = os.path.join(folder, "filter_truth.npz")
    if os.path.exists(path):
        with np.load(path) as z:
            return {share: z[share] for share in FILTERS}
    x = data.astype(np.float64)
    q = queries.astype(np.float64)
    sq = np.einsum("ij,ij->i", x, x)
    every = np.arange(x.shape[0])
    out = {}
    for share, (_, step) in FILTERS.items():
        rows = every[every % step == 7]
        dd = sq[rows][None, :] - 2.0 * (q @ x[rows].T) + np.einsum("ij,ij->i", q, q)[:, None]
        out[share] = np.sort(dd, axis=1)[:, :K]
    np.savez(path, **out)
    return out


# ---- children ----

def timed(search, queries):
    """(wall QPS, thread-CPU QPS, answers) of one pass, one query per call."""
    answers, wall, cpu = [], 0.0, 0.0
    for q in queries:
        t, c = time.perf_counter(), time.thread_time()
        answers.append(search(q))
        wall += time.perf_counter() - t
        cpu += time.thread_time() - c
    return len(queries) / wall, len(queries) / max(cpu, 1e-9), answers


def search_child(job):
    data, queries = bench_data.load_arrays(job["folder"], "data", "queries")
    dist = truths(job["folder"], data, queries)
    out = {"default": {}, "sweep": {}}
    if job["system"] == "vorbix":
        import vorbix

        db = vorbix.open(":memory:", dimensions=DIMS)
        db.set(ids=[str(i) for i in range(len(data))], vectors=data,
               metadatas=[metadata(i) for i in range(len(data))])

        def runner(share, ef):
            flt = filter_of(share)[0]
            return lambda q: [int(h["id"]) for h in db.search(q, k=K, filter=flt, ef=ef)]
        points = [None] + EF_SWEEP
    else:
        import hnswlib

        index = hnswlib.Index(space="l2", dim=DIMS)
        index.init_index(max_elements=len(data), M=16, ef_construction=100)
        index.add_items(data, np.arange(len(data)), num_threads=job["threads"])

        def runner(share, ef):
            pick = filter_of(share)[1]

            def search(q):
                index.set_ef(ef)
                try:
                    return list(index.knn_query(q[None, :], k=K, num_threads=1, filter=pick)[0][0])
                except RuntimeError:  # fewer than k found: no answer at all
                    return []
            return search
        points = PEER_EF_SWEEP
    for share in FILTERS:
        score = bench_data.RecallScorer(data, queries, dist[share], K, "l2",
                                        pick=filter_of(share)[1])
        for ef in points:
            search = runner(share, ef)
            search(queries[0])
            qps, cpu_qps, answers = timed(search, queries)
            point = {"ef": ef, "recall": score.recall(answers), "qps": qps, "cpu_qps": cpu_qps}
            if ef is None:
                out["default"][share] = point
            else:
                out["sweep"].setdefault(share, []).append(point)
                # The peer's sweep ends where nothing is left to reach.
                if job["system"] != "vorbix" and point["recall"] >= 0.9995:
                    break
    return out


def median_micros(fn, args):
    times = []
    for a in args:
        t = time.perf_counter()
        fn(a)
        times.append(time.perf_counter() - t)
    return 1e6 * statistics.median(times)


def counts_child(job):
    import vorbix

    n = job["n"]
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((n, DIMS), dtype=np.float32)
    queries = rng.standard_normal((50, DIMS), dtype=np.float32)
    db = vorbix.open(":memory:", dimensions=DIMS)
    db.set(ids=[f"id{i}" for i in range(n)], vectors=vectors,
           metadatas=[{"u": i, "s": f"s{i % 50}", "b": i % 3 == 0, "ts": float(i),
                       "half": i % 2, "tenth": i % 10} for i in range(n)])
    out = {}
    one = [{"u": int(u)} for u in rng.integers(0, n, 20)]
    out["search_one_match_us"] = median_micros(
        lambda f: db.search(queries[0], k=K, filter=f), one)
    out["count_one_match_us"] = median_micros(db.count, one)
    doomed = [{"u": int(u)} for u in rng.choice(n, 20, replace=False)]
    out["delete_one_match_us"] = median_micros(db.delete_by_filter, doomed)
    out["delete_by_id_us"] = median_micros(db.delete, [f"id{int(u)}" for u in
                                                       rng.choice(n, 20, replace=False)])
    for share, rng_filter, eq_filter in (("50%", {"ts": {"$lt": n / 2}}, {"half": 0}),
                                         ("10%", {"ts": {"$lt": n / 10}}, {"tenth": 3})):
        out[f"range_{share}_us"] = median_micros(
            lambda q: db.search(q, k=K, filter=rng_filter), queries)
        out[f"equality_{share}_us"] = median_micros(
            lambda q: db.search(q, k=K, filter=eq_filter), queries)
        out[f"count_range_{share}_us"] = median_micros(lambda f: db.count(f), [rng_filter] * 5)
    return out


def child_main(job_path):
    with open(job_path) as f:
        job = json.load(f)
    result = search_child(job) if job["kind"] == "search" else counts_child(job)
    with open(job["out"], "w") as f:
        json.dump(result, f)


def run_child(job, module, scratch):
    return child_runs.run_child(__file__, job, module, scratch)


# ---- reduction and report (parent) ----

def peer_at(points, recall):
    """hnswlib's point at the lowest ef whose recall reaches `recall`, or
    its best recall."""
    for p in points:
        if p["recall"] >= recall:
            return p
    return max(points, key=lambda p: p["recall"])


def report(results, labels):
    lines = []
    for key, per in results.items():
        if key == "counts":
            continue
        lines.append(f"\n{key}: recall@10 / QPS (thread-CPU QPS) at default settings")
        peer = per.get("hnswlib")
        for label in labels:
            r = per[label]
            for share, p in r["default"].items():
                text = (f"  {label:4} {share:>5}: recall {p['recall']:.4f}  QPS {p['qps']:8.0f} "
                        f"({p['cpu_qps']:8.0f})")
                if peer:
                    q = peer_at(peer["sweep"][share], p["recall"])
                    text += (f"  | hnswlib ef {q['ef']}: recall {q['recall']:.4f} QPS "
                             f"{q['qps']:8.0f} ({q['cpu_qps']:8.0f})  ratio {p['qps'] / q['qps']:.2f}x "
                             f"(cpu {p['cpu_qps'] / q['cpu_qps']:.2f}x)")
                lines.append(text)
        lines.append(f"{key}: recall@10 along ef {EF_SWEEP}")
        for label in labels + (["hnswlib"] if peer else []):
            for share, points in per[label]["sweep"].items():
                lines.append(f"  {label:7} {share:>5}: " + " ".join(
                    f"{p['ef']}:{p['recall']:.3f}/{p['qps']:.0f}" for p in points))
    for label, c in results.get("counts", {}).items():
        lines.append(f"\ncounts and ranges ({label}), median microseconds")
        for name, value in c.items():
            lines.append(f"  {name:26} {value:12.1f}")
        lines.append(f"  count / search (one match)  {c['count_one_match_us'] / c['search_one_match_us']:.2f}x;"
                     f" delete / search {c['delete_one_match_us'] / c['search_one_match_us']:.2f}x;"
                     f" 50% range / equality {c['range_50%_us'] / c['equality_50%_us']:.2f}x;"
                     f" 10% range / equality {c['range_10%_us'] / c['equality_10%_us']:.2f}x")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--out", default=os.path.join(HERE, "..", "build", "filter-compare"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--sets", default="synthetic,wordnet")
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--cache")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--peer-from")
    ap.add_argument("--counts-n", type=int)
    args = ap.parse_args()
    if args.child:
        return child_main(args.child)
    if args.quick:
        args.sizes, args.queries, args.rounds = "10000", 100, 1
    counts_n = args.counts_n or (40_000 if args.quick else 160_000)
    earlier = {}
    if args.peer_from:
        with open(args.peer_from) as f:
            earlier = json.load(f)["results"]
    os.makedirs(args.out, exist_ok=True)
    cache = args.cache or os.path.join(args.out, "cache")
    modules = args.module or [""]
    labels = ["new", "old"][:len(modules)] if len(modules) <= 2 else [
        f"m{i}" for i in range(len(modules))]
    scratch = os.path.join(args.out, "scratch")
    os.makedirs(scratch, exist_ok=True)
    jobs = []
    for kind in args.sets.split(","):
        for n in (int(x) for x in args.sizes.split(",")):
            try:
                folder = prepare_set(kind, n, args.queries, cache)
            except (FileNotFoundError, ImportError, ValueError) as e:
                print(f"{kind} {n}: skipped: {type(e).__name__}: {e}")
                continue
            data, queries = bench_data.load_arrays(folder, "data", "queries")
            truths(folder, data, queries)
            jobs.append((f"{kind} {n}x{DIMS}", {"kind": "search", "folder": folder,
                                                 "threads": args.threads}))
    runs = {}
    for round_ in range(args.rounds):
        for key, job in jobs:
            for label, module in zip(labels, modules):
                runs.setdefault(key, {}).setdefault(label, []).append(
                    run_child(dict(job, system="vorbix"), module, scratch))
            if key in earlier and "hnswlib" in earlier[key]:
                runs[key]["hnswlib"] = [earlier[key]["hnswlib"]]
            elif not args.no_peer and round_ == 0:
                runs[key]["hnswlib"] = [run_child(dict(job, system="hnswlib"), "", scratch)]
        for label, module in zip(labels, modules):
            runs.setdefault("counts", {}).setdefault(label, []).append(
                run_child({"kind": "counts", "n": counts_n}, module, scratch))
        print(f"round {round_ + 1} of {args.rounds} done", flush=True)
    results = {key: {label: median_of(v) for label, v in per.items()} for key, per in runs.items()}
    with open(os.path.join(args.out, "filter_compare.json"), "w") as f:
        json.dump({"modules": dict(zip(labels, modules)), "load": os.getloadavg(),
                   "results": results}, f, indent=1)
    print(report(results, labels))


if __name__ == "__main__":
    main()
