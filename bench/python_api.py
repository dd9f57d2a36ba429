#!/usr/bin/env python3
# run_all: python
"""The Python interface against two peers on the same data: batch inserts
(with and without metadata, and a list of item dicts), single-query latency
and QPS, batch search throughput and recall@10 against a NumPy brute force,
single QPS and batch throughput again at ef = k;
then one table of ratios (vorbix divided by each peer) and the binding
overhead of one search call.

Peers: hnswlib and chromadb (embedded, in memory, telemetry off, no embedding
function). A peer that is not installed is reported and skipped
(`pip install -r bench/requirements.txt`).

Usage: python_api.py [--quick] [--n N] [--threads T] [--seed S]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

DIMS = 128
QUERIES = 1000
K = 10
M = 16
EF_CONSTRUCTION = 100
EF_SEARCH = 100


def data(n, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIMS), dtype=np.float32)
    queries = rng.standard_normal((QUERIES, DIMS), dtype=np.float32)
    ids = [f"id{i}" for i in range(n)]
    metadatas = [{"category": i % 10, "year": 2000 + i % 25} for i in range(n)]
    return vectors, queries, ids, metadatas


def brute_force(vectors, queries, k):
    norms = (vectors * vectors).sum(axis=1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100]
        d = norms[None, :] - 2.0 * (q @ vectors.T)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, axis=1).argsort(axis=1)
        out[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hits / (len(truth) * truth.shape[1])


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def latencies(search, queries):
    times = []
    for q in queries:
        start = time.perf_counter()
        search(q)
        times.append(time.perf_counter() - start)
    times.sort()
    return {
        "median_us": statistics.median(times) * 1e6,
        "p99_us": times[int(len(times) * 0.99) - 1] * 1e6,
        "qps": len(times) / sum(times),
    }


def narrow_beam(res, search, batch, queries):
    """Single QPS and batch time at ef = k, the narrowest beam, where the
    per-call cost weighs most."""
    res["ef_k_qps"] = latencies(search, queries)["qps"]
    res["ef_k_batch_s"], _ = timed(batch)


# ---- systems ------------------------------------------------------------------------


def run_vorbix(vectors, queries, ids, metadatas, truth):
    import vorbix

    n = len(ids)
    res = {}

    def fresh():
        return vorbix.open(":memory:", dimensions=DIMS, m=M, ef_construction=EF_CONSTRUCTION,
                           ef_search=EF_SEARCH)

    db = fresh()
    res["insert_s"], _ = timed(lambda: db.set(ids=ids, vectors=vectors))
    with_meta = fresh()
    res["insert_meta_s"], _ = timed(lambda: with_meta.set(ids=ids, vectors=vectors, metadatas=metadatas))
    items = [{"id": ids[i], "vector": vectors[i].tolist(), "metadata": metadatas[i]} for i in range(n)]
    as_items = fresh()
    res["insert_items_s"], _ = timed(lambda: as_items.set(items))
    del as_items, items

    res.update(latencies(lambda q: with_meta.search(q, K, ef=EF_SEARCH), queries))
    res["batch_s"], lists = timed(lambda: with_meta.search_batch(queries, K, ef=EF_SEARCH))
    index = {s: i for i, s in enumerate(ids)}
    res["recall"] = recall([[index[h["id"]] for h in hits] for hits in lists], truth)
    narrow_beam(res, lambda q: with_meta.search(q, K, ef=K),
                lambda: with_meta.search_batch(queries, K, ef=K), queries)

    # Binding overhead: the median time of one search call from Python minus
    # the store's own search path, on the same store in the same run; rounds
    # alternate the two so that both see the same machine load.
    q = queries[0]
    rounds = []
    for _ in range(7):
        calls = []
        for _ in range(300):
            start = time.perf_counter()
            with_meta.search(q, K)
            calls.append(time.perf_counter() - start)
        inner = with_meta._debug_search_timing(q, K, 300)["search_per_call_us"]
        rounds.append((statistics.median(calls) * 1e6, inner))
    res["search_call_us"] = statistics.median(r[0] for r in rounds)
    res["store_search_us"] = statistics.median(r[1] for r in rounds)
    res["binding_overhead_us"] = statistics.median(r[0] - r[1] for r in rounds)
    return res


def run_hnswlib(vectors, queries, ids, metadatas, truth, threads):
    import hnswlib

    res = {}
    index = hnswlib.Index(space="l2", dim=DIMS)
    index.init_index(max_elements=len(vectors), M=M, ef_construction=EF_CONSTRUCTION)
    index.set_num_threads(threads)
    labels = np.arange(len(vectors))
    res["insert_s"], _ = timed(lambda: index.add_items(vectors, labels, num_threads=threads))
    index.set_ef(EF_SEARCH)
    res.update(latencies(lambda q: index.knn_query(q, k=K, num_threads=1), queries))
    res["batch_s"], (found, _) = timed(lambda: index.knn_query(queries, k=K, num_threads=threads))
    res["recall"] = recall(found, truth)
    index.set_ef(K)
    narrow_beam(res, lambda q: index.knn_query(q, k=K, num_threads=1),
                lambda: index.knn_query(queries, k=K, num_threads=threads), queries)
    return res


def chroma_collection(client, threads):
    settings = {"space": "l2", "max_neighbors": M, "ef_construction": EF_CONSTRUCTION,
                "ef_search": EF_SEARCH, "num_threads": threads}
    try:
        return client.create_collection("bench", embedding_function=None,
                                        configuration={"hnsw": settings}), "configuration"
    except (TypeError, ValueError):
        metadata = {"hnsw:space": "l2", "hnsw:M": M, "hnsw:construction_ef": EF_CONSTRUCTION,
                    "hnsw:search_ef": EF_SEARCH, "hnsw:num_threads": threads}
        return client.create_collection("bench", embedding_function=None,
                                        metadata=metadata), "hnsw: metadata"


def run_chromadb(vectors, queries, ids, metadatas, truth, threads):
    import chromadb
    from chromadb.config import Settings

    res = {}
    client = chromadb.EphemeralClient(Settings(anonymized_telemetry=False))
    collection, res["settings_via"] = chroma_collection(client, threads)
    try:
        chunk = client.get_max_batch_size()
    except AttributeError:
        chunk = client.max_batch_size

    def insert():
        for start in range(0, len(ids), chunk):
            end = start + chunk
            collection.add(ids=ids[start:end], embeddings=vectors[start:end],
                           metadatas=metadatas[start:end])

    res["insert_meta_s"], _ = timed(insert)
    res.update(latencies(lambda q: collection.query(query_embeddings=[q], n_results=K), queries))
    res["batch_s"], out = timed(lambda: collection.query(query_embeddings=queries, n_results=K))
    index = {s: i for i, s in enumerate(ids)}
    res["recall"] = recall([[index[i] for i in row] for row in out["ids"]], truth)
    return res


# ---- report ---------------------------------------------------------------------------


def ratio_rows(mine, peer, n):
    rows = []

    def add(label, value):
        rows.append((label, value))

    if "insert_s" in peer:
        add("batch insert, no metadata (records/s)", peer["insert_s"] / mine["insert_s"])
    if "insert_meta_s" in peer:
        add("batch insert, metadata (records/s)", peer["insert_meta_s"] / mine["insert_meta_s"])
    add("single query QPS", mine["qps"] / peer["qps"])
    add("single query median latency", mine["median_us"] / peer["median_us"])
    add("single query p99 latency", mine["p99_us"] / peer["p99_us"])
    add("batch search throughput (queries/s)", peer["batch_s"] / mine["batch_s"])
    add("recall@10", mine["recall"] / peer["recall"])
    if "ef_k_qps" in peer:
        add(f"single query QPS, ef {K}", mine["ef_k_qps"] / peer["ef_k_qps"])
        add(f"batch search throughput, ef {K}", peer["ef_k_batch_s"] / mine["ef_k_batch_s"])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 records")
    parser.add_argument("--n", type=int, default=None)
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    n = args.n or (20_000 if args.quick else 100_000)
    # One thread count for every library: the worker pool of vorbix sizes
    # itself to the CPUs this process may use.
    cpus = sorted(os.sched_getaffinity(0))[: args.threads]
    os.sched_setaffinity(0, cpus)
    threads = len(cpus)

    print(f"python_api: {n} x {DIMS} float32, {QUERIES} queries, k={K}, M={M}, "
          f"ef_construction={EF_CONSTRUCTION}, ef={EF_SEARCH}, threads={threads}, seed={args.seed}")
    vectors, queries, ids, metadatas = data(n, args.seed)
    truth = brute_force(vectors, queries, K)

    results = {"vorbix": run_vorbix(vectors, queries, ids, metadatas, truth)}
    for name, runner in (("hnswlib", run_hnswlib), ("chromadb", run_chromadb)):
        try:
            results[name] = runner(vectors, queries, ids, metadatas, truth, threads)
        except ImportError as e:
            print(f"{name}: not installed ({e}); skipped")

    print()
    print(f"{'system':10} {'insert/s':>10} {'meta/s':>10} {'items/s':>10} {'med us':>8} "
          f"{'p99 us':>8} {'QPS':>8} {'batch q/s':>10} {'recall':>7}")
    for name, r in results.items():
        def rate(key):
            return f"{n / r[key]:10.0f}" if key in r else f"{'-':>10}"
        print(f"{name:10} {rate('insert_s')} {rate('insert_meta_s')} {rate('insert_items_s')} "
              f"{r['median_us']:8.1f} {r['p99_us']:8.1f} {r['qps']:8.0f} "
              f"{QUERIES / r['batch_s']:10.0f} {r['recall']:7.3f}")
    if "chromadb" in results:
        print(f"chromadb HNSW settings given through {results['chromadb']['settings_via']}")

    mine = results["vorbix"]
    peers = [p for p in ("hnswlib", "chromadb") if p in results]
    if peers:
        print()
        print("ratios, vorbix / peer (above 1: vorbix faster or better; latency: below 1 is faster)")
        table = {p: dict(ratio_rows(mine, results[p], n)) for p in peers}
        labels = list(dict.fromkeys(label for p in peers for label in table[p]))
        print(f"{'':42}" + "".join(f"{p:>10}" for p in peers))
        for label in labels:
            cells = "".join(f"{table[p][label]:10.2f}" if label in table[p] else f"{'-':>10}"
                            for p in peers)
            print(f"{label:42}{cells}")

    print()
    print(f"binding overhead per search call: {mine['binding_overhead_us']:.2f} us "
          f"(call {mine['search_call_us']:.2f} us, store search {mine['store_search_us']:.2f} us; "
          f"target <= 5 us)")
    if "hnswlib" in results:
        r = results["hnswlib"]["insert_s"] / mine["insert_s"]
        print(f"target: NumPy batch insert without metadata >= 0.8x hnswlib add_items: {r:.2f}x "
              f"{'met' if r >= 0.8 else 'NOT met'}")
    if "hnswlib" in results:
        peer = results["hnswlib"]
        r = mine["ef_k_qps"] / peer["ef_k_qps"]
        print(f"target: single query QPS at ef {K} >= 0.8x hnswlib: {r:.2f}x "
              f"{'met' if r >= 0.8 else 'NOT met'}")
        r = peer["ef_k_batch_s"] / mine["ef_k_batch_s"]
        print(f"target: batch search throughput at ef {K} >= 0.6x hnswlib: {r:.2f}x "
              f"{'met' if r >= 0.6 else 'NOT met'}")
    if "chromadb" in results:
        r = results["chromadb"]["insert_meta_s"] / mine["insert_meta_s"]
        print(f"target: NumPy batch insert with metadata >= 10x chromadb: {r:.2f}x "
              f"{'met' if r >= 10 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
