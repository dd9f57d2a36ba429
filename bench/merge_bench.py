#!/usr/bin/env python3
"""Flush, text search and reopen after small changes to a large store on a path: what a
one-record change, a batch, a crash with a few logged writes and a stream of small batches
cost against a full build of the same vectors, measured side by side in one run. Writes
<out>/merge_bench.md (also printed) and <out>/merge_bench.json.

Module under test: the `vorbix` that `python3` imports (`make bench-configure`, then
PYTHONPATH=build/bench/python). Every open is timed in a fresh child process; the kill cases
end a child with os._exit after acknowledged single writes, which leaves exactly what a kill -9
leaves (the log synced, nothing flushed).

Usage: merge_bench.py [--out DIR] [--n 100000] [--d 128] [--sets synthetic,wordnet]
                      [--rounds 7] [--million] [--quick] [--skip text,kill,small,recall]
"""
import argparse
import json
import os
import resource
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
WORDS = ["milk", "bread", "cheese", "apple", "river", "stone", "cloud", "green", "quick",
         "silver", "north", "paper", "glass", "tiger", "ocean", "maple"]


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(fn):
    t = time.perf_counter()
    value = fn()
    return time.perf_counter() - t, value


def median(xs):
    return statistics.median(xs) if xs else None


def vectors_for(set_name, n, d, queries, extra=0, cache=None):
    """(data, queries, more): n rows, the queries and `extra` further rows. The WordNet set
    holds out only a few thousand glosses, so its further rows are the last of n + extra."""
    if set_name == "synthetic":
        return bench_data.synthetic(n, d, queries, extra)
    rows, q, _ = bench_data.wordnet(n + extra, d, queries, 0, cache_dir=cache)
    return rows[:n], q, rows[n:]


def exact_top_k(data, queries, k):
    """Ids (row numbers) of the k nearest rows by L2, float64."""
    d64 = data.astype(np.float64)
    sq = (d64 * d64).sum(axis=1)
    out = []
    for q in queries.astype(np.float64):
        dist = sq - 2.0 * (d64 @ q)
        out.append(set(np.argpartition(dist, k)[:k].tolist()))
    return out


def recall(db, queries, truth, names, ef=None):
    hits = 0
    for q, want in zip(queries, truth):
        got = {names[r["id"]] for r in db.search(q, k=K, ef=ef)}
        hits += len(got & want)
    return hits / (K * len(queries))


def text_of(i):
    rng = np.random.default_rng(i)
    return " ".join(WORDS[j] for j in rng.integers(0, len(WORDS), size=8))


# ---- the cases, each in its own process where an open is timed ----


def build_store(vorbix, path, data, ids=None, metadata=False):
    db = vorbix.open(path, dimensions=data.shape[1])
    ids = ids or [f"v{i}" for i in range(data.shape[0])]
    metas = [bench_data.metadata(i) for i in range(data.shape[0])] if metadata else None
    t_set, _ = timed(lambda: db.set(ids=ids, vectors=data, metadatas=metas))
    t_flush, _ = timed(db.flush)
    return db, t_set, t_flush


def case_flush_rounds(vorbix, tmp, data, more, rounds):
    """A full build, then rounds of one-record set + flush, then rounds of a 1,000-vector
    batch + flush, and the merge CPU between two flushes with nothing changed."""
    path = os.path.join(tmp, "flush")
    db, t_set, t_flush = build_store(vorbix, path, data)
    out = {"build_set_s": t_set, "build_flush_s": t_flush, "build_s": t_set + t_flush}
    one = []
    for r in range(rounds):
        t_s, _ = timed(lambda: db.set(f"new{r}", more[r]))
        t_f, _ = timed(db.flush)
        one.append({"set_s": t_s, "flush_s": t_f})
    # The first round's flush only starts the merge; every later one waits for the one before.
    out["one_record_rounds"] = one
    out["one_record_flush_s"] = median([x["set_s"] + x["flush_s"] for x in one[1:]])
    db.flush()
    c0 = cpu_seconds()
    db.flush()
    time.sleep(1.0)
    db.flush()
    out["idle_cpu_s"] = cpu_seconds() - c0
    out["idle_segments"] = db.info().get("frozen_segment_count")

    batch = []
    offset = rounds
    for r in range(rounds):
        rows = more[offset + r * 1000: offset + (r + 1) * 1000]
        ids = [f"b{r}_{i}" for i in range(len(rows))]
        t_s, _ = timed(lambda: db.set(ids=ids, vectors=rows))
        t_f, _ = timed(db.flush)
        batch.append({"set_s": t_s, "flush_s": t_f})
    out["batch_rounds"] = batch
    out["batch_flush_s"] = median([x["set_s"] + x["flush_s"] for x in batch[1:]])
    db.close()
    shutil.rmtree(path + ".segments", ignore_errors=True)
    for f in os.listdir(tmp):
        if f.startswith("flush"):
            p = os.path.join(tmp, f)
            shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
    return out


def case_recall(vorbix, tmp, data, more, queries, rounds):
    """Recall@10 of a store grown by `rounds` batches of 1,000 with a flush after each, against
    a store built in one batch from the same vectors; both against the exact answer."""
    path = os.path.join(tmp, "grown")
    grown, _, _ = build_store(vorbix, path, data)
    added = more[:rounds * 1000]
    for r in range(rounds):
        rows = added[r * 1000:(r + 1) * 1000]
        grown.set(ids=[f"v{data.shape[0] + r * 1000 + i}" for i in range(len(rows))],
                  vectors=rows)
        grown.flush()
    every = np.concatenate([data, added])
    names = {f"v{i}": i for i in range(every.shape[0])}
    truth = exact_top_k(every, queries, K)
    one = vorbix.open(":memory:", dimensions=every.shape[1])
    one.set(ids=[f"v{i}" for i in range(every.shape[0])], vectors=every)
    out = {"grown_recall": recall(grown, queries, truth, names),
           "one_batch_recall": recall(one, queries, truth, names),
           # At the smallest beam the graphs' own quality shows, unmasked by a wide search.
           "grown_recall_ef10": recall(grown, queries, truth, names, ef=K),
           "one_batch_recall_ef10": recall(one, queries, truth, names, ef=K),
           "grown_segments": grown.info().get("frozen_segment_count"),
           "rounds": rounds, "vectors": int(every.shape[0])}
    grown.close()
    return out


def case_text(vorbix, tmp, n, d, rounds):
    """n records with text; then rounds of one item with text + search_text."""
    path = os.path.join(tmp, "text")
    db = vorbix.open(path, dimensions=d)
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((n, d)).astype(np.float32)
    t0 = time.perf_counter()
    step = 1000
    for s in range(0, n, step):
        db.set([{"id": f"t{i}", "vector": vectors[i], "text": text_of(i)}
                for i in range(s, min(n, s + step))])
    db.flush()
    load_s = time.perf_counter() - t0
    times = []
    for r in range(rounds):
        v = rng.standard_normal(d).astype(np.float32)
        t, hits = timed(lambda: (db.set([{"id": f"fresh{r}", "vector": v,
                                          "text": f"fresh{r} milk"}]),
                                 db.search_text(f"fresh{r}", 10))[1])
        assert hits and hits[0]["id"] == f"fresh{r}", hits
        times.append(t)
    db.close()
    return {"text_records": n, "text_load_s": load_s, "text_rounds_s": times,
            "text_set_search_s": median(times[1:])}


CHILD_OPEN = """
import sys, time, json
sys.path.insert(0, {here!r})
import numpy as np
import vorbix
q = np.load({query!r})
t0 = time.perf_counter()
db = vorbix.open({path!r}, dimensions={d})
t1 = time.perf_counter()
hits = db.search(q, k=10)
t2 = time.perf_counter()
print(json.dumps({{"open_s": t1 - t0, "open_query_s": t2 - t0, "len": len(db),
                  "segments": db.info().get("frozen_segment_count")}}))
"""

CHILD_WRITE = """
import os, sys
sys.path.insert(0, {here!r})
import numpy as np
import vorbix
rows = np.load({rows!r})
db = vorbix.open({path!r}, dimensions={d})
op = {op!r}
if op == "delete":
    db.delete("v11")
elif op == "update":
    db.update("v12", metadata={{"changed": True}})
elif op == "replace":
    db.set("v13", rows[0])
elif op == "writes":
    for i, v in enumerate(rows):
        db.set(f"w{{i}}", v)
os._exit(0)
"""


def run_child(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1]) if out.stdout.strip() else None


def timed_opens(path, d, query_file, times):
    code = CHILD_OPEN.format(here=HERE, query=query_file, path=path, d=d)
    return [run_child(code) for _ in range(times)]


def case_kill(vorbix, tmp, rounds, quick):
    """160,000 x 64 (16,000 with --quick): clean open against opens after a kill with one logged
    delete, update or replace, and with 1,000 logged single writes."""
    n = 16_000 if quick else 160_000
    d = 64
    data, queries, more = bench_data.synthetic(n, d, 1, 1000)
    query_file = os.path.join(tmp, "q.npy")
    np.save(query_file, queries[0])
    rows_file = os.path.join(tmp, "rows.npy")
    out = {"kill_n": n, "kill_d": d}
    base = os.path.join(tmp, "kill_base")
    db, _, _ = build_store(vorbix, base, data, metadata=True)
    db.close()
    clean = timed_opens(base, d, query_file, rounds)
    out["clean_open_query_s"] = median([c["open_query_s"] for c in clean])
    out["clean_segments"] = clean[0]["segments"]
    for op, rows in [("delete", more[:1]), ("update", more[:1]), ("replace", more[:1]),
                     ("writes", more[:1000])]:
        path = os.path.join(tmp, f"kill_{op}")
        for f in os.listdir(tmp):
            if f.startswith("kill_base"):
                src = os.path.join(tmp, f)
                dst = os.path.join(tmp, f.replace("kill_base", f"kill_{op}", 1))
                shutil.copytree(src, dst) if os.path.isdir(src) else shutil.copy(src, dst)
        np.save(rows_file, rows)
        subprocess.run([sys.executable, "-c", CHILD_WRITE.format(
            here=HERE, rows=rows_file, path=path, d=d, op=op)], check=True)
        opened = timed_opens(path, d, query_file, rounds)
        out[f"{op}_open_query_s"] = median([c["open_query_s"] for c in opened])
        out[f"{op}_segments"] = opened[0]["segments"]
        out[f"{op}_len"] = opened[0]["len"]
    mem = vorbix.open(":memory:", dimensions=d)
    mem.set(ids=[f"v{i}" for i in range(n)], vectors=data)
    t, _ = timed(lambda: [mem.set(f"m{i}", v) for i, v in enumerate(more[:1000])])
    out["insert_1000_s"] = t
    return out


def case_small_batches(vorbix, tmp, data, more, queries, batches):
    """`batches` batches of 10 into a flushed store on a path: frozen segments once the merges
    are drained, and the search time against a store built in one batch."""
    path = os.path.join(tmp, "small")
    db, _, _ = build_store(vorbix, path, data)
    added = more[:batches * 10]
    t, _ = timed(lambda: [db.set(ids=[f"s{b}_{i}" for i in range(10)],
                                 vectors=added[b * 10:(b + 1) * 10]) for b in range(batches)])
    during = db.info().get("frozen_segment_count")
    db.flush()
    db.flush()
    after = db.info().get("frozen_segment_count")
    one = vorbix.open(":memory:", dimensions=data.shape[1])
    one.set(ids=[f"v{i}" for i in range(data.shape[0] + len(added))],
            vectors=np.concatenate([data, added]))

    def one_pass(store):
        t0 = time.perf_counter()
        for q in queries:
            store.search(q, k=K)
        return (time.perf_counter() - t0) / len(queries)

    # Alternating passes, so that a change in the machine's load touches both alike.
    one_pass(db), one_pass(one)
    grown_samples, one_samples = [], []
    for _ in range(9):
        grown_samples.append(one_pass(db))
        one_samples.append(one_pass(one))
    grown_s, one_s = median(grown_samples), median(one_samples)
    db.close()
    return {"small_batches": batches, "small_batches_s": t, "segments_before_drain": during,
            "segments_after_drain": after, "search_grown_s": grown_s, "search_one_s": one_s}


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt(x, unit=""):
    if x is None:
        return "n/a"
    if isinstance(x, float):
        return f"{x:.4g}{unit}"
    return f"{x}{unit}"


def markdown(results, args):
    lines = ["# Merges and flushes after small changes", "",
             f"Module: {results['module']}; {os.cpu_count()} CPUs; load at start "
             f"{results['load_start']:.2f}, at end {results['load_end']:.2f}; medians of "
             f"{args.rounds} rounds (the first round of each loop left out: it only starts a "
             f"merge).", ""]
    for s in results["sets"]:
        f = s.get("flush", {})
        lines += [f"## {s['name']}", "",
                  "| figure | value | against |", "|---|---|---|"]
        if f:
            lines.append(f"| full batch build (set + flush) | {fmt(f['build_s'], ' s')} | |")
            lines.append(f"| set one record + flush | {fmt(f['one_record_flush_s'], ' s')} | "
                         f"{fmt(ratio(f['one_record_flush_s'], f['build_s']))}× the build |")
            lines.append(f"| batch of 1,000 + flush | {fmt(f['batch_flush_s'], ' s')} | "
                         f"{fmt(ratio(f['batch_flush_s'], f['build_s']))}× the build |")
            lines.append(f"| CPU between two flushes, nothing changed (1 s apart) | "
                         f"{fmt(f['idle_cpu_s'], ' s')} | |")
        r = s.get("recall")
        if r:
            lines.append(f"| recall@10 (1,000 queries) after {r['rounds']} rounds of "
                         f"(1,000 + flush), default ef | "
                         f"{fmt(r['grown_recall'])} | one batch: {fmt(r['one_batch_recall'])}"
                         f" ({r['vectors']:,} vectors, {r['grown_segments']} segments) |")
            lines.append(f"| the same at ef 10 | {fmt(r['grown_recall_ef10'])} | one batch: "
                         f"{fmt(r['one_batch_recall_ef10'])} |")
        sb = s.get("small")
        if sb:
            lines.append(f"| {sb['small_batches']} batches of 10: frozen segments after drain | "
                         f"{sb['segments_after_drain']} | {sb['segments_before_drain']} before |")
            lines.append(f"| search after them, per query | {fmt(sb['search_grown_s'], ' s')} | "
                         f"{fmt(ratio(sb['search_grown_s'], sb['search_one_s']))}× the "
                         f"one-batch store |")
        lines.append("")
    t = results.get("text")
    if t:
        lines += ["## Text", "", f"{t['text_records']:,} records with text (loaded in "
                  f"{t['text_load_s']:.1f} s): set one item with text + search_text: "
                  f"{fmt(t['text_set_search_s'], ' s')} (median)", ""]
    k = results.get("kill")
    if k:
        lines += [f"## Open after a kill ({k['kill_n']:,} × {k['kill_d']})", "",
                  "| case | open + first query | against the clean open | frozen segments |",
                  "|---|---|---|---|",
                  f"| clean | {fmt(k['clean_open_query_s'], ' s')} | 1 | {k['clean_segments']} |"]
        for op in ["delete", "update", "replace"]:
            lines.append(f"| one logged {op} | {fmt(k[op + '_open_query_s'], ' s')} | "
                         f"{fmt(ratio(k[op + '_open_query_s'], k['clean_open_query_s']))}× | "
                         f"{k[op + '_segments']} |")
        bound = k["clean_open_query_s"] * 1.5 + k["insert_1000_s"]
        lines.append(f"| 1,000 logged single writes | {fmt(k['writes_open_query_s'], ' s')} | "
                     f"{fmt(ratio(k['writes_open_query_s'], bound))}× (1.5 × clean + 1,000 "
                     f"inserts = {bound:.3f} s) | {k['writes_segments']} |")
        lines.append("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--d", type=int, default=128)
    p.add_argument("--sets", default="synthetic,wordnet")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--recall-rounds", type=int, default=50)
    p.add_argument("--small-n", type=int, default=40_000)
    p.add_argument("--small-batches", type=int, default=200)
    p.add_argument("--million", action="store_true", help="the one-record flush at 1,000,000")
    p.add_argument("--quick", action="store_true", help="10,000 vectors, fewer rounds")
    p.add_argument("--skip", default="", help="comma list of text,kill,small,recall")
    p.add_argument("--cache", default=os.path.join(HERE, ".cache"))
    args = p.parse_args()
    if args.quick:
        args.n, args.rounds, args.recall_rounds = 10_000, 4, 5
        args.small_n, args.small_batches = 4_000, 40
    skip = set(filter(None, args.skip.split(",")))
    import vorbix

    results = {"module": vorbix.__file__, "load_start": os.getloadavg()[0], "sets": []}
    tmp = tempfile.mkdtemp(prefix="merge_bench_")
    try:
        extra = args.rounds + args.rounds * 1000 + args.recall_rounds * 1000
        for set_name in args.sets.split(","):
            try:
                # 1,000 queries: with 200, two builds of the same vectors differed by up to
                # 0.015 in recall on WordNet, more than the difference being measured.
                data, queries, more = vectors_for(set_name, args.n, args.d, 1000, extra,
                                                  args.cache)
            except (OSError, ImportError, ValueError) as e:
                print(f"{set_name}: skipped ({type(e).__name__}: {e})", flush=True)
                continue
            s = {"name": f"{set_name} {data.shape[0]:,} × {args.d}"}
            print(f"== {s['name']}", flush=True)
            s["flush"] = case_flush_rounds(vorbix, tmp, data, more, args.rounds)
            print(json.dumps(s["flush"]), flush=True)
            if "recall" not in skip:
                # A set with fewer further rows (WordNet) runs the rounds it has rows for.
                rounds = min(args.recall_rounds, len(more) // 1000)
                s["recall"] = case_recall(vorbix, tmp, data, more, queries, rounds)
                print(json.dumps(s["recall"]), flush=True)
            if "small" not in skip:
                small = data[:args.small_n]
                s["small"] = case_small_batches(vorbix, tmp, small, more, queries,
                                                args.small_batches)
                print(json.dumps(s["small"]), flush=True)
            results["sets"].append(s)
            shutil.rmtree(tmp)
            os.makedirs(tmp)
        if args.million:
            data, queries, more = bench_data.synthetic(1_000_000, args.d, 10, args.rounds)
            s = {"name": f"synthetic 1,000,000 × {args.d}"}
            f = case_flush_rounds(vorbix, tmp, data, np.concatenate(
                [more, bench_data.synthetic(10, args.d, 1, args.rounds * 1000 + 10)[2]]),
                args.rounds)
            s["flush"] = f
            results["sets"].append(s)
            print(json.dumps(f), flush=True)
        if "text" not in skip:
            results["text"] = case_text(vorbix, tmp, args.n, args.d, args.rounds)
            print(json.dumps(results["text"]), flush=True)
        if "kill" not in skip:
            results["kill"] = case_kill(vorbix, tmp, args.rounds, args.quick)
            print(json.dumps(results["kill"]), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    results["load_end"] = os.getloadavg()[0]
    write_results(args.out, "merge_bench", markdown(results, args), results)


if __name__ == "__main__":
    main()
