#!/usr/bin/env python3
"""What one small change costs in a large store on a path, two builds side by side: the flush
after one changed record against writing and syncing a copy of the files that flush must write,
search_text and close after one write, the bytes one flush writes, the bytes merges write over
a stream of one-record flushes and the recall and search speed after it, the load of records
with text in lists of 10,000, the open of a store with one hub of many edges, and the second
flush right after a flushed bulk load of the WordNet glosses (Debian wordnet-base). Writes
<out>/one_change.md (also printed) and <out>/one_change.json.

Every case runs in a child process of its own (PYTHONPATH set to its --module directory,
pinned with taskset to --cpus), the two builds one after the other, case by case; each open is
timed in a fresh child. The first --module is reported as "new", the second as "today".

The store: n records of the clustered synthetic set, each with a 10-word text from a 5,000-word
vocabulary and metadata {cat, rare, name (unique), group, flag, price}, loaded in lists of
10,000; then sparse vectors for the first 100,000 and one hub with edges to them; flushed.

Usage: one_change.py --module build/bench/python --module /work/base/build/bench/python
                     [--cases store1m,store100k,store300k,hub,wordnet] [--rounds 5]
                     [--flushes 1000] [--flushes-today 20] [--cpus 0-3] [--out bench/results]
                     [--quick]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import data as bench_data  # noqa: E402
from results_file import write_results  # noqa: E402

K = 10
LIST = 10_000
SIDE = 100_000  # records with a sparse vector, and the hub's edges
VOCAB = [f"w{i:04d}x" for i in range(5000)]
QUERIES = 100


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def timed(fn):
    t = time.perf_counter()
    value = fn()
    return time.perf_counter() - t, value


def written_bytes():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split(":")[1])
    return 0


def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass  # removed meanwhile (a merge's file)
    return total


def copy_and_sync(paths):
    """Seconds to write and sync a copy of each file (read into memory first, not timed)."""
    blobs = [(p, open(p, "rb").read()) for p in paths if os.path.exists(p)]
    t = time.perf_counter()
    for p, blob in blobs:
        fd = os.open(p + ".copy", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        view = memoryview(blob)
        at = 0
        while at < len(view):
            at += os.write(fd, view[at:at + (1 << 20)])
        os.fsync(fd)
        os.close(fd)
    elapsed = time.perf_counter() - t
    for p, _ in blobs:
        os.unlink(p + ".copy")
    return elapsed


def meta(i):
    return {"cat": i % 10, "rare": i % 100, "name": f"item{i}", "group": f"g{i % 1000}",
            "flag": i % 2 == 0, "price": (i * 7919) % 10007 / 10.0}


def texts_for(n, seed=1):
    words = np.random.default_rng(seed).integers(0, len(VOCAB), size=(n, 10))
    return [" ".join(VOCAB[j] for j in row) for row in words]


def exact_top_k(data, queries, k):
    d64 = data.astype(np.float64)
    sq = (d64 * d64).sum(axis=1)
    return [set(np.argpartition(sq - 2.0 * (d64 @ q), k)[:k].tolist())
            for q in queries.astype(np.float64)]


def qps(db, queries):
    passes = []
    for _ in range(5):
        t = time.perf_counter()
        for q in queries:
            db.search(q, k=K)
        passes.append(len(queries) / (time.perf_counter() - t))
    return med(passes)


def recall(db, queries, truth, row_of):
    hits = 0
    for q, want in zip(queries, truth):
        hits += len({row_of[r["id"]] for r in db.search(q, k=K)} & want)
    return hits / (K * len(queries))


# ---- the children ----


def load_store(vorbix, path, n, d):
    """The store described above; returns it, its vectors, the queries, further vectors and
    the seconds of each 100,000 records loaded."""
    data, queries, more = bench_data.synthetic(n, d, QUERIES, 20_000)
    texts = texts_for(n)
    db = vorbix.open(path, dimensions=d)
    per_100k = []
    mark = time.perf_counter()
    for s in range(0, n, LIST):
        db.set([{"id": f"r{i}", "vector": data[i], "metadata": meta(i), "text": texts[i]}
                for i in range(s, min(n, s + LIST))])
        if (s + LIST) % 100_000 == 0 or s + LIST >= n:
            now = time.perf_counter()
            per_100k.append(now - mark)
            mark = now
    rng = np.random.default_rng(5)
    t_side = time.perf_counter()
    for i in range(min(SIDE, n)):
        dims = np.sort(rng.choice(30_000, size=20, replace=False))
        db.set_sparse(f"r{i}", {int(k): float(v) for k, v in zip(dims, rng.random(20))},
                      metadata=meta(i))
    db.add_edges([{"from_id": "hub", "to_id": f"r{i}", "edge_type": "t"}
                  for i in range(min(SIDE, n))])
    side_s = time.perf_counter() - t_side
    t_flush, _ = timed(db.flush)
    return db, data, queries, more, {"load_per_100k_s": per_100k, "load_s": sum(per_100k),
                                     "side_s": side_s, "first_flush_s": t_flush}


def case_store(vorbix, a):
    tmp = tempfile.mkdtemp(prefix="one_change_", dir=a.tmp)
    path = os.path.join(tmp, "db")
    try:
        db, data, queries, more, out = load_store(vorbix, path, a.n, a.d)
        db.flush()
        files = [path + ".vorb", path + ".records"]
        out["vorb_bytes"] = tree_bytes(path + ".vorb")
        out["segments_bytes"] = tree_bytes(path + ".segments")
        added = {}  # id -> vector of every record written after the load
        extra = iter(range(len(more)))

        def one_record(prefix, r):
            i = next(extra)
            added[f"{prefix}{r}"] = more[i]
            db.set(f"{prefix}{r}", more[i], meta(a.n + i))

        # One changed record and a flush, then the copy of what that flush had to write.
        rounds = []
        for r in range(a.rounds):
            one_record("f", r)
            before = written_bytes()
            t, _ = timed(db.flush)
            wrote = written_bytes() - before
            records = os.path.exists(path + ".records")
            rounds.append({"flush_s": t, "written": wrote, "records_file": records,
                           "copy_s": copy_and_sync(files),
                           "copy_bytes": sum(tree_bytes(p) for p in files)})
        out["flush_rounds"] = rounds
        out["flush_s"] = med([x["flush_s"] for x in rounds])
        out["copy_s"] = med([x["copy_s"] for x in rounds])
        out["written_per_flush"] = med([x["written"] for x in rounds])
        out["copy_bytes"] = med([x["copy_bytes"] for x in rounds])
        if not a.full:
            db.close()
            return out

        # search_text right after one write with text.
        texts = []
        for r in range(a.rounds):
            i = next(extra)
            added[f"t{r}"] = more[i]
            db.set([{"id": f"t{r}", "vector": more[i], "text": f"fresh{r} {VOCAB[r]}"}])
            t, hits = timed(lambda: db.search_text(f"fresh{r}", K))
            assert hits and hits[0]["id"] == f"t{r}", hits
            texts.append(t)
        out["search_text_rounds_s"] = texts
        out["search_text_s"] = med(texts)

        # A stream of one-record flushes: the bytes of every segment file it makes.
        seen = {name: tree_bytes(os.path.join(path + ".segments", name))
                for name in os.listdir(path + ".segments")}
        made = 0
        stream = []

        def scan():
            nonlocal made
            for name in os.listdir(path + ".segments"):
                if name.endswith(".bin") and name not in seen:
                    seen[name] = tree_bytes(os.path.join(path + ".segments", name))
                    made += seen[name]

        for r in range(a.flushes):
            one_record("s", r)
            t, _ = timed(db.flush)
            stream.append(t)
            scan()
        db.flush()
        db.flush()
        scan()
        out["stream_flushes"] = a.flushes
        out["stream_flush_s"] = med(stream)
        out["stream_segment_bytes"] = made
        out["segments_bytes_after"] = tree_bytes(path + ".segments")
        out["segments_after_stream"] = db.info().get("frozen_segment_count")

        every = np.concatenate([data, np.array(list(added.values()), dtype=np.float32)])
        row_of = {f"r{i}": i for i in range(a.n)}
        row_of.update({name: a.n + j for j, name in enumerate(added)})
        truth = exact_top_k(every, queries, K)
        out["recall"] = recall(db, queries, truth, row_of)
        out["qps"] = qps(db, queries)
        t, _ = timed(db.optimize)
        out["optimize_s"] = t
        out["recall_optimized"] = recall(db, queries, truth, row_of)
        out["qps_optimized"] = qps(db, queries)

        # close after one change (each round reopens, untimed).
        closes = []
        for r in range(a.rounds):
            one_record("c", r)
            t, _ = timed(db.close)
            closes.append(t)
            db = vorbix.open(path)
        db.close()
        out["close_rounds_s"] = closes
        out["close_s"] = med(closes)
        return out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


CHILD_OPEN = """
import json, sys, time
import vorbix
t = time.perf_counter()
db = vorbix.open({path!r})
opened = time.perf_counter() - t
print(json.dumps({{"open_s": opened, "edges": db.edge_count(),
                  "degree": db.node_degree("hub", direction="outgoing")}}))
"""


def case_hub(vorbix, a):
    out = {}
    for edges in a.hub_edges:
        tmp = tempfile.mkdtemp(prefix="one_change_hub_", dir=a.tmp)
        path = os.path.join(tmp, "db")
        try:
            db = vorbix.open(path, dimensions=8)
            db.add_edges([{"from_id": "hub", "to_id": f"n{i}", "edge_type": f"t{i % 3}",
                           "weight": 1.0 + i % 7} for i in range(edges)])
            db.flush()
            db.close()
            opens = [json.loads(subprocess.run(
                [sys.executable, "-c", CHILD_OPEN.format(path=path)], capture_output=True,
                text=True, check=True).stdout.strip().splitlines()[-1]) for _ in range(a.rounds)]
            assert all(o["edges"] == edges and o["degree"] == edges for o in opens), opens
            out[str(edges)] = med([o["open_s"] for o in opens])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return out


def case_wordnet(vorbix, a):
    # Every gloss, each with a vector of the synthetic set (the texts are what is measured).
    glosses = bench_data.wordnet_glosses(bench_data.WORDNET_DIR)
    n = min(len(glosses), 20_000) if a.quick else len(glosses)
    vectors, _, _ = bench_data.synthetic(n, 128, 1)
    rounds = []
    for _ in range(a.rounds):
        tmp = tempfile.mkdtemp(prefix="one_change_wordnet_", dir=a.tmp)
        path = os.path.join(tmp, "db")
        try:
            db = vorbix.open(path, dimensions=128)
            for s in range(0, n, LIST):
                db.set([{"id": f"g{i}", "vector": vectors[i], "text": glosses[i]}
                        for i in range(s, min(n, s + LIST))])
            first, _ = timed(db.flush)
            segments = db.info().get("frozen_segment_count")
            second, _ = timed(db.flush)
            third, _ = timed(db.flush)
            rounds.append({"first_s": first, "second_s": second, "third_s": third,
                           "segments_before_second": segments,
                           "segments_after": db.info().get("frozen_segment_count")})
            db.close()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return {"records": n, "rounds": rounds, "second_s": med([r["second_s"] for r in rounds]),
            "first_s": med([r["first_s"] for r in rounds])}


CASES = {
    "store1m": dict(n=1_000_000, d=96, full=True),
    "store100k": dict(n=100_000, d=96, full=False),
    "store300k": dict(n=300_000, d=32, full=False),
    "hub": {},
    "wordnet": {},
}


def child(a):
    import vorbix
    a.__dict__.update(CASES[a.case])
    if a.case.startswith("store"):
        if a.quick:
            a.n = a.n // 100
        result = case_store(vorbix, a)
    elif a.case == "hub":
        result = case_hub(vorbix, a)
    else:
        result = case_wordnet(vorbix, a)
    print(json.dumps(result), flush=True)


def run_child(module, a, case, flushes):
    env = dict(os.environ, PYTHONPATH=module)
    cmd = ["taskset", "-c", a.cpus, sys.executable, os.path.abspath(__file__), "--child",
           "--case", case, "--rounds", str(a.rounds), "--flushes", str(flushes),
           "--hub-edges", ",".join(map(str, a.hub_edges)), "--tmp", a.tmp, "--cache", a.cache]
    if a.quick:
        cmd.append("--quick")
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"{case} child failed ({done.returncode})")
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- the report ----


def fmt(x, unit=" s", digits=4):
    if x is None:
        return "n/a"
    if isinstance(x, float):
        return f"{x:.{digits}g}{unit}"
    return f"{x}{unit}"


def mb(x):
    return "n/a" if x is None else f"{x / 1e6:.1f} MB"


def ratio(a, b):
    return None if a is None or not b else a / b


def report(results, a):
    new, today = results["new"], results["today"]
    lines = ["# One small change in a large store", "",
             f"Pinned to CPUs {a.cpus} ({len(os.sched_getaffinity(0))} visible to the parent); "
             f"load at start {results['load_start']:.2f}, at end {results['load_end']:.2f}; "
             f"medians of {a.rounds} rounds; each copy is measured in the same process right "
             "after the flush it is compared with.", "",
             "| figure | today | new | target |", "|---|---|---|---|"]

    def row(figure, t, n, target):
        lines.append(f"| {figure} | {t} | {n} | {target} |")

    def flush_cell(s):
        if not s:
            return "n/a"
        return (f"{fmt(s['flush_s'])} = {fmt(ratio(s['flush_s'], s['copy_s']), '×')} the copy "
                f"({fmt(s['copy_s'])})")

    for case, label in (("store1m", "1,000,000 × 96"), ("store100k", "100,000 × 96"),
                        ("store300k", "300,000 × 32")):
        if case in new:
            row(f"`flush` after 1 changed record, {label}", flush_cell(today.get(case)),
                flush_cell(new[case]), "≤ 1.5× the copy")
    s_new, s_today = new.get("store1m"), today.get("store1m")
    if s_new:
        def cell(s, key, unit=" s"):
            return fmt(s.get(key), unit) if s else "n/a"

        row("`search_text` after one write, 1M", cell(s_today, "search_text_s"),
            cell(s_new, "search_text_s"), "≤ the flush target + 10 ms "
            f"({fmt(1.5 * s_new['copy_s'] + 0.010)})")
        row("`close` after one change, 1M", cell(s_today, "close_s"), cell(s_new, "close_s"),
            f"≤ 1.5× the flush target ({fmt(2.25 * s_new['copy_s'])})")

        def bytes_cell(s):
            if not s:
                return "n/a"
            return (f"{mb(s['written_per_flush'])} (P.vorb + P.records {mb(s['copy_bytes'])}, "
                    f"P.segments {mb(s['segments_bytes'])})")

        row("bytes written per one-record flush, 1M", bytes_cell(s_today), bytes_cell(s_new),
            "≤ P.vorb + P.records + 5 % of P.segments")

        def stream_cell(s):
            if not s:
                return "n/a"
            scaled = s["stream_segment_bytes"] * a.flushes / max(1, s["stream_flushes"])
            note = "" if s["stream_flushes"] == a.flushes else \
                f" over {s['stream_flushes']} flushes, ×{a.flushes // s['stream_flushes']} = " \
                f"{mb(scaled)}"
            return (f"{mb(s['stream_segment_bytes'])}{note} = "
                    f"{fmt(ratio(scaled, s['segments_bytes']), '×')} P.segments "
                    f"({mb(s['segments_bytes'])}); {s['segments_after_stream']} segments")

        row(f"segment bytes written over {a.flushes} one-record flushes, 1M",
            stream_cell(s_today), stream_cell(s_new), "≤ 3× the size of P.segments")

        def recall_cell(s):
            if not s:
                return "n/a"
            return (f"recall {fmt(s['recall'], '')} (optimized {fmt(s['recall_optimized'], '')}"
                    f"), {fmt(s['qps'], ' QPS', 5)} = "
                    f"{fmt(ratio(s['qps'], s['qps_optimized']), '×')} optimized")

        row("recall@10 and QPS after the stream, against exact and the store after "
            "`optimize()`", recall_cell(s_today), recall_cell(s_new),
            "within 0.005; ≥ 0.8×")

        def load_cell(s):
            if not s:
                return "n/a"
            p = s["load_per_100k_s"]
            return (f"{fmt(s['load_s'])}, last 100k {fmt(ratio(p[-1], p[0]), '×')} the first "
                    f"({fmt(p[0])} → {fmt(p[-1])})")

        row("loading 1M records with text in lists of 10,000", load_cell(s_today),
            load_cell(s_new), "≤ 150 s, last 100k ≤ 1.5× the first")
    h_new, h_today = new.get("hub"), today.get("hub")
    if h_new:
        def hub_cell(h):
            if not h:
                return "n/a"
            return " / ".join(fmt(h[str(e)]) for e in a.hub_edges)

        row(f"open with a hub of {' / '.join(f'{e:,}' for e in a.hub_edges)} edges",
            hub_cell(h_today), hub_cell(h_new), "≤ 0.6 s at 200,000; 2× edges ≤ 2.5× time")
    w_new, w_today = new.get("wordnet"), today.get("wordnet")
    if w_new:
        def wordnet_cell(w):
            if not w:
                return "n/a"
            return (f"{fmt(w['second_s'])} (first {fmt(w['first_s'])}; segments "
                    f"{w['rounds'][0]['segments_before_second']} → "
                    f"{w['rounds'][0]['segments_after']})")

        row(f"second `flush()` right after a flushed bulk load of {w_new['records']:,} texts",
            wordnet_cell(w_today), wordnet_cell(w_new), "≤ 0.5 s")
    lines.append("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", action="append", default=None,
                   help="a directory holding the vorbix module; the first is new, the second today")
    p.add_argument("--cases", default="store1m,store100k,store300k,hub,wordnet")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--flushes", type=int, default=1000)
    p.add_argument("--flushes-today", type=int, default=20,
                   help="one-record flushes of the 1M stream for today's build (each writes the "
                        "whole graph again); the report scales its bytes")
    p.add_argument("--hub-edges", default="10000,30000,100000,200000")
    p.add_argument("--cpus", default="0-3")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--tmp", default=None)
    p.add_argument("--cache", default=os.path.join(HERE, ".cache"))
    p.add_argument("--quick", action="store_true", help="stores of 1/100 the size, 2 rounds")
    p.add_argument("--child", action="store_true")
    p.add_argument("--case", default=None)
    a = p.parse_args()
    a.hub_edges = [int(x) for x in a.hub_edges.split(",")]
    a.tmp = a.tmp or tempfile.gettempdir()
    if a.child:
        child(a)
        return
    if a.quick:
        a.rounds, a.flushes, a.flushes_today = 2, 20, 5
        a.hub_edges = [1000, 2000]
    modules = a.module or []
    if len(modules) != 2:
        p.error("two --module directories: the new build, then today's")
    results = {"load_start": os.getloadavg()[0], "new": {}, "today": {}}
    for case in a.cases.split(","):
        for label, module in (("today", modules[1]), ("new", modules[0])):
            flushes = a.flushes if label == "new" else a.flushes_today
            t = time.perf_counter()
            results[label][case] = run_child(module, a, case, flushes)
            print(f"{case} {label}: {time.perf_counter() - t:.1f} s "
                  f"{json.dumps(results[label][case])}", flush=True)
    results["load_end"] = os.getloadavg()[0]
    results["args"] = {k: v for k, v in vars(a).items() if k not in ("child", "case")}
    write_results(a.out, "one_change", report(results, a), results)


if __name__ == "__main__":
    main()
