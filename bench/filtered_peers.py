#!/usr/bin/env python3
"""Data files and the peer side of the filtered-search sweep of
bench/store_search.cc (`store_search --sweep DIR`).

Writes into DIR, once per dimension, bench/data.py's clustered synthetic set
(data_<d>.f32, queries_<d>.f32: raw little-endian float32 rows) and its exact
filtered ground truth (truth_<d>_<filter>.i32: k int32 ids per query, for the
10 % filter "cat" and the 1 % filter "rare" of bench/data.py). Then, unless
--no-peer, it builds each of --systems on the same data (hnswlib: M 16,
ef_construction 100, a Python filter function; vorbix: an in-memory store
with bench/data.py's metadata and the filter dict) and prints recall@k and
one-query-per-call QPS through Python for every ef of the sweep, the median
of --runs passes, the systems alternating at every point.

Usage: filtered_peers.py --dir DIR [--dims 128,384] [--n 100000]
                         [--queries 1000] [--k 10] [--ef 10,20,...] [--runs 3]
                         [--threads 8] [--systems hnswlib,vorbix] [--no-peer]
"""
import argparse
import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data as bench_data  # noqa: E402


def write_files(directory, n, d, nq, k):
    data_path = os.path.join(directory, f"data_{d}.f32")
    if os.path.exists(data_path):
        return
    data, queries, _ = bench_data.synthetic(n, d, nq)
    truth = bench_data.ground_truth(data, queries, k, "l2", os.path.join(directory, "gt"))
    for name in bench_data.FILTERS:
        truth[name][0].astype(np.int32).tofile(os.path.join(directory, f"truth_{d}_{name}.i32"))
    queries.astype(np.float32).tofile(os.path.join(directory, f"queries_{d}.f32"))
    tmp = data_path + ".tmp"
    data.astype(np.float32).tofile(tmp)
    os.replace(tmp, data_path)


def recall(labels, truth):
    hits = sum(len(set(row) & set(want)) for row, want in zip(labels, truth))
    return hits / truth.size


def load(directory, n, d, nq):
    data = np.fromfile(os.path.join(directory, f"data_{d}.f32"), dtype=np.float32).reshape(n, d)
    queries = np.fromfile(os.path.join(directory, f"queries_{d}.f32"),
                          dtype=np.float32).reshape(nq, d)
    return data, queries


def build_hnswlib(data, threads):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=16, ef_construction=100)
    index.add_items(data, np.arange(len(data)), num_threads=threads)

    def search(q, k, ef, name, spec):
        index.set_ef(ef)
        try:
            row, _ = index.knn_query(q[None, :], k=k, num_threads=1, filter=spec[2])
            return list(row[0])
        except RuntimeError:  # fewer than k found
            return []
    return search


def build_vorbix(data):
    import vorbix

    db = vorbix.open(":memory:", dimensions=data.shape[1])
    db.set(ids=[str(i) for i in range(len(data))], vectors=data,
           metadatas=[bench_data.metadata(i) for i in range(len(data))])

    def search(q, k, ef, name, spec):
        return [int(h["id"]) for h in db.search(q, k=k, ef=ef, filter=spec[0])]
    return search


def timed(search, queries, k, ef, name, spec, runs):
    """Median QPS of one query per call (summed call times, as compare.py
    times them) over `runs` passes, and the answers of the last pass."""
    clock = time.perf_counter
    qps, got = [], None
    for _ in range(runs):
        spent, got = 0.0, []
        for q in queries:
            t = clock()
            got.append(search(q, k, ef, name, spec))
            spent += clock() - t
        qps.append(len(queries) / spent)
    return statistics.median(qps), got


def run_peers(directory, n, d, nq, k, efs, runs, threads, systems):
    data, queries = load(directory, n, d, nq)
    searches = {}
    if "hnswlib" in systems:
        searches["hnswlib"] = build_hnswlib(data, threads)
    if "vorbix" in systems:
        searches["vorbix"] = build_vorbix(data)
    for name, spec in bench_data.FILTERS.items():
        truth = np.fromfile(os.path.join(directory, f"truth_{d}_{name}.i32"),
                            dtype=np.int32).reshape(nq, k)
        for ef in efs:
            # The systems alternate at every point, so that a change of the
            # machine's load falls on both.
            for system, search in searches.items():
                qps, labels = timed(search, queries, k, ef, name, spec, runs)
                print(f"{system} d {d} {spec[3]} ({spec[1]}) ef {ef}: recall@{k} "
                      f"{recall(labels, truth):.4f} QPS {qps:.0f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--dims", default="128,384")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--ef", default="10,20,40,100")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--systems", default="hnswlib",
                    help="comma-separated: hnswlib, vorbix (the vorbix on PYTHONPATH)")
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    efs = [int(x) for x in args.ef.split(",")]
    for d in (int(x) for x in args.dims.split(",")):
        write_files(args.dir, args.n, d, args.queries, args.k)
        if not args.no_peer:
            run_peers(args.dir, args.n, d, args.queries, args.k, efs, args.runs, args.threads,
                      args.systems.split(","))


if __name__ == "__main__":
    main()
