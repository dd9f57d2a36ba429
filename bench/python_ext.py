#!/usr/bin/env python3
# run_all: python
"""The sparse, hybrid sparse, graph edge and text search methods from Python:
the binding overhead of one call, sparse_search QPS from one and from several
threads, hybrid_sparse_search latency against its two searches run
separately, edge writes with one log sync per call and per batch, and walk
QPS, side by side with networkx on the same edges and with the C++ figures of
the store's own benchmarks (bench/sparse_bench and bench/edge_bench of the
same build) when those programs are there; then the text figures: the binding
overhead of has_text_search against has_sparse, search_text latency on a
clean store, and the blank search_text("", 10) against an explicit flush()
plus has_text_search() (the clean-store flush, which writes nothing).

Data (one seeded run): 100,000 records of 128 dimensions with sparse vectors
of about 100 non-zeros (Zipf s=1 over 30,000 dimensions) in an in-memory
database; 300,000 edges over 50,000 ids (power-law out-degree, three types)
in a database on a temporary path; 100,000 records of 128 dimensions with the
texts of the generated corpus's 100,000-document cut (`make bench-corpus`;
without it the text figures print a skip line) in a database on a temporary
path, queried with the corpus's single-term query files.

Prints one table and then one JSON line per figure.
Usage: python_ext.py [--quick] [--seed S] [--no-cpp] [--corpus PATH] [--text-only]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import vorbix

SPARSE_DIMS = 30_000
DENSE_DIMS = 128
K = 10
TYPES = ("cites", "links", "owns")

FIGURES = []


def figure(name, value, unit, peer="-", peer_value=None, target=None, ok=None):
    FIGURES.append(dict(name=name, value=value, unit=unit, peer=peer, peer_value=peer_value,
                        target=target, ok=ok))


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# ---- data ---------------------------------------------------------------------------


def zipf_sparse(rng, n, draws):
    """n sparse vectors as dicts, `draws` Zipf-distributed dimensions each
    (repeats collapse) with weights in (0, 1]."""
    ranks = np.arange(1, SPARSE_DIMS + 1, dtype=np.float64)
    p = 1.0 / ranks
    p /= p.sum()
    dims = rng.choice(SPARSE_DIMS, size=(n, draws), p=p)
    weights = 1.0 - rng.random((n, draws), dtype=np.float32)
    return [dict(zip(d.tolist(), w.tolist())) for d, w in zip(dims, weights)]


def power_law_edges(rng, n_ids, n_edges):
    """(from, to, type) triples: out-degrees from a Pareto law (alpha 2)
    scaled to n_edges, targets uniform, types in turn."""
    weight = 1.0 / np.power(1.0 - rng.random(n_ids), 0.5)
    degrees = np.rint(weight / weight.sum() * n_edges).astype(np.int64)
    sources = np.repeat(np.arange(n_ids), degrees)[:n_edges]
    if len(sources) < n_edges:
        sources = np.concatenate([sources, rng.integers(0, n_ids, n_edges - len(sources))])
    targets = rng.integers(0, n_ids, n_edges)
    return [(f"node_{f}", f"node_{t}", TYPES[i % 3])
            for i, (f, t) in enumerate(zip(sources.tolist(), targets.tolist()))]


# ---- sparse and hybrid ----------------------------------------------------------------


def bench_sparse(args, rng):
    n = 20_000 if args.quick else 100_000
    n_queries = 200 if args.quick else 1_000
    print(f"building {n} records ({DENSE_DIMS} dimensions, ~100 sparse non-zeros) ...", flush=True)
    db = vorbix.open(":memory:", dimensions=DENSE_DIMS)
    ids = [f"r{i}" for i in range(n)]
    start = time.perf_counter()
    db.set(ids=ids, vectors=rng.standard_normal((n, DENSE_DIMS), dtype=np.float32))
    vectors = zipf_sparse(rng, n, 100)
    for rid, v in zip(ids, vectors):
        db.set_sparse(rid, v, metadata={"bucket": int(rid[1:]) % 10})
    print(f"  built in {time.perf_counter() - start:.1f} s; mean non-zeros "
          f"{statistics.mean(len(v) for v in vectors):.1f}", flush=True)
    queries = zipf_sparse(rng, n_queries, 50)
    dense_queries = rng.standard_normal((n_queries, DENSE_DIMS), dtype=np.float32)
    dense_lists = [q for q in dense_queries]

    def run(qs):
        for q in qs:
            db.sparse_search(q, k=K)

    one = median_time(lambda: run(queries), 3)
    one_qps = n_queries / one
    threads = min(4, os.cpu_count() or 1)

    def run_threads():
        parts = [queries[i::threads] for i in range(threads)]
        workers = [threading.Thread(target=run, args=(p,)) for p in parts]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    many_qps = n_queries / median_time(run_threads, 3)
    figure("sparse_search QPS, 1 thread", one_qps, "QPS")
    figure(f"sparse_search QPS, {threads} threads", many_qps, "QPS",
           f"0.7 x {threads} x 1 thread", 0.7 * threads * one_qps,
           target=f">= 0.7 x {threads} x 1 thread", ok=many_qps >= 0.7 * threads * one_qps)

    # hybrid_sparse_search asks each list for 4 x k; the peer runs the two
    # searches with that count as two calls.
    db.hybrid_sparse_search(dense_lists[0], queries[0], k=K)  # a due graph build

    def hybrid():
        for d, s in zip(dense_lists, queries):
            db.hybrid_sparse_search(d, s, k=K)

    def separate():
        for d, s in zip(dense_lists, queries):
            db.search(d, 4 * K)
            db.sparse_search(s, k=4 * K)

    hybrid_us = median_time(hybrid, 3) / n_queries * 1e6
    separate_us = median_time(separate, 3) / n_queries * 1e6
    figure("hybrid_sparse_search latency", hybrid_us, "us", "search + sparse_search (n = 4k)",
           separate_us, target="<= 1.2 x", ok=hybrid_us <= 1.2 * separate_us)
    hybrid_qps = 1e6 / hybrid_us
    return one_qps, hybrid_qps


# ---- edges ------------------------------------------------------------------------------


def bench_edges(args, rng, workdir):
    n_ids = 5_000 if args.quick else 50_000
    n_edges = 30_000 if args.quick else 300_000
    n_queries = 2_000
    edges = power_law_edges(rng, n_ids, n_edges)
    db = vorbix.open(os.path.join(workdir, "graph"), dimensions=4)

    start = time.perf_counter()
    for at in range(0, len(edges), 1000):
        db.add_edges([{"from_id": f, "to_id": t, "edge_type": ty} for f, t, ty in edges[at:at + 1000]])
    print(f"{db.edge_count()} distinct edges over {n_ids} ids loaded in "
          f"{time.perf_counter() - start:.1f} s (add_edges of 1,000, one sync each)", flush=True)

    # Writes: one synced log entry per add_edge against 1,000 per add_edges.
    singles = 200
    single_s = median_time(
        lambda: [db.add_edge(f"w{i}", f"node_{i}", "links", 2.0) for i in range(singles)], 3)
    batch = [{"from_id": f"b{i}", "to_id": f"node_{i}", "edge_type": "links", "weight": 2.0}
             for i in range(1000)]
    batch_s = median_time(lambda: db.add_edges(batch), 3)
    add_edge_us = single_s / singles * 1e6
    add_edges_us = batch_s / len(batch) * 1e6
    figure("add_edge per call (one sync)", add_edge_us, "us/edge")
    figure("add_edges of 1,000 (one sync)", add_edges_us, "us/edge", "add_edge per call",
           add_edge_us)

    # Binding overhead of the cheapest method.
    calls = 20_000
    samples = []
    for _ in range(15):
        start = time.perf_counter()
        for _ in range(calls):
            db.edge_count()
        samples.append((time.perf_counter() - start) / calls * 1e6)
    overhead = statistics.median(samples)
    figure("edge_count() per call", overhead, "us", target="<= 5 us", ok=overhead <= 5.0)

    starts = [f"node_{i}" for i in rng.integers(0, n_ids, n_queries).tolist()]
    targets = [f"node_{i}" for i in rng.integers(0, n_ids, n_queries).tolist()]

    def qps(one):
        return n_queries / median_time(lambda: [one(i) for i in range(n_queries)], 3)

    walks = {
        "traverse depth 2": qps(lambda i: db.traverse(starts[i], "outgoing", 2)),
        "has_path depth 4": qps(lambda i: db.has_path(starts[i], targets[i], "outgoing", 4)),
        "shortest_path depth 6": qps(lambda i: db.shortest_path(starts[i], targets[i], "outgoing", 6)),
        "subgraph depth 1": qps(lambda i: db.subgraph(starts[i], 1, "both")),
    }

    try:
        import networkx as nx
    except ImportError:
        nx = None
        print("networkx is not installed: the graph peer is skipped", flush=True)
    if nx is None:
        for name, value in walks.items():
            figure(f"{name} QPS", value, "QPS")
        return walks

    graph = nx.DiGraph()
    graph.add_edges_from((f, t) for f, t, _ in edges)
    graph.add_edges_from((f"w{i}", f"node_{i}") for i in range(singles))
    graph.add_edges_from((f"b{i}", f"node_{i}") for i in range(1000))
    # The same answers first: reachable sets and path lengths.
    for i in range(200):
        reach = nx.single_source_shortest_path_length(graph, starts[i], cutoff=2)
        assert set(db.traverse(starts[i], "outgoing", 2)) == set(reach) - {starts[i]}, starts[i]
        ours = db.shortest_path(starts[i], targets[i], "outgoing", 6)
        try:
            theirs = len(nx.shortest_path(graph, starts[i], targets[i])) - 1
        except nx.NetworkXNoPath:
            theirs = None
        if theirs is None or theirs > 6:
            assert ours is None, (starts[i], targets[i])
        else:
            assert ours is not None and len(ours) - 1 == theirs, (starts[i], targets[i])
    print("networkx agrees on 200 reachable sets and path lengths", flush=True)

    def nx_shortest(i):
        try:
            return nx.shortest_path(graph, starts[i], targets[i])
        except nx.NetworkXNoPath:
            return None

    peers = {
        "traverse depth 2": ("single_source_shortest_path_length, cutoff 2",
                             qps(lambda i: nx.single_source_shortest_path_length(graph, starts[i], cutoff=2))),
        "shortest_path depth 6": ("nx.shortest_path (no cutoff)", qps(nx_shortest)),
    }
    for name, value in walks.items():
        if name in peers:
            peer, peer_value = peers[name]
            target = ok = None
            if name == "traverse depth 2":
                target, ok = ">= 2 x networkx", value >= 2 * peer_value
            figure(f"{name} QPS", value, "QPS", f"networkx {peer}", peer_value, target, ok)
        else:
            figure(f"{name} QPS", value, "QPS")
    return walks


# ---- text search ------------------------------------------------------------------------

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CORPUS = os.path.join(REPO, "build", "bench-data", "text_corpus_100k.tsv")


def load_corpus(path, limit):
    """(id, text) of the first `limit` lines of a corpus file."""
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if len(docs) >= limit:
                break
            doc_id, _, text = line.rstrip("\n").partition("\t")
            docs.append((doc_id, text))
    return docs


def load_queries(corpus):
    """The single-term queries of every document-frequency band beside the corpus."""
    folder = os.path.dirname(corpus)
    queries = []
    for name in sorted(os.listdir(folder)):
        if name.startswith("text_corpus_queries_") and name.endswith(".txt"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                queries += [line.strip() for line in f if line.strip()]
    return queries


def bytes_written():
    """Bytes this process has handed to write calls so far."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def per_call_us(fn, calls, rounds):
    """Median over rounds of the mean time of one call, in microseconds."""
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(samples)


def interleaved_us(fns, calls, rounds):
    """per_call_us of each function, their rounds interleaved so that a slow
    phase of the machine weighs on all of them alike."""
    samples = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            samples[i].append(per_call_us(fn, calls, 1))
    return [statistics.median(s) for s in samples]


def bench_text(args, rng, workdir):
    if not os.path.exists(args.corpus):
        print(f"text figures skipped: no corpus at {args.corpus} (run `make bench-corpus`)",
              flush=True)
        return
    n = 20_000 if args.quick else 100_000
    docs = load_corpus(args.corpus, n)
    queries = load_queries(args.corpus)
    if not queries:
        print(f"text figures skipped: no query files beside {args.corpus}", flush=True)
        return
    print(f"building {len(docs)} records ({DENSE_DIMS} dimensions) with corpus texts on a path ...",
          flush=True)
    db = vorbix.open(os.path.join(workdir, "text"), dimensions=DENSE_DIMS)
    vectors = rng.standard_normal((len(docs), DENSE_DIMS), dtype=np.float32)
    start = time.perf_counter()
    for at in range(0, len(docs), 10_000):
        db.set([{"id": doc_id, "vector": vectors[at + j], "text": text}
                for j, (doc_id, text) in enumerate(docs[at:at + 10_000])])
    db.flush()
    print(f"  built and flushed in {time.perf_counter() - start:.1f} s; "
          f"{len(queries)} single-term queries", flush=True)
    assert db.search_text(queries[0], K), "a corpus query found nothing"

    # Both take the shared lock and return a bool.
    calls, rounds = 20_000, 15
    has_text_us, has_sparse_us = interleaved_us([db.has_text_search, db.has_sparse], calls, rounds)
    figure("has_text_search() per call", has_text_us, "us", "has_sparse() per call",
           has_sparse_us, target="<= 1.2 x", ok=has_text_us <= 1.2 * has_sparse_us)

    # search_text on a clean store: its flush finds nothing to write.
    for q in queries[:50]:
        db.search_text(q, K)
    latencies = []
    for _ in range(3):
        for q in queries:
            start = time.perf_counter()
            db.search_text(q, K)
            latencies.append((time.perf_counter() - start) * 1e6)
    latencies.sort()
    p50 = latencies[len(latencies) // 2]
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    figure("search_text(q, 10) p50, clean store", p50, "us")
    figure("search_text(q, 10) p99, clean store", p99, "us")
    hybrid = []
    for i, q in enumerate(queries):
        start = time.perf_counter()
        db.search_hybrid(vectors[i % len(vectors)], q, k=K)
        hybrid.append((time.perf_counter() - start) * 1e6)
    figure("search_hybrid(v, q, 10) p50, clean store", statistics.median(hybrid), "us")

    # The blank query: lock, clean flush and binding alone.
    def flush_and_ask():
        db.flush()
        db.has_text_search()

    before = bytes_written()
    blank_us, floor_us = interleaved_us([lambda: db.search_text("", K), flush_and_ask],
                                        2_000, rounds)
    written = bytes_written() - before
    figure('search_text("", 10) per call, clean store', blank_us, "us",
           "flush() + has_text_search()", floor_us, target="<= 1.2 x",
           ok=blank_us <= 1.2 * floor_us)
    figure("bytes written by those calls", written, "B", target="0", ok=written == 0)
    db.close()


# ---- the C++ figures --------------------------------------------------------------------


def cpp_figures(args):
    """Measure name to value, from the store benchmarks of this build."""
    bench_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(vorbix.__file__))),
                             "bench")
    found = {}
    for program in ("sparse_bench", "edge_bench"):
        path = os.path.join(bench_dir, program)
        if not os.access(path, os.X_OK):
            print(f"{program} is not built here: no C++ figures from it", flush=True)
            continue
        run = subprocess.run([path] + (["--quick"] if args.quick else []), capture_output=True,
                             text=True, timeout=3600)
        for line in run.stdout.splitlines():
            m = re.match(r"^(.{40}) +(-?[0-9.]+) ", line)
            if m:
                found[m.group(1).strip()] = float(m.group(2))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a fifth of the data")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--no-cpp", action="store_true", help="skip the C++ store benchmarks")
    parser.add_argument("--corpus", default=DEFAULT_CORPUS,
                        help="the corpus file of the text figures")
    parser.add_argument("--text-only", action="store_true", help="the text figures alone")
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    print(f"python_ext: seed {args.seed}, {os.cpu_count()} hardware threads, "
          f"Python {sys.version.split()[0]}, module {vorbix.__file__}", flush=True)

    if args.text_only:
        with tempfile.TemporaryDirectory() as workdir:
            bench_text(args, rng, workdir)
        print_figures()
        return
    sparse_qps, hybrid_qps = bench_sparse(args, rng)
    with tempfile.TemporaryDirectory() as workdir:
        walks = bench_edges(args, rng, workdir)
        bench_text(args, rng, workdir)

    cpp = {} if args.no_cpp else cpp_figures(args)
    pairs = [
        ("sparse_search QPS, 1 thread (Python)", sparse_qps, "SparseIndex::search QPS, 1 thread"),
        ("hybrid_sparse_search QPS, 1 thread (Python)", hybrid_qps,
         "hybrid_sparse_search QPS, 1 thread"),
        ("traverse depth 2 QPS (Python)", walks["traverse depth 2"], "traverse depth 2 QPS, 1 thread"),
        ("has_path depth 4 QPS (Python)", walks["has_path depth 4"], "has_path depth 4 QPS, 1 thread"),
        ("shortest_path depth 6 QPS (Python)", walks["shortest_path depth 6"],
         "shortest_path depth 6 QPS, 1 thread"),
        ("subgraph depth 1 QPS (Python)", walks["subgraph depth 1"], "subgraph depth 1 QPS, 1 thread"),
    ]
    for name, value, cpp_name in pairs:
        if cpp_name in cpp:
            figure(name, value, "QPS", f"C++ {cpp_name}", cpp[cpp_name])
    if cpp:
        print("C++ figures: the sparse data match in size and law; edge_bench walks 1,000,000 "
              "edges over 100,000 ids, so its walks reach more ids per query", flush=True)
    print_figures()


def print_figures():
    print()
    print(f"{'measure':46} {'value':>12} {'unit':8} | {'peer':48} {'peer value':>12} | "
          f"{'ratio':>7} | target")
    for f in FIGURES:
        peer_value = "-" if f["peer_value"] is None else f"{f['peer_value']:12.3f}"
        ratio = "-" if f["peer_value"] in (None, 0) else f"{f['value'] / f['peer_value']:7.3f}"
        target = "-" if f["target"] is None else f"{f['target']} {'met' if f['ok'] else 'MISSED'}"
        print(f"{f['name']:46} {f['value']:12.3f} {f['unit']:8} | {f['peer']:48} {peer_value:>12} | "
              f"{ratio:>7} | {target}")
    print()
    for f in FIGURES:
        print(json.dumps(f))


if __name__ == "__main__":
    main()
