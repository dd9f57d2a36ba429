#!/usr/bin/env python3
"""Text indexing rate against in-memory BM25 peers, in one run on one corpus.

Runs bench/text_index_bench (--rate-only) on the first --docs documents of the
corpus of `make bench-corpus`, then, when pip-installed (`make bench-deps`),
bm25s (`BM25().index`) and rank-bm25 (`BM25Okapi` construction) on the same
documents split into lower-case words, and prints docs/s and the ratios.
Caveat: the peers build non-persistent in-memory indexes without positions or
stored fields, while the engine writes segments with positions and a document
store to a folder and commits them durably.

Usage: text_index_peers.py [--build build/bench] [--corpus PATH] [--docs N]
"""
# run_all: python
import argparse
import os
import subprocess
import sys
import time


def load_tokens(path, limit):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if len(docs) >= limit:
                break
            _, _, text = line.rstrip("\n").partition("\t")
            docs.append(text.lower().split())
    return docs


def engine_rates(binary, corpus, docs):
    out = subprocess.run([binary, "--rate-only", "--reps", "3", "--corpus", corpus,
                          "--docs", str(docs)], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        if line.startswith("rate_docs_per_s"):
            parts = line.split()
            return float(parts[2]), float(parts[4])
    raise RuntimeError(f"no rate line in the engine's output:\n{out.stdout}")


def median_rate(build, n, reps=3):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        build()
        times.append(time.perf_counter() - start)
    times.sort()
    return n / times[len(times) // 2]


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser.add_argument("--build", default=os.path.join(root, "build", "bench"))
    parser.add_argument("--corpus", default=os.path.join(root, "build", "bench-data",
                                                         "text_corpus.tsv"))
    parser.add_argument("--docs", type=int, default=100_000)
    args = parser.parse_args()
    binary = os.path.join(args.build, "bench", "text_index_bench")
    if not os.path.exists(args.corpus):
        print(f"text_index_peers: skipped: no corpus at {args.corpus} (run `make bench-corpus`)")
        return 0
    if not os.access(binary, os.X_OK):
        print(f"text_index_peers: skipped: no {binary} (run `make bench`)")
        return 0
    machine, one = engine_rates(binary, args.corpus, args.docs)
    tokens = load_tokens(args.corpus, args.docs)
    print(f"text indexing on {len(tokens)} documents (docs/s, medians of 3)")
    print(f"  engine, machine's workers     {machine:12.0f}")
    print(f"  engine, one worker            {one:12.0f}   {one / 20000:.2f}x the owner's 20,000 docs/s")
    peers = []
    try:
        import bm25s

        def build_bm25s():
            bm25s.BM25().index(tokens, show_progress=False)

        peers.append(("bm25s BM25().index", build_bm25s))
    except ImportError:
        print("  bm25s: not installed (make bench-deps)")
    try:
        from rank_bm25 import BM25Okapi

        peers.append(("rank-bm25 BM25Okapi", lambda: BM25Okapi(tokens)))
    except ImportError:
        print("  rank-bm25: not installed (make bench-deps)")
    for name, build in peers:
        try:
            rate = median_rate(build, len(tokens))
        except Exception as error:  # a peer's failure is reported, never fatal
            print(f"  {name}: failed: {error}")
            continue
        print(f"  {name:<29} {rate:12.0f}   engine/peer: machine {machine / rate:.2f}x, "
              f"one worker {one / rate:.2f}x")
    print("  (the peers build in-memory indexes without positions, stored fields or durability)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
