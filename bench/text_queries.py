#!/usr/bin/env python3
"""Known-item text queries, seeded: per corpus, queries of 2 to 4 distinct words
taken from one random document, leaving out the corpus's 100 most frequent
terms; the relevant document is the one the words came from.

The words are the engine's own tokens (the token files bench/bm25_oracle
writes, one document per line), so that a query string re-analyses to exactly
these terms. Results are cached in bench/.cache, keyed by the token file's
contents, the document count, the query count and the seed.

Usage: text_queries.py TOKENS [--docs N] [--count 1000] [--seed 30] [--out FILE]
Writes one query per line (the format text_query_bench --query-file reads).
"""
import argparse
import collections
import hashlib
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, ".cache")
TOP_EXCLUDED = 100


def load_tokens(path, limit=None):
    """The first `limit` documents of a token file, each a list of tokens."""
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if limit is not None and len(docs) >= limit:
                break
            docs.append(line.split())
    return docs


def pick(docs, count, seed, top_excluded=TOP_EXCLUDED):
    """[{"doc": index, "words": [...]}]: `count` queries, in a reproducible order."""
    df = collections.Counter()
    for tokens in docs:
        df.update(set(tokens))
    # Ties in frequency are broken by the term, so the excluded set is reproducible.
    frequent = {t for t, _ in sorted(df.items(), key=lambda x: (-x[1], x[0]))[:top_excluded]}
    rng = random.Random(seed)
    queries = []
    attempts = 0
    while len(queries) < count and attempts < 100 * count:
        attempts += 1
        doc = rng.randrange(len(docs))
        candidates = sorted({t for t in docs[doc] if t not in frequent})
        if len(candidates) < 2:
            continue
        n = rng.randint(2, min(4, len(candidates)))
        queries.append({"doc": doc, "words": rng.sample(candidates, n)})
    if len(queries) < count:
        raise RuntimeError(f"only {len(queries)} of {count} queries found in {len(docs)} documents")
    return queries


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def cached(tokens_path, docs, count, seed, cache=CACHE, tokens=None):
    """pick() over the first `docs` documents of a token file, through the cache."""
    key = hashlib.sha256(f"{file_sha256(tokens_path)}:{docs}:{count}:{seed}:{TOP_EXCLUDED}"
                         .encode()).hexdigest()[:16]
    path = os.path.join(cache, f"text_queries_{key}.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    if tokens is None:
        tokens = load_tokens(tokens_path, docs)
    queries = pick(tokens, count, seed)
    os.makedirs(cache, exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(queries, f)
    os.replace(path + ".tmp", path)
    return queries


def write_query_file(queries, path):
    with open(path, "w", encoding="utf-8") as f:
        for q in queries:
            f.write(" ".join(q["words"]) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("tokens")
    p.add_argument("--docs", type=int)
    p.add_argument("--count", type=int, default=1000)
    p.add_argument("--seed", type=int, default=30)
    p.add_argument("--out")
    args = p.parse_args()
    queries = cached(args.tokens, args.docs, args.count, args.seed)
    if args.out:
        write_query_file(queries, args.out)
    else:
        for q in queries:
            print(" ".join(q["words"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
