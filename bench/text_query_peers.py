#!/usr/bin/env python3
"""Top-10 text query latency and result lists of the engine against in-memory
BM25 peers, on the same queries and the engine's own tokens, in one run.

The engine side is bench/text_query_bench --query-file (the store's parser, the
index as the default writer writes it, top 10 with stored ids). The peers, when
pip-installed (`make bench-deps`; a missing one is reported, never fatal):
- bm25s, default method, k1 1.2, b 0.75, one thread, `retrieve` with k = 10; its
  scores are multiplied by the constant factor bench/bm25_oracle.py measures
  (bm25s leaves out k1 + 1);
- rank-bm25 `BM25Okapi(k1=1.2, b=0.75)` with the engine's idf and quantised
  lengths (bench/bm25_oracle.py's configuration), on a 20-query sample since it
  scores every document.
Prints per system p50/p99 latency, the ratio engine/peer of the medians, the
top-10 overlap with the engine, and the largest relative score difference on
the documents both return (bm25s only where lengths are under 40 tokens, whose
quantised norm is exact).

Corpora: each bench/bm25_oracle token file in the data folder (its corpus must
be readable by text_query_bench: the generated one or WordNet); the queries are
bench/text_queries.py's known-item queries.
Usage: text_query_peers.py [--build build/bench] [--data build/bench-data]
                           [--corpus build/bench-data/text_corpus.tsv]
                           [--queries 1000] [--docs N] [--reps 5] [--seed 30]
"""
# run_all: python
import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bm25_oracle  # noqa: E402
import text_queries  # noqa: E402

RANK_BM25_SAMPLE = 20


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))] if v else float("nan")


def doc_index(record_id):
    """The corpus line of a record id ("doc-17", "wn-17")."""
    return int(record_id.rsplit("-", 1)[1])


def engine_run(binary, corpus, query_file, docs, reps, corpus_path=None, wordnet=None):
    """[(median us, [(doc, score)])] per query line, from text_query_bench."""
    command = [binary, "--query-file", query_file, "--query-corpus", corpus, "--docs", str(docs),
               "--reps", str(reps)]
    if corpus_path:
        command += ["--corpus", corpus_path]
    if wordnet:
        command += ["--wordnet", wordnet]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"text_query_bench exit {run.returncode}: {run.stderr.strip()[-500:]}")
    out = []
    for line in run.stdout.splitlines():
        if line.startswith("query "):
            parts = line.split()
            hits = [(doc_index(h.rsplit(":", 1)[0]), float(h.rsplit(":", 1)[1])) for h in parts[3:]]
            out.append((float(parts[2]), hits))
        elif "skipped" in line:
            raise RuntimeError(line.strip())
    return out


def timed(fn, reps):
    times = []
    result = None
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times), result


class Bm25s:
    name = "bm25s"

    def __init__(self, corpus):
        import bm25s
        self.version = getattr(bm25s, "__version__", "?")
        self.ratio = bm25_oracle.bm25s_ratio()
        self.retriever = bm25s.BM25(k1=1.2, b=0.75)
        self.retriever.index(corpus, show_progress=False)
        self.k = min(10, len(corpus))
        self.settings = (f"default method (lucene), k1 1.2, b 0.75, one thread, retrieve k 10; "
                         f"scores x {self.ratio:.6g}")

    def top10(self, words):
        docs, scores = self.retriever.retrieve([words], k=self.k, show_progress=False,
                                               n_threads=1)
        return [(int(d), float(s) * self.ratio) for d, s in zip(docs[0], scores[0]) if s > 0]

    def scores(self, words):
        return self.retriever.get_scores(words) * self.ratio


class RankBm25:
    name = "rank-bm25"

    def __init__(self, corpus):
        import rank_bm25
        import importlib.metadata
        self.version = importlib.metadata.version("rank-bm25")
        self.bm = bm25_oracle.rank_bm25_configured(corpus)
        self.df = {}
        for doc in corpus:
            for t in set(doc):
                self.df[t] = self.df.get(t, 0) + 1
        self.settings = ("BM25Okapi(k1=1.2, b=0.75), idf ln(1 + (N - n + 0.5)/(n + 0.5)), "
                         f"quantised lengths, {RANK_BM25_SAMPLE}-query sample")
        del rank_bm25

    def scores(self, words):
        for w in words:
            bm25_oracle.rank_bm25_set_idf(self.bm, w, self.df.get(w, 0))
        return self.bm.get_scores(words)

    def top10(self, words):
        import numpy as np
        s = self.scores(words)
        order = np.lexsort((np.arange(len(s)), -s))[:10]
        return [(int(d), float(s[d])) for d in order if s[d] > 0]


PEERS = (Bm25s, RankBm25)


def overlap(a, b):
    return len({d for d, _ in a} & {d for d, _ in b}) / max(1, min(10, len(a)))


def measure_peers(corpus, queries, engine_hits, engine_lat, reps, log=print):
    """{peer name: figures}: latency (with the engine's on the same queries), overlap with
    the engine and score agreement."""
    lengths = [len(d) for d in corpus]
    results = {}
    for make in PEERS:
        try:
            peer = make(corpus)
        except ImportError as error:
            results[make.name] = {"skipped": f"{error}"}
            log(f"  {make.name}: skipped: {error}")
            continue
        except Exception as error:  # a peer's failure is reported, never fatal
            results[make.name] = {"error": f"{type(error).__name__}: {error}"}
            log(f"  {make.name}: failed: {error}")
            continue
        sample = range(len(queries)) if make is Bm25s else \
            range(0, len(queries), max(1, len(queries) // RANK_BM25_SAMPLE))
        sample = list(sample)[:len(queries) if make is Bm25s else RANK_BM25_SAMPLE]
        lat, overlaps, rel, tops = [], [], 0.0, {}
        try:
            for i in sample:
                us, top = timed(lambda: peer.top10(queries[i]), reps)
                lat.append(us)
                tops[i] = top
                overlaps.append(overlap(engine_hits[i], top))
                peer_scores = peer.scores(queries[i])
                for d, s in engine_hits[i]:
                    if make is Bm25s and lengths[d] >= 40:
                        continue
                    rel = max(rel, abs(float(peer_scores[d]) - s) / max(abs(s), 1e-30))
        except Exception as error:
            results[make.name] = {"error": f"{type(error).__name__}: {error}"}
            log(f"  {make.name}: failed: {error}")
            continue
        results[make.name] = {"version": peer.version, "settings": peer.settings,
                              "queries": len(sample), "p50_us": statistics.median(lat),
                              "engine_p50_us": statistics.median(engine_lat[i] for i in sample),
                              "p99_us": percentile(lat, 0.99),
                              "overlap": statistics.mean(overlaps), "max_rel_score": rel,
                              "tops": tops}
    return results


def corpus_name(tokens_path):
    return os.path.basename(tokens_path)[len("bm25_oracle_"):-len(".tokens")]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    root = os.path.dirname(HERE)
    p.add_argument("--build", default=os.path.join(root, "build", "bench"))
    p.add_argument("--data", default=os.path.join(root, "build", "bench-data"))
    p.add_argument("--corpus", default=os.path.join(root, "build", "bench-data", "text_corpus.tsv"))
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--docs", type=int, default=100_000)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--seed", type=int, default=30)
    args = p.parse_args()
    binary = os.path.join(args.build, "bench", "text_query_bench")
    token_files = sorted(glob.glob(os.path.join(args.data, "bm25_oracle_*.tokens")))
    if not token_files:
        print(f"text_query_peers: skipped: no token files under {args.data} (run bench/bm25_oracle)")
        return 0
    if not os.access(binary, os.X_OK):
        print(f"text_query_peers: skipped: no {binary} (run `make bench`)")
        return 0
    for path in token_files:
        name = corpus_name(path)
        docs = args.docs if name == "generated" else 10 ** 9
        corpus = text_queries.load_tokens(path, docs)
        picked = text_queries.cached(path, docs, args.queries, args.seed, tokens=corpus)
        queries = [q["words"] for q in picked]
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            query_file = f.name
        text_queries.write_query_file(picked, query_file)
        try:
            engine = engine_run(binary, name, query_file, len(corpus), args.reps,
                                corpus_path=args.corpus)
        except RuntimeError as error:
            print(f"text_query_peers: {name}: engine failed: {error}")
            continue
        finally:
            os.unlink(query_file)
        engine_lat = [us for us, _ in engine]
        engine_hits = [hits for _, hits in engine]
        print(f"text_query_peers: {name}, {len(corpus)} documents, {len(queries)} known-item "
              f"queries, top 10, medians of {args.reps} runs per query")
        peers = measure_peers(corpus, queries, engine_hits, engine_lat, args.reps)
        e50 = statistics.median(engine_lat)
        print(f"  {'system':<12} {'queries':>7} {'p50 us':>10} {'p99 us':>10} {'engine/peer':>11} "
              f"{'overlap':>8} {'max rel score':>13}")
        print(f"  {'engine':<12} {len(engine_lat):>7} {e50:>10.1f} "
              f"{percentile(engine_lat, 0.99):>10.1f} {'-':>11} {'-':>8} {'-':>13}")
        for peer_name, r in peers.items():
            if "p50_us" not in r:
                print(f"  {peer_name:<12} {r.get('skipped') or 'failed: ' + r['error']}")
                continue
            print(f"  {peer_name:<12} {r['queries']:>7} {r['p50_us']:>10.1f} {r['p99_us']:>10.1f} "
                  f"{r['engine_p50_us'] / r['p50_us']:>11.3g} {r['overlap']:>8.3f} {r['max_rel_score']:>13.3g}")
        for peer_name, r in peers.items():
            if "settings" in r:
                print(f"  {peer_name} {r['version']}: {r['settings']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
