#!/usr/bin/env python3
# run_all: python
"""Checks the engine's BM25 scores written by bench/bm25_oracle against:
1. an independent f32 transcription of the engine's formula, with the one-byte quantised
   field lengths: target every score within 1e-6 relative;
2. the textbook formula in f64 with exact lengths: maximum and p99 relative difference per
   band, reported only;
3. when installed, two PyPI libraries fed the engine's tokens (reported only; a missing one
   is named, never fatal): rank-bm25's BM25Okapi(k1=1.2, b=0.75) with its idf replaced by
   ln(1 + (N - n + 0.5) / (n + 0.5)), its document lengths by the quantised ones and its
   average length by the exact one; and bm25s (its default method, k1 1.2, b 0.75), which
   leaves out the factor k1 + 1: the constant ratio is measured on a two-document corpus
   and applied, and only documents under 40 tokens (whose norms are exact) are compared.
Reads build/bench-data/bm25_oracle_<corpus>.tsv; a missing file gives a skip line.

Query mode: the same f32 transcription ranks whole corpora. Over a token file (the engine's
tokens, one document per line) it scores every query (one per line, words separated by
spaces, each word one term of "text") as the engine's OR query does: per term the weight
times the frequency part, with quantised lengths and index-wide statistics, summed in f32 in
query order. It writes each query's top hits with their scores as JSON.

Usage: python3 bench/bm25_oracle.py [data dir]
       python3 bench/bm25_oracle.py --query TOKENS QUERIES OUT.json [--docs N] [--k 10]
"""
import glob
import json
import math
import os
import sys

import numpy as np

F = np.float32
TARGET = 1e-6


def field_norms_table():
    table = []
    for i in range(256):
        if i < 40:
            table.append(i)
        else:
            j = i - 40
            table.append(((8 + j % 8) << (j // 8 + 1)) + 24)
    return table


TABLE = field_norms_table()


def fieldnorm_to_id(count):
    # The largest id whose length does not exceed the count.
    lo, hi = 0, 255
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if TABLE[mid] <= count:
            lo = mid
        else:
            hi = mid - 1
    return lo


def f32_score(n_docs, doc_freq, avgdl, tf, length):
    idf = np.log(F(1.0) + (F(n_docs - doc_freq) + F(0.5)) / (F(doc_freq) + F(0.5)))
    weight = F(idf) * (F(1.0) + F(1.2))
    dl = F(TABLE[fieldnorm_to_id(length)])
    cache = ((dl * F(0.75)) / avgdl + F(0.25)) * F(1.2)
    tf32 = F(tf)
    return F(weight * (tf32 / (tf32 + cache)))


def textbook(n_docs, doc_freq, avgdl, tf, length):
    idf = math.log(1.0 + (n_docs - doc_freq + 0.5) / (doc_freq + 0.5))
    return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * length / avgdl))


class QueryOracle:
    """Exact top-k of OR queries over a tokenised corpus, in the engine's f32 arithmetic."""

    def __init__(self, docs):
        vocab = {}
        term_ids = []
        doc_ids = []
        for d, tokens in enumerate(docs):
            term_ids.extend(vocab.setdefault(t, len(vocab)) for t in tokens)
            doc_ids.extend([d] * len(tokens))
        self.n_docs = len(docs)
        self.vocab = vocab
        lengths = np.array([len(t) for t in docs], dtype=np.int64)
        total = int(lengths.sum())
        self.avgdl = F(total) / F(max(self.n_docs, 1))
        # The largest norm id whose length does not exceed the count, as fieldnorm_to_id.
        norm_ids = np.searchsorted(np.array(TABLE, dtype=np.int64), lengths, side="right") - 1
        table = np.array(TABLE, dtype=np.float32)
        # The per-norm cache the engine builds once per weight.
        self.cache = ((table * F(0.75)) / self.avgdl + F(0.25)) * F(1.2)
        self.doc_norm = norm_ids
        pairs = np.array(term_ids, dtype=np.int64) * max(self.n_docs, 1) + np.array(doc_ids, dtype=np.int64)
        pairs, counts = np.unique(pairs, return_counts=True)
        self.post_term = pairs // max(self.n_docs, 1)
        self.post_doc = pairs % max(self.n_docs, 1)
        self.post_tf = counts.astype(np.float32)
        self.starts = np.searchsorted(self.post_term, np.arange(len(vocab) + 1))

    def postings(self, word):
        t = self.vocab.get(word)
        if t is None:
            return self.post_doc[:0], self.post_tf[:0]
        a, b = self.starts[t], self.starts[t + 1]
        return self.post_doc[a:b], self.post_tf[a:b]

    def term_scores(self, word):
        docs, tf = self.postings(word)
        n = len(docs)
        idf = np.log(F(1.0) + (F(self.n_docs - n) + F(0.5)) / (F(n) + F(0.5)))
        weight = F(idf) * (F(1.0) + F(1.2))
        return docs, (weight * (tf / (tf + self.cache[self.doc_norm[docs]]))).astype(np.float32)

    def scores(self, words):
        """(documents, scores) of every matching document, summed in query order."""
        acc = np.zeros(self.n_docs, dtype=np.float32)
        matched = []
        for word in dict.fromkeys(words):
            docs, s = self.term_scores(word)
            acc[docs] += s  # a term's documents are distinct, so this adds once each
            matched.append(docs)
        docs = np.unique(np.concatenate(matched)) if matched else np.zeros(0, dtype=np.int64)
        return docs, acc[docs]

    def top(self, words, k=10, tie_rel=None):
        """[(doc, score)], best first, lower document first among equal scores; with
        `tie_rel`, also every further document within that relative distance of the k-th
        score, which a different summation order could have put at the cut."""
        docs, s = self.scores(words)
        order = np.lexsort((docs, -s))
        if tie_rel is not None and len(order) > k:
            cut = s[order[k - 1]]
            k = max(k, int(np.count_nonzero(s >= cut - abs(cut) * tie_rel)))
        return [(int(docs[i]), float(s[i])) for i in order[:k]]


def query_mode(tokens_path, queries_path, out_path, docs=None, k=10):
    with open(tokens_path, encoding="utf-8") as f:
        corpus = [line.split() for _, line in zip(range(docs) if docs else iter(int, 1), f)]
    with open(queries_path, encoding="utf-8") as f:
        queries = [line.split() for line in f if line.strip()]
    oracle = QueryOracle(corpus)
    tops = [[[d, s] for d, s in oracle.top(q, k)] for q in queries]
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"documents": len(corpus), "k": k, "tops": tops}, f)
    print(f"bm25_oracle.py: {len(queries)} queries over {len(corpus)} documents, top {k} "
          f"written to {out_path}")


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-30)


def peer_idf(n_docs, doc_freq):
    return math.log(1.0 + (n_docs - doc_freq + 0.5) / (doc_freq + 0.5))


def rank_bm25_configured(corpus):
    """rank-bm25's BM25Okapi(k1=1.2, b=0.75) on tokenised documents, its lengths replaced by
    the quantised ones and its average by the exact one; set_idf(bm, term, doc_freq) puts the
    engine's idf in before a term is scored. Raises ImportError when it is not installed."""
    from rank_bm25 import BM25Okapi
    bm = BM25Okapi(corpus, k1=1.2, b=0.75)
    lengths = [len(doc) for doc in corpus]
    bm.doc_len = [TABLE[fieldnorm_to_id(n)] for n in lengths]
    bm.avgdl = sum(lengths) / len(corpus)
    return bm


def rank_bm25_set_idf(bm, term, doc_freq):
    bm.idf[term] = peer_idf(bm.corpus_size, doc_freq)


def bm25s_ratio():
    """The engine's score over bm25s's (default method, k1 1.2, b 0.75), measured on two
    documents where the engine's value is known exactly: bm25s leaves out the factor k1 + 1."""
    import bm25s
    two = bm25s.BM25(k1=1.2, b=0.75)
    two.index([["a", "b"], ["b", "c", "d"]], show_progress=False)
    got = float(two.get_scores(["a"])[0])
    want = math.log(1.0 + 1.5 / 1.5) * 2.2 / (1.0 + 1.2 * (0.25 + 0.75 * 2 / 2.5))
    return want / got


def rank_bm25_peer(corpus, n_docs, tokens, lengths):
    try:
        bm = rank_bm25_configured(corpus)
    except ImportError:
        return None, "rank-bm25 not installed (make bench-deps)"

    def scores(term, doc_freq):
        rank_bm25_set_idf(bm, term, doc_freq)
        return bm.get_scores([term])
    return scores, "rank-bm25 BM25Okapi"


def bm25s_peer(corpus):
    try:
        import bm25s
    except ImportError:
        return None, "bm25s not installed (make bench-deps)"
    ratio = bm25s_ratio()
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index(corpus, show_progress=False)
    return (lambda term, doc_freq: retriever.get_scores([term]) * ratio), \
        f"bm25s (default method, measured ratio {ratio:.6g})"


def compare_peers(path, n_docs, tokens, terms):
    corpus_path = path[:-len(".tsv")] + ".tokens"
    if not os.path.exists(corpus_path):
        print("  peers: skipped, no token file (rerun bench/bm25_oracle)")
        return
    with open(corpus_path, encoding="utf-8") as f:
        corpus = [line.split() for line in f.read().split("\n")[:n_docs]]
    lengths = [len(doc) for doc in corpus]
    for make in (lambda: rank_bm25_peer(corpus, n_docs, tokens, lengths),
                 lambda: bm25s_peer(corpus)):
        scores, label = make()
        if scores is None:
            print(f"  peer: {label}")
            continue
        per_band = {}
        for band_name, word, doc_freq, matches in terms:
            peer = scores(word, doc_freq)
            for doc, length, score in matches:
                if label.startswith("bm25s") and length >= 40:
                    continue
                per_band.setdefault(band_name, []).append(rel(score, float(peer[doc])))
        print(f"  peer: {label}")
        for band_name, diffs in per_band.items():
            d = np.array(diffs)
            print(f"    {band_name:<10} {len(d):>8} compared, max rel {d.max():.3g}, "
                  f"p99 rel {np.percentile(d, 99):.3g}")


def check(path):
    name = os.path.basename(path)[len("bm25_oracle_"):-len(".tsv")]
    bands = {}
    n_docs = tokens = None
    term = None
    terms = []  # (band, word, doc_freq, [(doc, length, score)])
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "N":
                n_docs = int(parts[1])
            elif parts[0] == "tokens":
                tokens = int(parts[1])
            elif parts[0] == "term":
                term = (parts[1], parts[2], int(parts[3]))
                terms.append((term[0], term[1], term[2], []))
                bands.setdefault(term[0], {"terms": 0, "scores": 0, "f32": [], "f64": []})
                bands[term[0]]["terms"] += 1
            else:
                doc, tf, length = int(parts[0]), int(parts[1]), int(parts[2])
                score = float(F(float(parts[3])))  # nine digits read back the exact f32
                avgdl = F(tokens) / F(n_docs)
                terms[-1][3].append((doc, length, score))
                band = bands[term[0]]
                band["scores"] += 1
                band["f32"].append(rel(score, float(f32_score(n_docs, term[2], avgdl, tf, length))))
                band["f64"].append(rel(score, textbook(n_docs, term[2], tokens / n_docs, tf, length)))
    ok = True
    print(f"bm25_oracle.py: {name}: {n_docs} documents, {tokens} tokens")
    print(f"  {'band':<10} {'terms':>5} {'scores':>8} {'f32 max rel':>12} {'f32 exact':>11} "
          f"{'f64 max rel':>12} {'f64 p99 rel':>12}")
    for band_name, band in bands.items():
        if not band["scores"]:
            continue
        f32 = np.array(band["f32"])
        f64 = np.array(band["f64"])
        exact = float(np.mean(f32 == 0.0))
        print(f"  {band_name:<10} {band['terms']:>5} {band['scores']:>8} {f32.max():>12.3g} "
              f"{exact:>11.1%} {f64.max():>12.3g} {np.percentile(f64, 99):>12.3g}")
        ok = ok and f32.max() <= TARGET
    print(f"  f32 transcription within {TARGET:g} relative: {'yes' if ok else 'NO'}")
    compare_peers(path, n_docs, tokens, terms)
    return ok


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--query":
        import argparse
        p = argparse.ArgumentParser(prog="bm25_oracle.py --query")
        p.add_argument("tokens")
        p.add_argument("queries")
        p.add_argument("out")
        p.add_argument("--docs", type=int)
        p.add_argument("--k", type=int, default=10)
        a = p.parse_args(sys.argv[2:])
        query_mode(a.tokens, a.queries, a.out, a.docs, a.k)
        return 0
    data = sys.argv[1] if len(sys.argv) > 1 else "build/bench-data"
    paths = sorted(glob.glob(os.path.join(data, "bm25_oracle_*.tsv")))
    if not paths:
        print(f"bm25_oracle.py: skipped: no scores under {data} "
              "(run `make bench-corpus`, then bench/bm25_oracle)")
        return 0
    results = [check(p) for p in paths]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
