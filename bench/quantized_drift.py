#!/usr/bin/env python3
"""SQ8 stores whose data moves, and the search speed beside them, for one
build of the module against another.

Quality (L2, 16 dimensions, standard-normal records; "old" records around the
origin, "new" ones shifted by a constant in every dimension; seeded, so every
module sees the same data):
  1. two batches: 2,000 old records in one set(ids=, vectors=), 2,000 new ones
     (+5) in a second; of 100 searches (k 10) for stored old vectors, how many
     return only new records, the old-side recall@10, and the same count with
     a filter that admits every record and through hybrid_sparse_search (the
     searched record first: how many of 100);
  2. shifted small flushes: 3,000 old records in one batch, then 200 rounds of
     1-4 records at +60, each round flushed; 20 fresh old-side queries per
     round: how many return any far record, and the first round that does;
  3. one batch old-first (1,000 + 1,000 at +3): new-side recall@10 of 100
     fresh new-side queries, then after optimize(); the same batch shuffled;
     the same records by single sets, then after optimize(); and the records
     after a reopen's rebuild, a compaction and a merge_from.
Speed: the clustered set of bench/data.py (--qps-n x 128), metadata
{"cat": p % 10, "rare": p % 100} over a shuffled permutation p of the
records; QPS of one query per call, unfiltered and with {"cat": 3} (10 %) and
{"rare": 7} (1 %), with recall@10 against the exact answer, on a store of
default settings (no quantization) built in one batch, and on an SQ8 store
built in two batches of half the records each (two segments, each with its
own quantizer). The first module builds and saves the stores once, and every
module searches those very files (their format is the same), so that no
difference between two parallel builds of a graph enters the figures; the
modules are measured in turn, round by round (--rounds; each module leads
every other round, as the first measured in a round runs slower), each round
in a fresh child process that reopens the saved stores; medians over the rounds,
and the first module's QPS over each other's (wall clock, and the calling
thread's CPU time, which a loaded machine moves less).

Usage: quantized_drift.py --module DIR [--module DIR]... [--out DIR]
                          [--qps-n 100000] [--queries 1000] [--rounds 15]
                          [--cache DIR] [--no-qps] [--no-quality]
The first --module is "new", the others are named by their folders. Writes
DIR/quantized_drift.json and .md when --out is given.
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

K = 10
D = 16
QPS_DIMS = 128


# ---- quality (child) ----

def normal(seed, n, shift):
    return (np.random.default_rng(seed).standard_normal((n, D)) + shift).astype(np.float32)


def exact_top(data, queries, k=K):
    d2 = ((queries[:, None, :].astype(np.float64) - data[None, :, :]) ** 2).sum(-1)
    return np.argsort(d2, axis=1, kind="stable")[:, :k]


def recall(db, ids, data, queries):
    truth = exact_top(data, queries)
    found = 0
    for q, want in zip(queries, truth):
        got = {h["id"] for h in db.search(q.tolist(), K)}
        found += len(got & {ids[i] for i in want})
    return found / (K * len(queries))


def two_batches(vorbix):
    old, new = normal(1, 2000, 0.0), normal(2, 2000, 5.0)
    a_ids = [f"a{i}" for i in range(2000)]
    b_ids = [f"b{i}" for i in range(2000)]
    db = vorbix.open(":memory:", dimensions=D, quantization=True)
    db.set(ids=a_ids, vectors=old, metadatas=[{"n": i} for i in range(2000)])
    db.set(ids=b_ids, vectors=new, metadatas=[{"n": i} for i in range(2000)])
    db.set_sparse("a0", {999: 1.0})
    probes = range(0, 2000, 20)
    only_new = only_new_filtered = hybrid_first = 0
    for i in probes:
        q = old[i].tolist()
        if all(h["id"].startswith("b") for h in db.search(q, K)):
            only_new += 1
        hits = db.search(q, K, filter={"n": {"$gte": 0}})
        if all(h["id"].startswith("b") for h in hits):
            only_new_filtered += 1
        fused = db.hybrid_sparse_search(q, {7: 1.0}, k=K, alpha=0.5)
        if fused and fused[0]["id"] == a_ids[i]:
            hybrid_first += 1
    queries = old[list(probes)] + 0.05
    both = np.concatenate([old, new])
    return {"only_new_of_100": only_new,
            "old_side_recall": recall(db, a_ids + b_ids, both, queries),
            "only_new_of_100_broad_filter": only_new_filtered,
            "hybrid_sparse_first_of_100": hybrid_first}


def small_flushes(vorbix, folder):
    rng = np.random.default_rng(3)
    old = normal(4, 3000, 0.0)
    db = vorbix.open(os.path.join(folder, "flushes"), dimensions=D, quantization=True)
    db.set(ids=[f"o{i}" for i in range(3000)], vectors=old)
    far_searches = 0
    first_round = None
    for r in range(200):
        count = int(rng.integers(1, 5))
        far = (rng.standard_normal((count, D)) + 60.0).astype(np.float32)
        db.set(ids=[f"f{r}_{j}" for j in range(count)], vectors=far)
        db.flush()
        for q in rng.standard_normal((20, D)).astype(np.float32):
            if any(h["id"].startswith("f") for h in db.search(q.tolist(), K)):
                far_searches += 1
                if first_round is None:
                    first_round = r + 1
    frozen = db.info().get("frozen_segment_count")
    db.close()
    return {"far_searches_of_4000": far_searches, "first_round": first_round,
            "frozen_segments_at_end": frozen}


def one_batch(vorbix, folder):
    old, new = normal(5, 1000, 0.0), normal(6, 1000, 3.0)
    data = np.concatenate([old, new])
    ids = [f"r{i}" for i in range(2000)]
    queries = normal(7, 100, 3.0)
    out = {}

    db = vorbix.open(":memory:", dimensions=D, quantization=True)
    db.set(ids=ids, vectors=data)
    out["batch_old_first"] = recall(db, ids, data, queries)
    db.optimize()
    out["batch_old_first_after_optimize"] = recall(db, ids, data, queries)

    order = np.random.default_rng(8).permutation(2000)
    db = vorbix.open(":memory:", dimensions=D, quantization=True)
    db.set(ids=[ids[i] for i in order], vectors=data[order])
    out["batch_shuffled"] = recall(db, ids, data, queries)

    path = os.path.join(folder, "single")
    db = vorbix.open(path, dimensions=D, quantization=True)
    for i in range(2000):
        db.set(ids[i], data[i].tolist())
    out["single_sets"] = recall(db, ids, data, queries)
    other = vorbix.open(":memory:", dimensions=D, quantization=True)
    other.merge_from(db)
    out["merge_from_single_sets"] = recall(other, ids, data, queries)
    db.delete("r0")
    db.set("r0", data[0].tolist())
    db.compact()
    out["single_sets_after_compact"] = recall(db, ids, data, queries)
    db.optimize()
    out["single_sets_after_optimize"] = recall(db, ids, data, queries)
    db.close()
    # Graph files out of step with the records: the open rebuilds the graph from them.
    shutil.rmtree(path + ".segments", ignore_errors=True)
    db = vorbix.open(path, dimensions=D, quantization=True)
    out["reopen_rebuild"] = recall(db, ids, data, queries)
    db.close()
    return out


def quality_child():
    import vorbix
    folder = tempfile.mkdtemp(prefix="quantized_drift_")
    try:
        result = {"two_batches": two_batches(vorbix),
                  "small_flushes": small_flushes(vorbix, folder),
                  "one_batch": one_batch(vorbix, folder)}
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(result))


# ---- speed (children) ----

FILTERS = {"none": None, "10%": ("cat", 10, 3), "1%": ("rare", 100, 7)}


def qps_data(cache, n, queries):
    folder = os.path.join(cache, f"qps-{n}x{QPS_DIMS}-q{queries}")
    if os.path.exists(os.path.join(folder, "truth.json")):
        return folder
    import data as bench_data
    os.makedirs(folder, exist_ok=True)
    vectors, q, _ = bench_data.synthetic(n, QPS_DIMS, queries)
    perm = np.random.default_rng(9).permutation(n)
    truth = {}
    for name, f in FILTERS.items():
        admitted = np.arange(n) if f is None else np.nonzero(perm % f[1] == f[2])[0]
        top = []
        for start in range(0, len(q), 50):
            block = q[start:start + 50].astype(np.float64)
            sub = vectors[admitted].astype(np.float64)
            d2 = (block ** 2).sum(1)[:, None] - 2 * block @ sub.T + (sub ** 2).sum(1)[None, :]
            top.extend(admitted[np.argsort(d2, axis=1, kind="stable")[:, :K]].tolist())
        truth[name] = top
    np.save(os.path.join(folder, "vectors.npy"), vectors)
    np.save(os.path.join(folder, "queries.npy"), q)
    np.save(os.path.join(folder, "perm.npy"), perm)
    with open(os.path.join(folder, "truth.json"), "w") as f:
        json.dump(truth, f)
    return folder


STORES = {"default": (False, 1), "sq8, two batches": (True, 2)}


def qps_build_child(data_dir, folder):
    import vorbix
    vectors = np.load(os.path.join(data_dir, "vectors.npy"))
    perm = np.load(os.path.join(data_dir, "perm.npy"))
    meta = [{"cat": int(p % 10), "rare": int(p % 100)} for p in perm]
    ids = [str(i) for i in range(len(vectors))]
    out = {}
    for kind, (quantization, batches) in STORES.items():
        start = time.perf_counter()
        db = vorbix.open(store_path(folder, kind), dimensions=QPS_DIMS,
                         quantization=quantization)
        cuts = np.linspace(0, len(vectors), batches + 1).astype(int)
        for a, b in zip(cuts[:-1], cuts[1:]):
            db.set(ids=ids[a:b], vectors=vectors[a:b], metadatas=meta[a:b])
        db.search(vectors[0].tolist(), K)
        db.close()
        out[kind] = time.perf_counter() - start
    print(json.dumps({"build_seconds": out}))


def qps_round_child(data_dir, folder):
    q = np.load(os.path.join(data_dir, "queries.npy"))
    with open(os.path.join(data_dir, "truth.json")) as f:
        truth = json.load(f)
    print(json.dumps({kind: qps_of_store(store_path(folder, kind), q, truth) for kind in STORES}))


def store_path(folder, kind):
    return os.path.join(folder, kind.replace(",", "").replace(" ", "_"))


def qps_of_store(path, q, truth):
    import vorbix
    db = vorbix.open(path)
    out = {}
    for name, f in FILTERS.items():
        flt = None if f is None else {f[0]: f[2]}
        queries = [v.tolist() for v in q]
        for v in queries[:50]:
            db.search(v, K, filter=flt)
        found = 0
        start, cpu_start = time.perf_counter(), time.thread_time()
        hits = [db.search(v, K, filter=flt) for v in queries]
        seconds, cpu = time.perf_counter() - start, time.thread_time() - cpu_start
        for got, want in zip(hits, truth[name]):
            found += len({int(h["id"]) for h in got} & set(want))
        out[name] = {"qps": len(queries) / seconds, "cpu_qps": len(queries) / cpu,
                     "recall": found / (K * len(queries))}
    db.close()
    return out


# ---- parent ----

def run_child(module, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(module)
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"child {args[0]} of {module} failed")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def module_names(modules):
    names = ["new"]
    for m in modules[1:]:
        names.append(os.path.basename(os.path.dirname(os.path.abspath(m))) or m)
    return names


def quality_table(names, results):
    rows = [("two batches: searches for stored old vectors returning only new records (of 100)",
             lambda r: r["two_batches"]["only_new_of_100"]),
            ("two batches: old-side recall@10", lambda r: r["two_batches"]["old_side_recall"]),
            ("two batches, filter admitting all: searches returning only new records (of 100)",
             lambda r: r["two_batches"]["only_new_of_100_broad_filter"]),
            ("two batches, hybrid_sparse_search: the searched record first (of 100)",
             lambda r: r["two_batches"]["hybrid_sparse_first_of_100"]),
            ("small flushes (+60): old-side searches returning far records (of 4,000)",
             lambda r: r["small_flushes"]["far_searches_of_4000"]),
            ("small flushes (+60): first round returning far records",
             lambda r: r["small_flushes"]["first_round"]),
            ("one batch old-first (+3): new-side recall@10",
             lambda r: r["one_batch"]["batch_old_first"]),
            ("  after optimize", lambda r: r["one_batch"]["batch_old_first_after_optimize"]),
            ("one batch shuffled: new-side recall@10", lambda r: r["one_batch"]["batch_shuffled"]),
            ("single sets old-first: new-side recall@10", lambda r: r["one_batch"]["single_sets"]),
            ("  merge_from into a new store", lambda r: r["one_batch"]["merge_from_single_sets"]),
            ("  after a compaction", lambda r: r["one_batch"]["single_sets_after_compact"]),
            ("  after optimize", lambda r: r["one_batch"]["single_sets_after_optimize"]),
            ("  reopened with the graph rebuilt", lambda r: r["one_batch"]["reopen_rebuild"])]
    lines = ["| figure | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for label, get in rows:
        cells = []
        for r in results:
            v = get(r)
            cells.append(f"{v:.3f}" if isinstance(v, float) else str(v))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def speed_table(names, rounds):
    """QPS by the wall clock and (in brackets) by the calling thread's CPU time, which a loaded
    machine moves less, with recall@10; the ratios of each module to the first, both ways."""
    lines = ["| store | filter | " + " | ".join(f"{n} QPS [cpu] (recall)" for n in names) +
             " | " + " | ".join(f"{names[0]} / {n} [cpu]" for n in names[1:]) + " |",
             "|---|---|" + "---|" * (2 * len(names) - 1)]
    for kind in STORES:
        for filt in FILTERS:
            cells, wall, cpu = [], {}, {}
            for n in names:
                wall[n] = statistics.median(r[kind][filt]["qps"] for r in rounds[n])
                cpu[n] = statistics.median(r[kind][filt]["cpu_qps"] for r in rounds[n])
                rec = statistics.median(r[kind][filt]["recall"] for r in rounds[n])
                cells.append(f"{wall[n]:.0f} [{cpu[n]:.0f}] ({rec:.4f})")
            first = names[0]
            ratios = [f"{wall[first] / wall[n]:.3f}x [{cpu[first] / cpu[n]:.3f}x]"
                      for n in names[1:]]
            lines.append(f"| {kind} | {filt} | " + " | ".join(cells) + " | " +
                         " | ".join(ratios) + " |")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="+")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--out")
    ap.add_argument("--qps-n", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--cache", default=os.path.join(HERE, ".cache"))
    ap.add_argument("--no-qps", action="store_true")
    ap.add_argument("--no-quality", action="store_true")
    args = ap.parse_args()
    if args.child:
        task, *rest = args.child
        {"quality": quality_child, "qps-build": qps_build_child,
         "qps-round": qps_round_child}[task](*rest)
        return
    if not args.module:
        raise SystemExit("at least one --module")
    names = module_names(args.module)
    report = {"modules": dict(zip(names, map(os.path.abspath, args.module)))}
    lines = ["# SQ8 stores whose data moves (bench/quantized_drift.py)", ""]
    if not args.no_quality:
        results = [run_child(m, "quality") for m in args.module]
        report["quality"] = dict(zip(names, results))
        lines += ["## Quality", ""] + quality_table(names, results) + [""]
    if not args.no_qps:
        data_dir = qps_data(args.cache, args.qps_n, args.queries)
        work = tempfile.mkdtemp(prefix="quantized_drift_qps_")
        try:
            report["build"] = run_child(args.module[0], "qps-build", data_dir, work)
            rounds = {n: [] for n in names}
            pairs = list(zip(names, args.module))
            for r in range(args.rounds):
                # Each module leads in turn: the one measured first in a round runs slower.
                for n, m in pairs[r % len(pairs):] + pairs[:r % len(pairs)]:
                    rounds[n].append(run_child(m, "qps-round", data_dir, work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        report["speed_rounds"] = rounds
        lines += [f"## Speed: clustered {args.qps_n:,} x {QPS_DIMS}, {args.queries} queries, "
                  f"k {K}, ef_search 100, medians of {args.rounds} rounds", ""]
        lines += speed_table(names, rounds) + [""]
    text = "\n".join(lines)
    print(text)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "quantized_drift.json"), "w") as f:
            json.dump(report, f, indent=1)
        with open(os.path.join(args.out, "quantized_drift.md"), "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
