#!/usr/bin/env python3
# run_all: python
"""Reads, deletes and updates of the Python interface on a store on a path:
get latency, get_batch, items, full iteration (records and ids), counts with
and without a filter, batch and single deletes, metadata-only updates.

Reference points measured in the same run: building the same Python objects
from a NumPy array (the floor for get_batch and items), a pure-Python count
over the same metadata dicts, one fdatasync of a small write on the same file
system (the floor of a single durable change), and chromadb's embedded
persistent client when it is installed (skipped, and said so, otherwise).

Prints its figures and writes them to bench/results/reads.md.

Usage: reads.py [--n N] [--seed S] [--quick]
"""
import argparse
import os
import random
import statistics
import sys
import tempfile
import time

import numpy as np

import vorbix

DIMS = 128
SAMPLE = 10_000  # ids for get and get_batch, ids of the batch delete
SINGLES = 300  # single deletes and updates, each synced


def timed(fn, repeat=3):
    """Median wall time of fn() over `repeat` runs, and its last result."""
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, int(len(s) * 0.99))]


def per_call(fn, args):
    samples = []
    for a in args:
        t0 = time.perf_counter()
        fn(a)
        samples.append(time.perf_counter() - t0)
    return percentiles(samples)


def fdatasync_floor(directory, n=SINGLES):
    """p50/p99 of one small appended write plus fdatasync, as a log append is."""
    path = os.path.join(directory, "fdatasync.probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        samples = []
        for _ in range(n):
            t0 = time.perf_counter()
            os.write(fd, b"x" * 600)
            os.fdatasync(fd)
            samples.append(time.perf_counter() - t0)
    finally:
        os.close(fd)
        os.remove(path)
    return percentiles(samples)


def data(n, seed):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIMS), dtype=np.float32)
    ids = [f"id{i}" for i in range(n)]
    metadatas = [{"cat": i % 10, "rare": i % 100} for i in range(n)]
    return vectors, ids, metadatas


def run_vorbix(directory, vectors, ids, metadatas, seed):
    res = {}
    rnd = random.Random(seed)
    path = os.path.join(directory, "reads")
    db = vorbix.open(path, dimensions=DIMS)
    t0 = time.perf_counter()
    db.set(ids=ids, vectors=vectors, metadatas=metadatas)
    db.flush()
    res["load_s"] = time.perf_counter() - t0

    sample = rnd.sample(ids, SAMPLE)
    res["get_p50"], res["get_p99"] = per_call(db.get, sample)
    res["get_batch_s"], got = timed(lambda: db.get_batch(sample))
    assert all(g is not None for g in got)
    res["items_s"], items = timed(db.items)
    assert len(items) == len(ids)
    del items, got
    res["iter_s"], n_iter = timed(lambda: sum(1 for _ in db), repeat=1)
    res["ids_s"], n_ids = timed(lambda: sum(1 for _ in db.ids()))
    assert n_iter == n_ids == len(ids)
    res["count_s"], _ = timed(db.count, repeat=9)
    res["count_filter_s"], c = timed(lambda: db.count({"cat": 3}), repeat=5)
    assert c == len(ids) // 10

    updates = rnd.sample(ids, SINGLES)
    res["update_p50"], res["update_p99"] = per_call(
        lambda i: db.update(i, metadata={"cat": 11, "rare": 0}), updates)
    doomed = rnd.sample(ids, SAMPLE + SINGLES)
    t0 = time.perf_counter()
    assert db.delete(doomed[:SAMPLE]) == SAMPLE
    res["delete_batch_s"] = time.perf_counter() - t0
    res["delete_p50"], res["delete_p99"] = per_call(db.delete, doomed[SAMPLE:])
    db.close()
    return res


def run_floor(vectors, ids, metadatas, seed):
    """The same record dicts built straight from the array and the dicts."""
    res = {}
    rnd = random.Random(seed)
    picks = rnd.sample(range(len(ids)), SAMPLE)

    def build(rows):
        return [{"id": ids[i], "vector": vectors[i].tolist(), "metadata": dict(metadatas[i])}
                for i in rows]

    res["get_batch_s"], _ = timed(lambda: build(picks))
    res["items_s"], _ = timed(lambda: build(range(len(ids))))
    res["count_filter_s"], c = timed(
        lambda: sum(1 for m in metadatas if m.get("cat") == 3), repeat=5)
    assert c == len(ids) // 10
    return res


def run_chromadb(directory, vectors, ids, metadatas, seed):
    import chromadb
    from chromadb.config import Settings

    res = {}
    rnd = random.Random(seed)
    client = chromadb.PersistentClient(path=os.path.join(directory, "chroma"),
                                       settings=Settings(anonymized_telemetry=False))
    collection = client.create_collection("reads", embedding_function=None)
    try:
        chunk = client.get_max_batch_size()
    except AttributeError:
        chunk = client.max_batch_size
    for start in range(0, len(ids), chunk):
        collection.add(ids=ids[start:start + chunk], embeddings=vectors[start:start + chunk],
                       metadatas=metadatas[start:start + chunk])
    sample = rnd.sample(ids, SAMPLE)
    res["get_p50"], res["get_p99"] = per_call(
        lambda i: collection.get(ids=[i], include=["embeddings", "metadatas"]), sample[:1000])
    res["get_batch_s"], _ = timed(
        lambda: collection.get(ids=sample, include=["embeddings", "metadatas"]))
    res["count_s"], _ = timed(collection.count, repeat=9)
    updates = rnd.sample(ids, SINGLES)
    res["update_p50"], res["update_p99"] = per_call(
        lambda i: collection.update(ids=[i], metadatas=[{"cat": 11, "rare": 0}]), updates)
    doomed = rnd.sample(ids, SAMPLE + SINGLES)
    t0 = time.perf_counter()
    for start in range(0, SAMPLE, chunk):
        collection.delete(ids=doomed[start:min(start + chunk, SAMPLE)])
    res["delete_batch_s"] = time.perf_counter() - t0
    res["delete_p50"], res["delete_p99"] = per_call(
        lambda i: collection.delete(ids=[i]), doomed[SAMPLE:])
    return res


def us(seconds):
    return f"{seconds * 1e6:9.1f} us"


def ms(seconds):
    return f"{seconds * 1e3:9.1f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="20,000 records")
    args = parser.parse_args()
    n = 20_000 if args.quick else args.n
    global SAMPLE
    SAMPLE = min(SAMPLE, n // 4)

    vectors, ids, metadatas = data(n, args.seed)
    lines = [f"# Reads, deletes and updates: {n} x {DIMS} float32 records on a path, seed "
             f"{args.seed}", ""]

    def say(text=""):
        print(text)
        lines.append(text)

    with tempfile.TemporaryDirectory(dir=os.environ.get("VORBIX_BENCH_DIR")) as tmp:
        sync_p50, sync_p99 = fdatasync_floor(tmp)
        mine = run_vorbix(tmp, vectors, ids, metadatas, args.seed)
        floor = run_floor(vectors, ids, metadatas, args.seed)
        try:
            chroma = run_chromadb(tmp, vectors, ids, metadatas, args.seed)
        except ImportError as e:
            chroma = None
            say(f"chromadb: not installed ({e}); skipped")

    say("```")
    say(f"load (set of {n} + flush)      {ms(mine['load_s'])}")
    say(f"get                 p50 {us(mine['get_p50'])}   p99 {us(mine['get_p99'])}")
    say(f"get_batch {SAMPLE:>6} ids      {ms(mine['get_batch_s'])}   "
        f"floor {ms(floor['get_batch_s'])}   ratio {mine['get_batch_s'] / floor['get_batch_s']:.2f}")
    say(f"items() {n:>8}           {ms(mine['items_s'])}   "
        f"floor {ms(floor['items_s'])}   ratio {mine['items_s'] / floor['items_s']:.2f}")
    say(f"iter(db)                      {ms(mine['iter_s'])}   "
        f"vs items() {mine['iter_s'] / mine['items_s']:.2f}")
    say(f"ids()                         {ms(mine['ids_s'])}")
    say(f"count()                       {us(mine['count_s'])}")
    say(f"count({{'cat': 3}})             {ms(mine['count_filter_s'])}   pure Python "
        f"{ms(floor['count_filter_s'])}   speed-up "
        f"{floor['count_filter_s'] / mine['count_filter_s']:.1f}x")
    say(f"delete {SAMPLE} ids, one call    {ms(mine['delete_batch_s'])}   "
        f"{SAMPLE / mine['delete_batch_s']:,.0f} ids/s")
    say(f"delete one id       p50 {us(mine['delete_p50'])}   p99 {us(mine['delete_p99'])}")
    say(f"update metadata     p50 {us(mine['update_p50'])}   p99 {us(mine['update_p99'])}")
    say(f"fdatasync floor     p50 {us(sync_p50)}   p99 {us(sync_p99)}")
    say("```")
    say()
    say("Targets (reported, not asserted):")
    checks = [
        ("get_batch within 2x the object-building floor",
         mine["get_batch_s"] / floor["get_batch_s"], "<=", 2.0),
        ("items() within 2x the object-building floor", mine["items_s"] / floor["items_s"], "<=",
         2.0),
        ("full iteration within 3x items()", mine["iter_s"] / mine["items_s"], "<=", 3.0),
        ("count(filter) at least 5x the pure-Python count",
         floor["count_filter_s"] / mine["count_filter_s"], ">=", 5.0),
        ("batch delete at least 100,000 ids/s", SAMPLE / mine["delete_batch_s"], ">=", 100_000),
        ("single delete p50 within 1.5x one fdatasync", mine["delete_p50"] / sync_p50, "<=", 1.5),
        ("metadata update p50 within 1.5x one fdatasync", mine["update_p50"] / sync_p50, "<=",
         1.5),
    ]
    for label, value, op, target in checks:
        met = value <= target if op == "<=" else value >= target
        say(f"- {label}: {value:,.2f} ({'met' if met else 'NOT met'})")

    if chroma is not None:
        say()
        say("chromadb persistent client, vorbix time / chromadb time (below 1: vorbix faster):")
        for label, key in (("get p50", "get_p50"), (f"get of {SAMPLE} ids", "get_batch_s"),
                           ("count()", "count_s"), (f"delete of {SAMPLE} ids", "delete_batch_s"),
                           ("single delete p50", "delete_p50"),
                           ("metadata update p50", "update_p50")):
            say(f"- {label}: {mine[key] / chroma[key]:.3f}  "
                f"(vorbix {mine[key] * 1e3:.3f} ms, chromadb {chroma[key] * 1e3:.3f} ms)")

    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "reads.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
