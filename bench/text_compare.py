#!/usr/bin/env python3
"""Text and hybrid search benchmark of the whole system: BM25 relevance,
parity with an exact scoring oracle, latency against in-memory BM25 peers,
hybrid fusion, and the cost of the flush before each text search. It gathers
the engine benchmarks' figures into the same report.

Per corpus (the first --docs documents of the generated corpus of
`make bench-corpus`, and WordNet glosses), in one run:
- the engine's tokens (bench/bm25_oracle --tokens-only), seeded known-item
  queries (bench/text_queries.py), hashed 128-d vectors (signed feature hashing
  of the tokens with idf weights, L2-normalised, cosine metric);
- the load into a ":memory:" store through the Python API, items with text and
  vector and {"bucket": i % 10}, and the following flush;
- parity: search_text(q, 10) against the oracle's query mode
  (bench/bm25_oracle.py), ties at the cut compared as sets, scores within 1e-6
  relative; top-10 differences on a multi-segment index are reported with their
  query (block maxima are per segment), never failed;
- MRR@10, recall@10, top-10 overlap and single-thread latency of ours
  (search_text), the engine alone and the peers (bench/text_query_peers.py);
- hybrid: search_hybrid at alpha 0 .. 1, with and without a 10 % filter;
- the flush before a text search on a store on a path and in memory.
Then the engine benchmarks: bench/bm25_oracle.py, text_query_bench (WAND),
text_index_peers.py (indexing), text_bridge_bench and python_ext.py.

A tool that fails gets "failed: <error>", a missing peer "skipped: <reason>";
figures are never estimated. Derived data is cached in bench/.cache.
Writes text_compare.md and text_compare.json into --out.
Usage: text_compare.py [--quick] [--out DIR] [--docs N] [--queries N] [--n N]
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import bm25_oracle  # noqa: E402
import compare  # noqa: E402  (the report helpers of the vector benchmark)
import text_queries  # noqa: E402
import text_query_peers  # noqa: E402

K = 10
DIM = 128
ALPHAS = (0.0, 0.25, 0.5, 0.75, 1.0)
FILTER = {"bucket": 3}
REL = 1e-6
WORDNET_PARTS = ("data.noun", "data.verb", "data.adj", "data.adv")
LOADED = {}  # corpus name -> (ids, texts, document vectors), for the flush section


def log(text=""):
    print(text, flush=True)


def percentile(values, q):
    return text_query_peers.percentile(values, q)


def median(values):
    return statistics.median(values) if values else float("nan")


def sha256_file(path):
    return text_queries.file_sha256(path)


def cache_key(*parts):
    return hashlib.sha256(":".join(map(str, parts)).encode()).hexdigest()[:16]


# ---- corpora ------------------------------------------------------------------------------


def generated_corpus(path, limit):
    ids, texts = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if len(ids) >= limit:
                break
            record_id, _, text = line.rstrip("\n").partition("\t")
            ids.append(record_id)
            texts.append(text)
    return ids, texts


def wordnet_corpus(folder, limit):
    """The glosses as bench/text_query_support.h reads them (the same order and ids)."""
    texts = []
    for part in WORDNET_PARTS:
        path = os.path.join(folder, part)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            for raw in f:
                line = raw.rstrip(b"\n").decode("utf-8", errors="replace")
                if line.startswith("  ") or " | " not in line:
                    continue
                texts.append(line.split(" | ", 1)[1])
    texts = texts[:limit]
    return [f"wn-{i}" for i in range(len(texts))], texts


def corpus_hash(args, name):
    if name == "wordnet":
        h = hashlib.sha256()
        for part in WORDNET_PARTS:
            path = os.path.join(args.wordnet, part)
            if os.path.exists(path):
                h.update(sha256_file(path).encode())
        return h.hexdigest()
    return sha256_file(args.corpus)


def engine_tokens(args, name, n_docs, ids, texts):
    """The engine's tokens of each document (bench/bm25_oracle --tokens-only), cached; for a
    corpus of plain lower-case words only ([a-z0-9], under 40 bytes, single spaces) whose
    analysis is the identity, the split words when the tool is not built. Returns (path,
    tokens, source)."""
    key = cache_key(corpus_hash(args, name), n_docs, "tokens")
    out_dir = os.path.join(args.cache, f"tokens-{key}")
    path = os.path.join(out_dir, f"bm25_oracle_{name}.tokens")
    source = "the engine's analyzer (bench/bm25_oracle --tokens-only)"
    if not os.path.exists(path):
        binary = os.path.join(args.build, "bench", "bm25_oracle")
        os.makedirs(out_dir, exist_ok=True)
        if os.access(binary, os.X_OK):
            command = [binary, "--tokens-only", "1", "--out", out_dir, "--docs", str(n_docs),
                       "--corpus", args.corpus if name != "wordnet" else "/nonexistent",
                       "--wordnet", args.wordnet if name == "wordnet" else "/nonexistent"]
            run = subprocess.run(command, capture_output=True, text=True)
            if run.returncode != 0 or not os.path.exists(path):
                raise RuntimeError(f"bm25_oracle --tokens-only: exit {run.returncode}: "
                                   f"{(run.stderr or run.stdout).strip()[-400:]}")
        elif all(re.fullmatch(r"(?:[a-z0-9]{1,39}(?: [a-z0-9]{1,39})*)?", t) for t in texts):
            source = "split words (plain lower-case corpus; bm25_oracle not built)"
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                f.writelines(t + "\n" for t in texts)
            os.replace(path + ".tmp", path)
        else:
            raise RuntimeError(f"no engine tokens: {binary} is not built (make bench-text)")
    tokens = text_queries.load_tokens(path, n_docs)
    if len(tokens) != len(ids):
        raise RuntimeError(f"{len(tokens)} token lines for {len(ids)} documents")
    return path, tokens, source


# ---- hashed vectors -----------------------------------------------------------------------


def term_hash(term):
    return int.from_bytes(hashlib.blake2b(term.encode(), digest_size=8).digest(), "little")


def hashed_vectors(docs, queries, df, n_docs):
    """Signed feature hashing of the tokens with idf weights, L2-normalised: one row per
    document, then one per query. Mechanics only, no semantics."""
    dims, signs, idf = {}, {}, {}

    def slot(t):
        if t not in dims:
            h = term_hash(t)
            dims[t] = h % DIM
            signs[t] = 1.0 if (h >> 32) & 1 else -1.0
            idf[t] = bm25_oracle.peer_idf(n_docs, df.get(t, 0))
        return dims[t], signs[t] * idf[t]

    rows = np.zeros((len(docs) + len(queries), DIM), dtype=np.float32)
    for i, tokens in enumerate(list(docs) + list(queries)):
        for t in tokens:
            d, w = slot(t)
            rows[i, d] += w
    norms = np.linalg.norm(rows, axis=1)
    norms[norms == 0] = 1.0
    rows /= norms[:, None]
    # A document with no token would be the zero vector, which cosine refuses.
    rows[np.all(rows == 0, axis=1), 0] = 1.0
    return rows[:len(docs)], rows[len(docs):]


def cached_vectors(args, key, docs, queries):
    path = os.path.join(args.cache, f"text_vectors_{key}.npz")
    if os.path.exists(path):
        z = np.load(path)
        return z["docs"], z["queries"]
    df = {}
    for tokens in docs:
        for t in set(tokens):
            df[t] = df.get(t, 0) + 1
    d, q = hashed_vectors(docs, queries, df, len(docs))
    np.savez(path[:-4] + ".tmp.npz", docs=d, queries=q)
    os.replace(path[:-4] + ".tmp.npz", path)
    return d, q


def cached_oracle(args, key, tokens, queries, k):
    """The oracle's top hits of each query (more than 10, so that ties at the cut show)."""
    path = os.path.join(args.cache, f"text_oracle_{key}.json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    oracle = bm25_oracle.QueryOracle(tokens)
    tops = [oracle.top(q, k, tie_rel=2 * REL) for q in queries]
    with open(path + ".tmp", "w") as f:
        json.dump(tops, f)
    os.replace(path + ".tmp", path)
    return tops


# ---- metrics ------------------------------------------------------------------------------


def rr(ranked, relevant):
    for r, d in enumerate(ranked[:K]):
        if d == relevant:
            return 1.0 / (r + 1)
    return 0.0


def quality(tops, relevant):
    """MRR@10 and recall@10 of ranked doc lists against the known items."""
    rrs = [rr(t, rel) for t, rel in zip(tops, relevant)]
    return {"mrr10": statistics.mean(rrs), "recall10": statistics.mean(x > 0 for x in rrs),
            "queries": len(rrs)}


def rel_err(a, b):
    return abs(a - b) / max(abs(b), 1e-30)


def parity_of(ours, oracle_top):
    """(same, max relative error, note) for one query: `ours` [(doc, score)] against the
    oracle's [(doc, score)] (more than K of them, best first)."""
    oracle_scores = dict((d, s) for d, s in oracle_top)
    want = oracle_top[:K]
    worst = 0.0
    for d, s in ours:
        if d in oracle_scores:
            worst = max(worst, rel_err(s, oracle_scores[d]))
    if len(ours) != len(want):
        return False, worst, f"{len(ours)} hits, oracle {len(want)}"
    if not want:
        return True, worst, ""
    cut = want[-1][1]
    # Scores within the tolerance of the cut are ties: those hits may be any of the tied.
    sure = {d for d, s in want if s > cut * (1 + REL)}
    tied = {d for d, s in oracle_top if abs(s - cut) <= cut * REL}
    got = {d for d, _ in ours}
    missing = sure - got
    stray = got - sure - tied
    if missing or stray:
        return False, worst, f"missing {sorted(missing)[:5]}, unexpected {sorted(stray)[:5]}"
    unknown = [d for d in got if d not in oracle_scores]
    if unknown:
        return False, worst, f"documents {unknown[:5]} outside the oracle's list"
    return True, worst, ""


def ids_of(hits):
    return [h["id"] if isinstance(h, dict) else h[0] for h in hits]


def timed_call(fn):
    start = time.perf_counter()
    out = fn()
    return (time.perf_counter() - start) * 1e6, out


# ---- one corpus ---------------------------------------------------------------------------


def load_store(vorbix, ids, texts, vectors, path=":memory:", batch=1000):
    db = vorbix.open(path, dimensions=DIM, metric="cosine")
    if hasattr(db, "enable_text_search"):
        db.enable_text_search()
    start = time.perf_counter()
    for a in range(0, len(ids), batch):
        db.set([{"id": ids[i], "vector": vectors[i], "metadata": {"bucket": i % 10},
                 "text": texts[i]} for i in range(a, min(a + batch, len(ids)))])
    load_s = time.perf_counter() - start
    start = time.perf_counter()
    db.flush()
    flush_s = time.perf_counter() - start
    return db, load_s, flush_s


def run_corpus(args, vorbix, name, ids, texts):
    r = {"documents": len(ids), "corpus_sha256": corpus_hash(args, name)}
    tokens_path, tokens, r["tokens"] = engine_tokens(args, name, len(ids), ids, texts)
    r["tokens_sha256"] = sha256_file(tokens_path)
    index = {record_id: i for i, record_id in enumerate(ids)}
    picked = text_queries.cached(tokens_path, len(ids), args.queries, args.seed, args.cache,
                                 tokens=tokens)
    queries = [q["words"] for q in picked]
    strings = [" ".join(q) for q in queries]
    relevant = [q["doc"] for q in picked]
    key = cache_key(r["tokens_sha256"], len(ids), args.queries, args.seed)
    r["queries"] = len(queries)
    r["queries_sha256"] = hashlib.sha256("\n".join(strings).encode()).hexdigest()
    log(f"{name}: {len(ids)} documents, {len(queries)} queries; oracle and vectors ...")
    oracle = cached_oracle(args, key, tokens, queries, K)
    doc_vectors, query_vectors = cached_vectors(args, key, tokens, queries)
    LOADED[name] = (ids, texts, doc_vectors)

    log(f"{name}: loading into a ':memory:' store ...")
    db, load_s, flush_s = load_store(vorbix, ids, texts, doc_vectors)
    r["load"] = {"docs_per_s": len(ids) / load_s, "load_s": load_s, "flush_s": flush_s}

    # Parity and our latency, through search_text on a clean store.
    ours, lat = [], []
    for s in strings:  # a warm pass: the first call also finds the store clean
        db.search_text(s, K)
    for s in strings:
        us, hits = timed_call(lambda: db.search_text(s, K))
        lat.append(us)
        ours.append([(index[h["id"]], float(h["score"])) for h in hits])
    same, worst, diffs = 0, 0.0, []
    for i, (o, want) in enumerate(zip(ours, oracle)):
        ok, err, note = parity_of(o, [tuple(x) for x in want])
        worst = max(worst, err)
        same += ok
        if not ok:
            diffs.append({"query": strings[i], "note": note})
    r["parity"] = {"queries": len(queries), "same_top10": same, "max_rel_error": worst,
                   "within_1e-6": worst <= REL, "differences": diffs[:50],
                   "difference_count": len(diffs)}
    r["ours"] = {"p50_us": median(lat), "p99_us": percentile(lat, 0.99)}
    ours_docs = [[d for d, _ in o] for o in ours]
    r["quality"] = {"ours": quality(ours_docs, relevant),
                    "oracle": quality([[d for d, _ in t[:K]] for t in oracle], relevant)}

    # The engine alone and the peers, on these queries and tokens.
    binary = os.path.join(args.build, "bench", "text_query_bench")
    engine_hits = None
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        query_file = f.name
    text_queries.write_query_file(picked, query_file)
    try:
        if not os.access(binary, os.X_OK):
            raise RuntimeError(f"{binary} is not built")
        engine = text_query_peers.engine_run(
            binary, "wordnet" if name == "wordnet" else "generated", query_file, len(ids),
            args.reps, corpus_path=args.corpus, wordnet=args.wordnet)
        engine_lat = [us for us, _ in engine]
        engine_hits = [hits for _, hits in engine]
        r["engine"] = {"p50_us": median(engine_lat), "p99_us": percentile(engine_lat, 0.99),
                       "overlap": statistics.mean(
                           text_query_peers.overlap(o, e) for o, e in zip(ours, engine_hits))}
        r["quality"]["engine"] = quality([[d for d, _ in e] for e in engine_hits], relevant)
    except (RuntimeError, OSError) as error:
        r["engine"] = {"error": str(error)}
        engine_lat = lat
    finally:
        os.unlink(query_file)
    peers = text_query_peers.measure_peers(tokens, queries, ours, lat, args.reps, log=log)
    for peer_name, p in peers.items():
        tops = p.pop("tops", None)
        if tops:
            sample = sorted(tops)
            p["quality"] = quality([[d for d, _ in tops[i]] for i in sample],
                                   [relevant[i] for i in sample])
            p["ours_p50_us_same_queries"] = p.pop("engine_p50_us")
            if engine_hits is not None:
                p["engine_p50_us_same_queries"] = median([engine_lat[i] for i in sample])
    r["peers"] = peers

    r["hybrid"] = run_hybrid(db, ids, index, strings, query_vectors, relevant)
    db.close()
    return r


def run_hybrid(db, ids, index, strings, vectors, relevant):
    """Fusion quality and cost: text alone, vectors alone, fused per alpha, with and without
    the filter; search_hybrid against search plus search_text with the same windows."""
    out = {"rows": []}
    buckets = {i: i % 10 for i in range(len(ids))}
    text_only = [[index[x] for x in ids_of(db.search_text(s, K))] for s in strings]
    vec_only = [[index[x] for x in ids_of(db.search(v, K))] for v in vectors]
    out["text_mrr10"] = quality(text_only, relevant)["mrr10"]
    out["vector_mrr10"] = quality(vec_only, relevant)["mrr10"]
    passing = [i for i, d in enumerate(relevant) if d % 10 == FILTER["bucket"]]
    out["filtered_queries"] = len(passing)
    for filtered in (False, True):
        flt = FILTER if filtered else None
        window = (4 if filtered else 2) * K
        text_w, vec_w = [], []
        for s, v in zip(strings, vectors):
            t = [index[x] for x in ids_of(db.search_text(s, window))]
            if filtered:
                t = [d for d in t if buckets[d] == FILTER["bucket"]]
            text_w.append(t)
            vec_w.append([index[x] for x in ids_of(db.search(v, window, filter=flt))])
        for alpha in ALPHAS:
            fused = []
            for s, v in zip(strings, vectors):
                hits = db.search_hybrid(v, s, k=K, filter=flt, alpha=alpha)
                fused.append([index[x] for x in ids_of(hits)])
            in_text = statistics.mean(
                len(set(f) & set(t[:K])) / max(1, len(f)) for f, t in zip(fused, text_w))
            in_vec = statistics.mean(
                len(set(f) & set(w[:K])) / max(1, len(f)) for f, w in zip(fused, vec_w))
            recall = statistics.mean(
                len(set(f) & (set(t) | set(w))) / max(1, len(f))
                for f, t, w in zip(fused, text_w, vec_w))
            # With the filter, only the queries whose known item passes it count.
            kept = [i for i, d in enumerate(relevant)
                    if not filtered or buckets[d] == FILTER["bucket"]]
            mrr = quality([fused[i] for i in kept], [relevant[i] for i in kept])["mrr10"] \
                if kept else float("nan")
            out["rows"].append({"filter": filtered, "alpha": alpha, "mrr10": mrr,
                                "queries": len(kept),
                                "share_in_text_top10": in_text, "share_in_vector_top10": in_vec,
                                "recall_vs_windows": recall})
        # Latency, alternated in one run: the hybrid call against its two searches.
        hyb, sep = [], []
        for s, v in zip(strings, vectors):
            us, _ = timed_call(lambda: db.search_hybrid(v, s, k=K, filter=flt))
            hyb.append(us)
            us, _ = timed_call(lambda: (db.search(v, window, filter=flt),
                                        db.search_text(s, window)))
            sep.append(us)
        out["latency_filtered" if filtered else "latency"] = {
            "hybrid_p50_us": median(hyb), "hybrid_p99_us": percentile(hyb, 0.99),
            "separate_p50_us": median(sep), "separate_p99_us": percentile(sep, 0.99),
            "ratio_p50": median(hyb) / median(sep)}
    return out


# ---- the flush before a text search -------------------------------------------------------


def written_bytes():
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_flush(args, vorbix, ids, texts, vectors, path):
    """Latency and bytes written of a text search, a blank one and an explicit flush, in four
    states of a store holding args.n records with text."""
    n = min(args.n, len(ids))
    db = vorbix.open(path, dimensions=DIM, metric="cosine")
    if hasattr(db, "enable_text_search"):
        db.enable_text_search()
    start = time.perf_counter()
    for i in range(n):
        db.set([{"id": ids[i], "vector": vectors[i], "text": texts[i]}])
    insert_s = time.perf_counter() - start
    db.flush()
    out = {"records": n, "inserts_per_s": n / insert_s, "states": []}
    extra = [n]  # the next spare record index, for the writes between measurements
    query = texts[0].split()[0] if texts[0].split() else "a"

    def write_text(count):
        for _ in range(count):
            i = extra[0] % len(ids)
            extra[0] += 1
            db.set([{"id": f"x-{extra[0]}", "vector": vectors[i], "text": texts[i]}])

    def write_plain():
        i = extra[0] % len(ids)
        extra[0] += 1
        db.set(f"x-{extra[0]}", vectors[i], {"bucket": 0})

    states = [("clean store", lambda: None, args.reps * 4),
              ("after one item with text", lambda: write_text(1), args.reps * 4),
              ("after one set without text", write_plain, args.reps * 4),
              (f"after {args.batch:,} items with text", lambda: write_text(args.batch), 3)]
    calls = [("search_text(q, 10)", lambda: db.search_text(query, K)),
             ('search_text("", 10)', lambda: db.search_text("", K)),
             ("flush()", db.flush)]
    for state, prepare, reps in states:
        row = {"state": state}
        for call, fn in calls:
            times, written = [], []
            for _ in range(reps):
                prepare()
                before = written_bytes()
                us, _ = timed_call(fn)
                after = written_bytes()
                times.append(us)
                if before is not None:
                    written.append(after - before)
            row[call] = {"p50_us": median(times),
                         "bytes": int(round(median(written))) if written else None,
                         "reps": reps}
        flush_us = row["flush()"]["p50_us"]
        row["flush_share"] = min(1.0, flush_us / row["search_text(q, 10)"]["p50_us"])
        out["states"].append(row)
    db.close()
    return out


# ---- the engine benchmarks ----------------------------------------------------------------


def run_tool(command, env=None, timeout=7200, cwd=None):
    """(stdout, error): a tool's output, or why it failed."""
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env,
                             cwd=cwd)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)
    if run.returncode != 0:
        tail = (run.stderr.strip() or run.stdout.strip())[-300:]
        return run.stdout, f"exit {run.returncode}: {tail}"
    return run.stdout, None


def engine_benches(args):
    """{tool: {"output", "error", figures...}} for the gathered engine benchmarks."""
    bench = os.path.join(args.build, "bench")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.path.join(os.path.abspath(args.build), "python"), env.get("PYTHONPATH")) if p)
    tools = {}

    def binary(name):
        path = os.path.join(bench, name)
        return path if os.access(path, os.X_OK) else None

    def record(name, command, parse, timeout=7200, **kw):
        if command is None:
            tools[name] = {"error": f"{name} is not built in {bench}"}
            log(f"{name}: failed: not built")
            return
        log(f"running {name} ...")
        start = time.perf_counter()
        out, error = run_tool(command, timeout=timeout, **kw)
        tools[name] = {"command": " ".join(command), "seconds": time.perf_counter() - start,
                       "output": out or ""}
        if error:
            tools[name]["error"] = error
            log(f"{name}: failed: {error}")
        else:
            try:
                tools[name].update(parse(out))
            except Exception as e:  # the figures are missing, never invented
                tools[name]["error"] = f"unreadable output: {type(e).__name__}: {e}"

    oracle_dir = os.path.join(args.cache, f"oracle-{cache_key(sha256_file(args.corpus), args.docs)}")
    os.makedirs(oracle_dir, exist_ok=True)
    # The quick run leaves WordNet (always whole) out of the engine benchmarks.
    wordnet = "/nonexistent" if args.quick else args.wordnet
    b = binary("bm25_oracle")
    record("bm25_oracle", b and [b, "--docs", str(args.docs), "--corpus", args.corpus,
                                 "--wordnet", wordnet, "--out", oracle_dir],
           lambda out: {})
    record("bm25_oracle.py", [sys.executable, os.path.join(HERE, "bm25_oracle.py"), oracle_dir],
           parse_oracle_check)
    b = binary("text_query_bench")
    record("text_query_bench", b and [b, "--docs", str(args.docs), "--corpus", args.corpus,
                                      "--wordnet", wordnet] + args.wand_args, parse_wand)
    record("text_index_peers.py", [sys.executable, os.path.join(HERE, "text_index_peers.py"),
                                   "--build", args.build, "--corpus", args.corpus,
                                   "--docs", str(args.docs)], parse_index, env=env)
    b = binary("text_bridge_bench")
    record("text_bridge_bench", b and [b, "--corpus", args.corpus, "--docs", str(args.docs),
                                       "--queries", str(args.queries)], parse_bridge, cwd=ROOT)
    record("python_ext.py", [sys.executable, os.path.join(HERE, "python_ext.py"), "--no-cpp"]
           + (["--quick"] if args.quick else []), parse_python_ext, env=env)
    b = binary("text_query_bench")
    if args.million and b:  # the longest, last
        record("text_query_bench 1M", [b, "--docs", "1000000", "--corpus", args.corpus,
                                       "--wordnet", "/nonexistent"], parse_wand,
               timeout=args.million_timeout)
    return tools


def parse_oracle_check(out):
    verdicts = re.findall(r"f32 transcription within \S+ relative: (\w+)", out)
    if not verdicts:
        raise ValueError("no verdict line")
    return {"all_within_1e-6": all(v == "yes" for v in verdicts), "corpora": len(verdicts)}


def parse_wand(out):
    """The 2-5-word mix rows: speed-up of WAND over exhaustive scoring per corpus and layout."""
    rows = []
    context = None
    for line in out.splitlines():
        m = re.match(r"text_query_bench: (\S+), (\d+) documents, (.+?) \((\d+) segments\)", line)
        if m:
            context = {"corpus": m.group(1), "documents": int(m.group(2)), "layout": m.group(3),
                       "segments": int(m.group(4))}
            continue
        m = re.match(r"\s+2-5 mix\s+(\d+)\s+" + r"\s+".join([r"([0-9.]+)"] * 7) + r"\s+(\d+)", line)
        if m and context:
            v = [float(x) for x in m.groups()[1:8]]
            rows.append(dict(context, queries=int(m.group(1)), wand_p50_us=v[0], wand_p99_us=v[1],
                             wand_mean_us=v[2], exhaustive_p50_us=v[3], exhaustive_p99_us=v[4],
                             exhaustive_mean_us=v[5], speedup=v[6], differ=int(m.group(9))))
    if not rows:
        raise ValueError("no 2-5 mix row")
    return {"wand": rows}


def parse_index(out):
    m = re.search(r"engine, one worker\s+([0-9.]+)", out)
    machine = re.search(r"engine, machine's workers\s+([0-9.]+)", out)
    if not m:
        raise ValueError("no one-worker rate")
    peers = {name.strip(): float(rate) for name, rate in
             re.findall(r"^  ((?:bm25s|rank-bm25).*?)\s+([0-9.]+)\s+engine/peer", out, re.M)}
    skipped = re.findall(r"^  ((?:bm25s|rank-bm25)[^\n]*(?:not installed|failed)[^\n]*)", out, re.M)
    return {"one_worker_docs_per_s": float(m.group(1)),
            "machine_docs_per_s": float(machine.group(1)) if machine else None,
            "peers_docs_per_s": peers, "peer_notes": skipped}


def parse_bridge(out):
    figures = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                figures.append(json.loads(line))
            except json.JSONDecodeError:
                pass
    if not figures and "skip" not in out:
        raise ValueError("no JSON figure lines")
    return {"figures": figures, "skipped": "skip" in out and not figures}


def parse_python_ext(out):
    figures = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    hybrid = [f for f in figures if f.get("name") == "hybrid_sparse_search latency"]
    if not hybrid:
        raise ValueError("no hybrid_sparse_search figure")
    return {"figures": figures, "hybrid_sparse": hybrid[0]}


# ---- the report ---------------------------------------------------------------------------


def f(value, digits=1):
    if value is None:
        return "n/a"
    if isinstance(value, float) and value != value:
        return "n/a"
    if isinstance(value, (int,)) and not isinstance(value, bool):
        return f"{value:,}"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def ratio_cell(a, b):
    return "n/a" if not a or not b else f"{a / b:.3f}"


def table(headers, rows):
    return compare.table(headers, rows)


PARITY_COLUMNS = ["corpus", "documents", "queries", "same top-10", "differences reported",
                  "max relative error", "within 1e-6"]
SYSTEM_COLUMNS = ["system", "queries", "MRR@10", "recall@10", "top-10 overlap with ours",
                  "p50 us", "p99 us", "ours/system p50", "notes"]
HYBRID_COLUMNS = ["filter", "alpha", "MRR@10 fused", "share in text top-10",
                  "share in vector top-10", "recall vs windows"]
FLUSH_COLUMNS = ["state", "search_text p50 us", "search_text bytes", 'blank p50 us',
                 "blank bytes", "flush() p50 us", "flush() bytes", "flush share"]


def corpus_markdown(name, r):
    lines = [f"## {name}", ""]
    if "error" in r:
        return lines + [f"failed: {r['error']}", ""]
    lines += [f"- {r['documents']:,} documents, corpus sha256 {r['corpus_sha256']}",
              f"- tokens: {r['tokens']}, sha256 {r['tokens_sha256']}",
              f"- {r['queries']} known-item queries (bench/text_queries.py, seed), sha256 "
              f"{r['queries_sha256']}",
              f"- load into ':memory:' with text, vector and metadata: "
              f"{f(r['load']['docs_per_s'])} documents/s ({f(r['load']['load_s'], 2)} s), "
              f"then flush {f(r['load']['flush_s'], 3)} s", ""]
    p = r["parity"]
    lines += ["### Parity with the oracle through search_text", ""]
    lines += table(PARITY_COLUMNS, [[name, f(r["documents"]), f(p["queries"]), f(p["same_top10"]),
                                     f(p["difference_count"]), f"{p['max_rel_error']:.3g}",
                                     "yes" if p["within_1e-6"] else "NO"]])
    if p["differences"]:
        lines += ["", "Top-10 differences (the store's index has several segments, whose block "
                      "maxima WAND uses; reported, not failed):", ""]
        lines += [f"- `{d['query']}`: {d['note']}" for d in p["differences"][:20]]
    lines += ["", "### Relevance and latency", ""]
    q = r["quality"]
    rows = [["ours (search_text)", f(q["ours"]["queries"]), f(q["ours"]["mrr10"], 4),
             f(q["ours"]["recall10"], 4), "1.000", f(r["ours"]["p50_us"]), f(r["ours"]["p99_us"]),
             "1.000", "through the binding, clean-flush check included"],
            ["oracle", f(q["oracle"]["queries"]), f(q["oracle"]["mrr10"], 4),
             f(q["oracle"]["recall10"], 4), "-", "-", "-", "-", "exact f32 scores"]]
    e = r["engine"]
    if "error" in e:
        rows.append(["engine alone", "-", "-", "-", "-", "-", "-", "-", f"failed: {e['error']}"])
    else:
        rows.append(["engine alone (text_query_bench)", f(q["engine"]["queries"]),
                     f(q["engine"]["mrr10"], 4), f(q["engine"]["recall10"], 4),
                     f(e["overlap"], 3), f(e["p50_us"]), f(e["p99_us"]),
                     ratio_cell(r["ours"]["p50_us"], e["p50_us"]), "parse, top 10, stored ids"])
    for peer_name, pr in r["peers"].items():
        if "skipped" in pr:
            rows.append([peer_name, "-", "-", "-", "-", "-", "-", "-", f"skipped: {pr['skipped']}"])
        elif "error" in pr:
            rows.append([peer_name, "-", "-", "-", "-", "-", "-", "-", f"failed: {pr['error']}"])
        else:
            rows.append([f"{peer_name} {pr['version']}", f(pr["queries"]),
                         f(pr["quality"]["mrr10"], 4), f(pr["quality"]["recall10"], 4),
                         f(pr["overlap"], 3), f(pr["p50_us"]), f(pr["p99_us"]),
                         ratio_cell(pr["ours_p50_us_same_queries"], pr["p50_us"]),
                         f"{pr['settings']}; max rel score {pr['max_rel_score']:.3g}"])
    lines += table(SYSTEM_COLUMNS, rows)
    h = r["hybrid"]
    lines += ["", "### Hybrid (hashed vectors: mechanics, not semantics)", "",
              f"- MRR@10 text alone {h['text_mrr10']:.4f}, vectors alone {h['vector_mrr10']:.4f}",
              f"- with the filter, MRR@10 counts the {h['filtered_queries']} queries whose known "
              "item passes it; recall vs windows: the share of fused@10 found in the union of "
              "the two candidate windows (2k, or 4k with the filter, text hits filtered)", ""]
    lines += table(HYBRID_COLUMNS, [["10 %" if x["filter"] else "none", f"{x['alpha']:.2f}",
                                     f(x["mrr10"], 4), f(x["share_in_text_top10"], 3),
                                     f(x["share_in_vector_top10"], 3),
                                     f(x["recall_vs_windows"], 3)] for x in h["rows"]])
    lines += [""]
    lines += table(["filter", "search_hybrid p50 us", "p99 us", "search + search_text p50 us",
                    "p99 us", "ratio p50 (target <= 1.2)"],
                   [[label, f(x["hybrid_p50_us"]), f(x["hybrid_p99_us"]), f(x["separate_p50_us"]),
                     f(x["separate_p99_us"]), f(x["ratio_p50"], 3)]
                    for label, x in (("none", h["latency"]), ("10 %", h["latency_filtered"]))])
    lines.append("")
    return lines


def flush_markdown(label, r):
    lines = [f"### {label}", ""]
    if "error" in r:
        return lines + [f"failed: {r['error']}", ""]
    lines += [f"- {r['records']:,} records with text, one `set` each: "
              f"{f(r['inserts_per_s'])} {'durable ' if label != ':memory:' else ''}"
              f"text inserts/s", ""]
    rows = []
    for s in r["states"]:
        a, b, c = s["search_text(q, 10)"], s['search_text("", 10)'], s["flush()"]
        rows.append([s["state"], f(a["p50_us"]), f(a["bytes"]), f(b["p50_us"]), f(b["bytes"]),
                     f(c["p50_us"]), f(c["bytes"]), f"{100 * s['flush_share']:.0f} %"])
    return lines + table(FLUSH_COLUMNS, rows) + [""]


def engine_markdown(tools):
    lines = ["## Engine benchmarks (gathered)", ""]
    rows = []
    for name, t in tools.items():
        rows.append([name, f"failed: {t['error']}" if "error" in t else "ok",
                     f(t.get("seconds"), 1) if "seconds" in t else "-"])
    lines += table(["tool", "status", "seconds"], rows) + [""]
    for name in ("text_query_bench", "text_query_bench 1M"):
        t = tools.get(name, {})
        if "wand" in t:
            lines += [f"### WAND against exhaustive scoring ({name}, 2-5-word mix)", ""]
            lines += table(["corpus", "documents", "layout", "segments", "queries", "WAND mean us",
                            "exhaustive mean us", "speed-up", "differing top-10"],
                           [[w["corpus"], f(w["documents"]), w["layout"], f(w["segments"]),
                             f(w["queries"]), f(w["wand_mean_us"]), f(w["exhaustive_mean_us"]),
                             f(w["speedup"], 2), f(w["differ"])] for w in t["wand"]]) + [""]
    t = tools.get("text_index_peers.py", {})
    if "one_worker_docs_per_s" in t:
        lines += ["### Indexing (text_index_peers.py)", ""]
        rows = [["engine, one worker, commit included", f(t["one_worker_docs_per_s"]), "-"],
                ["engine, machine's workers", f(t["machine_docs_per_s"]), "-"]]
        rows += [[p, f(v), ratio_cell(t["one_worker_docs_per_s"], v)]
                 for p, v in t["peers_docs_per_s"].items()]
        lines += table(["system", "documents/s", "one worker/peer"], rows)
        lines += [f"- {n}" for n in t["peer_notes"]] + [""]
    t = tools.get("text_bridge_bench", {})
    if t.get("figures"):
        lines += ["### The store's text bridge (text_bridge_bench)", ""]
        lines += table(["figure", "value", "unit"],
                       [[x["figure"], f"{x['value']:.3f}", x["unit"]] for x in t["figures"]])
        lines += [""]
    t = tools.get("python_ext.py", {})
    if "hybrid_sparse" in t:
        hs = t["hybrid_sparse"]
        lines += ["### hybrid_sparse_search (python_ext.py)", "",
                  f"- {f(hs['value'])} us against search + sparse_search {f(hs['peer_value'])} us: "
                  f"{ratio_cell(hs['value'], hs['peer_value'])}x (target {hs['target']})", ""]
    for name, t in tools.items():
        if t.get("output"):
            lines += [f"<details><summary>{name} output</summary>", "", "```",
                      t["output"].rstrip(), "```", "", "</details>", ""]
    return lines


def targets(corpora, tools, flush):
    out = []

    def status(ok):
        return "not measured" if ok is None else ("met" if ok else "missed")

    for name, r in corpora.items():
        if "error" in r:
            out.append([f"{name}: parity within 1e-6 relative through search_text",
                        f"failed: {r['error']}", "not measured"])
            continue
        p = r["parity"]
        out.append([f"{name}: scores within 1e-6 relative of the oracle (search_text)",
                    f"max {p['max_rel_error']:.3g}", status(p["within_1e-6"])])
        out.append([f"{name}: same top-10 up to ties (differences reported)",
                    f"{p['same_top10']} of {p['queries']}", "reported"])
        for label, key in (("", "latency"), (", 10 % filter", "latency_filtered")):
            x = r["hybrid"][key]
            out.append([f"{name}: search_hybrid <= 1.2x search + search_text{label}",
                        f"{x['ratio_p50']:.3f}", status(x["ratio_p50"] <= 1.2)])
        for peer_name, pr in r["peers"].items():
            value = ("skipped: " + pr["skipped"]) if "skipped" in pr else (
                ("failed: " + pr["error"]) if "error" in pr else
                f"ours/peer p50 {ratio_cell(pr['ours_p50_us_same_queries'], pr['p50_us'])}")
            out.append([f"{name}: latency against {peer_name}", value, "reported"])
    if not tools:
        out.append(["engine benchmarks (WAND, indexing, bridge, python_ext)", "not run",
                     "not measured"])
        return out
    t = tools.get("bm25_oracle.py", {})
    out.append(["engine scores within 1e-6 of the f32 transcription (bm25_oracle.py)",
                f"failed: {t['error']}" if "error" in t else f"{t['corpora']} corpora",
                status(t.get("all_within_1e-6"))])
    for name in ("text_query_bench", "text_query_bench 1M"):
        t = tools.get(name)
        if t is None:
            continue
        if "error" in t:
            out.append([f"WAND >= 3x exhaustive ({name})", f"failed: {t['error']}", "not measured"])
            continue
        for w in t["wand"]:
            if w["documents"] < 100_000:
                continue
            out.append([f"WAND >= 3x exhaustive: {w['corpus']} {w['documents']:,}, {w['layout']}",
                        f"{w['speedup']:.2f}x, {w['differ']} differing",
                        status(w["speedup"] >= 3.0)])
    t = tools.get("text_index_peers.py", {})
    out.append([">= 20,000 short documents/s on one worker, commit included",
                f"failed: {t['error']}" if "error" in t else f(t.get("one_worker_docs_per_s")),
                status(None if "error" in t else t.get("one_worker_docs_per_s", 0) >= 20000)])
    t = tools.get("text_bridge_bench", {})
    for x in t.get("figures", []):
        m = re.search(r"\(target <= ([0-9.]+)\)", x["figure"])
        if m:
            out.append([f"text_bridge_bench: {x['figure']}", f"{x['value']:.3f}",
                        status(x["value"] <= float(m.group(1)))])
    if "error" in t:
        out.append(["text_bridge_bench targets", f"failed: {t['error']}", "not measured"])
    t = tools.get("python_ext.py", {})
    if "hybrid_sparse" in t:
        hs = t["hybrid_sparse"]
        out.append(["hybrid_sparse_search <= 1.2x search + sparse_search (python_ext.py)",
                    ratio_cell(hs["value"], hs["peer_value"]), status(hs.get("ok"))])
    else:
        out.append(["hybrid_sparse_search <= 1.2x search + sparse_search (python_ext.py)",
                    f"failed: {t.get('error')}", "not measured"])
    return out


def peer_versions():
    out = {}
    import importlib.metadata
    for name in ("bm25s", "rank-bm25", "numpy"):
        try:
            out[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            out[name] = None
    return out


def header_lines(args, started, build_type, module_file, corpora, versions, load):
    lines = ["# Text and hybrid search benchmark", "",
             f"- date: {started.strftime('%Y-%m-%d %H:%M UTC')}",
             f"- commit: {args.commit}",
             f"- CPU: {compare.cpu_model()}, {os.cpu_count()} logical CPUs",
             f"- load average (1/5/15 min): {' '.join(f'{x:.2f}' for x in load[0])} at start, "
             f"{' '.join(f'{x:.2f}' for x in load[1])} at end",
             f"- Python {platform.python_version()}; vorbix module {module_file}",
             f"- vorbix module build: {build_type}"]
    for name, v in versions.items():
        lines.append(f"- {name} {v}" if v else f"- {name}: skipped: not installed (make bench-deps)")
    lines.append(f"- tools: {os.path.join(args.build, 'bench')} (bm25_oracle, text_query_bench, "
                 "text_index_bench, text_bridge_bench)")
    lines.append(f"- generated corpus: {args.corpus}, first {args.docs:,} documents "
                 "(bench/tools/gen_corpus, words of wamerican)")
    lines.append(f"- WordNet glosses: {args.wordnet} (wordnet-base)")
    for name, r in corpora.items():
        if "corpus_sha256" in r:
            lines.append(f"- corpus {name}: sha256 {r['corpus_sha256']}")
    lines += [f"- parameters: k {K}, {args.queries} queries per corpus (seed {args.seed}), "
              f"{args.reps} repetitions per engine/peer query, hashed vectors {DIM}-d cosine, "
              f"alphas {', '.join(map(str, ALPHAS))}, filter {json.dumps(FILTER)} "
              f"(bucket = i % 10), flush section {args.n:,} records",
              "- BM25: k1 1.2, b 0.75, the engine's idf and quantised lengths in the oracle and "
              "rank-bm25; bm25s's default method scaled by the constant factor the oracle "
              "measures", ""]
    return lines


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--quick", action="store_true", help="10,000 documents, 100 queries")
    p.add_argument("--docs", type=int, help="generated documents (100,000)")
    p.add_argument("--queries", type=int, help="per corpus (1,000)")
    p.add_argument("--n", type=int, help="records of the flush section (20,000)")
    p.add_argument("--batch", type=int, default=1000, help="items of the last flush state")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--seed", type=int, default=30)
    p.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    p.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-data", "text_corpus.tsv"))
    p.add_argument("--wordnet", default="/usr/share/wordnet")
    p.add_argument("--corpora", default="generated,wordnet")
    p.add_argument("--cache", default=os.path.join(HERE, ".cache"))
    p.add_argument("--no-engine-benches", action="store_true",
                   help="leave out the gathered engine benchmarks")
    p.add_argument("--million", action="store_true",
                   help="also run text_query_bench on 1,000,000 generated documents")
    p.add_argument("--million-timeout", type=float, default=1800.0, help="seconds")
    args = p.parse_args(argv)
    if args.docs is None:
        args.docs = 10_000 if args.quick else 100_000
    if args.queries is None:
        args.queries = 100 if args.quick else 1000
    if args.n is None:
        args.n = 2_000 if args.quick else 20_000
    if args.quick:
        args.batch = min(args.batch, 200)
    args.wand_args = ["--reps", "5", "--queries", "12"] if args.quick else []
    args.corpora = [c for c in args.corpora.split(",") if c]
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    started = datetime.datetime.now(datetime.timezone.utc)
    args.commit = compare.git_commit()  # the code that runs, not the one at the end
    load_start = os.getloadavg()
    os.makedirs(args.cache, exist_ok=True)
    import vorbix
    module_file = getattr(vorbix, "__file__", None)
    build_type = compare.module_build_type(module_file)
    log(f"vorbix module build: {build_type}")
    versions = peer_versions()

    corpora = {}
    for name in args.corpora:
        try:
            if name == "wordnet":
                ids, texts = wordnet_corpus(args.wordnet, args.docs if args.quick else 10 ** 9)
                if not ids:
                    raise RuntimeError(f"no glosses under {args.wordnet} (wordnet-base, "
                                       "make bench-deps)")
            else:
                if not os.path.exists(args.corpus):
                    raise RuntimeError(f"no corpus at {args.corpus} (make bench-corpus)")
                ids, texts = generated_corpus(args.corpus, args.docs)
            corpora[name] = run_corpus(args, vorbix, name, ids, texts)
        except Exception as error:  # one corpus failing leaves the others measured
            traceback.print_exc()
            corpora[name] = {"error": f"{type(error).__name__}: {error}"}

    flush = {}
    for label in ("store on a path", ":memory:"):
        log(f"flush section: {label} ...")
        work = tempfile.mkdtemp(prefix="vx-text-flush-")
        try:
            if "generated" not in LOADED:
                raise RuntimeError("the generated corpus was not loaded")
            ids, texts, vecs = LOADED["generated"]
            path = os.path.join(work, "db") if label != ":memory:" else ":memory:"
            flush[label] = run_flush(args, vorbix, ids, texts, vecs, path)
        except Exception as error:
            traceback.print_exc()
            flush[label] = {"error": f"{type(error).__name__}: {error}"}
        finally:
            shutil.rmtree(work, ignore_errors=True)

    tools = {} if args.no_engine_benches else engine_benches(args)
    lines = header_lines(args, started, build_type, module_file, corpora, versions,
                         (load_start, os.getloadavg()))
    for name, r in corpora.items():
        lines += corpus_markdown(name, r)
    lines += ["## The flush before a text search", "",
              "Bytes: what the process passed to write calls during the call (/proc/self/io "
              "wchar), medians. Flush share: the explicit flush's median over search_text's "
              "in the same state.", ""]
    for label, r in flush.items():
        lines += flush_markdown(label, r)
    if tools:
        lines += engine_markdown(tools)
    tg = targets(corpora, tools, flush)
    lines += ["## Targets", ""] + table(["target", "value", "status"], tg) + [""]
    markdown = "\n".join(lines)
    print(markdown, flush=True)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "text_compare.md"), "w") as fh:
        fh.write(markdown)
    raw = {"date": started.isoformat(), "commit": args.commit, "cpu": compare.cpu_model(),
           "logical_cpus": os.cpu_count(), "python": platform.python_version(),
           "vorbix_build": build_type, "versions": versions,
           "parameters": {k: v for k, v in vars(args).items() if k not in ("out",)},
           "corpora": corpora, "flush": flush,
           "tools": {n: {k: v for k, v in t.items() if k != "output"} for n, t in tools.items()},
           "targets": [{"target": t, "value": v, "status": s} for t, v, s in tg]}
    with open(os.path.join(args.out, "text_compare.json"), "w") as fh:
        json.dump(raw, fh, indent=1, default=str)
    failed = [n for n, r in corpora.items() if "error" in r]
    if failed:
        print("failed corpora: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
