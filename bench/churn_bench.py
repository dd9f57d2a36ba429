#!/usr/bin/env python3
"""Searches after churn, two builds side by side: short result lists after deletes and vector
updates, recall after deletes and rewrites against the same store optimized, search speed on a
store with tombstones against it compacted, filtered searches on an SQ8 store (distance error,
recall, speed at equal recall), records that a batch gives their first dense vector, and a
distinct vector added after many identical ones. Writes <out>/churn_bench.md (also printed)
and <out>/churn_bench.json.

Every build runs in a child process of its own (PYTHONPATH set to its --module directory), the
builds alternately, round by round; the figures are medians over the rounds. The first
--module is reported as "new", the second as "today".

Usage: churn_bench.py --module build/bench/python --module /work/base/build/bench/python
                      [--rounds 3] [--n 20000] [--out bench/results] [--quick]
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
QPS_PASSES = 5


# ---- the child: one build, one round of every case ----


def exact_top_k(vectors, queries, k, metric):
    """Row numbers of the k nearest rows, float64; NaN (a zero row under cosine) last."""
    v = vectors.astype(np.float64)
    out = []
    for q in queries.astype(np.float64):
        if metric == "l2":
            dist = ((v - q) ** 2).sum(axis=1)
        elif metric == "cosine":
            with np.errstate(invalid="ignore", divide="ignore"):
                dist = 1.0 - (v @ q) / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
            dist = np.where(np.isnan(dist), np.inf, dist)
        else:
            dist = -(v @ q)
        out.append(np.argsort(dist, kind="stable")[:k].tolist())
    return out


def exact_distance(metric, q, v):
    q = q.astype(np.float64)
    v = v.astype(np.float64)
    if metric == "l2":
        return float(np.sqrt(((q - v) ** 2).sum()))
    if metric == "cosine":
        return float(1.0 - q @ v / (np.linalg.norm(q) * np.linalg.norm(v)))
    return float(-(q @ v))


def qps(fn, queries):
    """Median queries per second over QPS_PASSES passes of single searches."""
    rates = []
    for _ in range(QPS_PASSES):
        t = time.perf_counter()
        for q in queries:
            fn(q)
        rates.append(len(queries) / (time.perf_counter() - t))
    return statistics.median(rates)


class Live:
    """The store's records as the benchmark wrote them: current vectors by row, live rows."""

    def __init__(self, vectors):
        self.vectors = vectors.copy()
        self.live = np.ones(len(vectors), dtype=bool)

    def rows(self):
        return np.flatnonzero(self.live)

    def recall(self, db, queries, metric, ef=None, flt=None, admit=None):
        rows = self.rows() if admit is None else np.intersect1d(self.rows(), admit)
        truth = exact_top_k(self.vectors[rows], queries, K, metric)
        hits = 0
        for q, t in zip(queries, truth):
            want = {int(rows[i]) for i in t}
            got = {int(h["id"][1:]) for h in db.search(q, K, ef=ef, filter=flt)}
            hits += len(got & want)
        return hits / (K * len(queries))


def build(vorbix, vectors, metric="l2", quantization=False, metadata=False, path=":memory:"):
    db = vorbix.open(path, dimensions=vectors.shape[1], metric=metric, quantization=quantization)
    metas = [bench_data.metadata(i) for i in range(len(vectors))] if metadata else None
    db.set(ids=[f"r{i}" for i in range(len(vectors))], vectors=vectors, metadatas=metas)
    return db


def short_queries(db, queries):
    """Queries (of len(queries)) with fewer than min(k, live) hits, and the fewest hits."""
    want = min(K, db.count())
    lengths = [len(db.search(q, K)) for q in queries]
    return sum(n < want for n in lengths), min(lengths)


def case_short_lists(vorbix, args):
    data, queries, more = bench_data.synthetic(args.n, 96, 100, args.n)
    rng = np.random.default_rng(11)
    order = rng.permutation(args.n)
    out = {}
    db = build(vorbix, data)
    deleted = 0
    for share in (5, 10, 20):
        upto = args.n * share // 100
        db.delete([f"r{i}" for i in order[deleted:upto]])
        deleted = upto
        out[f"deletes_{share}"] = short_queries(db, queries)
    db = build(vorbix, data)
    updates = args.n // 4
    for i in order[:updates]:
        db.update(f"r{i}", vector=more[i])
    out["updates"] = short_queries(db, queries)
    out["updates_count"] = int(updates)
    return out


def case_recall_after_rewrites(vorbix, args):
    data, queries, more = bench_data.synthetic(args.n, 96, 200, args.n)
    rng = np.random.default_rng(12)
    order = rng.permutation(args.n)
    tenth = args.n // 10
    out = {}
    for metric in ("l2", "cosine", "ip"):
        db = build(vorbix, data, metric)
        live = Live(data)
        db.delete([f"r{i}" for i in order[:tenth]])
        live.live[order[:tenth]] = False
        for i in order[tenth:2 * tenth]:
            db.update(f"r{i}", vector=more[i])
            live.vectors[i] = more[i]
        churned = live.recall(db, queries, metric)
        db.optimize()
        out[metric] = {"churned": churned, "optimized": live.recall(db, queries, metric)}
    return out


def case_qps_tombstones(vorbix, args):
    """Two copies of one store with the same 20 % deleted, the second compacted; their passes
    over the queries alternate, so that a change in the machine's load touches both alike."""
    data, queries, _ = bench_data.synthetic(args.n, 96, 1000)
    order = np.random.default_rng(13).permutation(args.n)
    stores = []
    for _ in range(2):
        db = build(vorbix, data)
        db.delete([f"r{i}" for i in order[:args.n // 5]])
        stores.append(db)
    stores[1].compact()
    rates = [[], []]
    for _ in range(2 * QPS_PASSES):
        for db, out in zip(stores, rates):
            t = time.perf_counter()
            for q in queries:
                db.search(q, K)
            out.append(len(queries) / (time.perf_counter() - t))
    return {"tombstoned_qps": statistics.median(rates[0]),
            "compacted_qps": statistics.median(rates[1]),
            "ratio": statistics.median(a / b for a, b in zip(*rates))}


# The filters of the SQ8 case: half the records (the graphs' post-filter road, whatever the ef)
# and a tenth (a walk at small ef, the exact scan of the admitted records from ef 20 on).
SQ8_FILTERS = {"half": ({"cat": {"$lt": 5}}, "cat < 5 (50 %)", lambda i: i % 10 < 5),
               "tenth": ({"cat": 3}, "cat = 3 (10 %)", lambda i: i % 10 == 3)}


def case_filtered_sq8(vorbix, args):
    """Gaussian vectors in 32 dimensions: SQ8 estimates are far off there, so distances and
    rankings show whether the hits were rescored."""
    rng = np.random.default_rng(14)
    data = rng.standard_normal((args.n, 32)).astype(np.float32)
    queries = rng.standard_normal((200, 32)).astype(np.float32)
    db = build(vorbix, data, quantization=True, metadata=True)
    live = Live(data)
    out = {"unfiltered_recall": live.recall(db, queries, "l2")}
    for name, (flt, _, admits) in SQ8_FILTERS.items():
        admit = np.array([i for i in range(args.n) if admits(i)])
        sweep = []
        for ef in args.efs:
            err = 0.0
            for q in queries:
                for h in db.search(q, K, ef=ef, filter=flt):
                    exact = exact_distance("l2", q, data[int(h["id"][1:])])
                    err = max(err, abs(h["distance"] - exact) / exact if exact > 0 else 0.0)
            rate = qps(lambda q: db.search(q, K, ef=ef, filter=flt), queries)
            sweep.append({"ef": ef, "recall": live.recall(db, queries, "l2", ef, flt, admit),
                          "max_rel_error": err, "qps": rate})
        out[name] = sweep
    return out


def case_first_vectors(vorbix, args):
    out = {}
    for sparse_count in (2, 300):
        for where in ("memory", "path"):
            tmp = tempfile.mkdtemp(prefix="churn_bench_")
            path = ":memory:" if where == "memory" else os.path.join(tmp, "db")
            db = vorbix.open(path, dimensions=4)
            for i in range(sparse_count):
                db.set_sparse(f"s{i}", {i: 1.0})
            db.set(ids=["s0", "y"], vectors=[[10, 0, 0, 0], [0, 10, 0, 0]])
            top = lambda d: [(h["id"], h["distance"]) for h in d.search([10, 0, 0, 0], 1)]  # noqa: E731
            row = {"before": top(db)}
            if where == "path":
                db.close()
                db = vorbix.open(path)
                row["after_reopen"] = top(db)
                db.close()
            shutil.rmtree(tmp, ignore_errors=True)
            out[f"{where}_{sparse_count}"] = row
    return out


def case_identical(vorbix, args):
    """A distinct vector added after n identical ones: found at k = 1 with ef = 2 (n + 1)?"""
    out = []
    for n in (16, 32, 33, 48, 49, 64, 100):
        for road in ("single sets", "one batch"):
            db = vorbix.open(":memory:", dimensions=4)
            ids = [f"same{i}" for i in range(n)] + ["odd"]
            vectors = [[1.0, 1.0, 1.0, 1.0]] * n + [[5.0, 0.0, 0.0, 0.0]]
            if road == "one batch":
                db.set(ids=ids, vectors=vectors)
            else:
                for i, v in zip(ids, vectors):
                    db.set(i, v)
            found = db.search([5.0, 0.0, 0.0, 0.0], 1, ef=2 * (n + 1))[0]["id"] == "odd"
            everyone = len(db.search([5.0, 0.0, 0.0, 0.0], n + 1, ef=2 * (n + 1)))
            out.append({"n": n, "road": road, "found_at_k1": found, "hits_at_k_all": everyone})
    return out


CASES = {"short": case_short_lists, "recall": case_recall_after_rewrites,
         "qps": case_qps_tombstones, "sq8": case_filtered_sq8, "first": case_first_vectors,
         "identical": case_identical}


def child(args):
    import vorbix

    out = {"module": vorbix.__file__}
    for name in args.cases:
        out[name] = CASES[name](vorbix, args)
    print(json.dumps(out))


# ---- the parent: rounds, medians, the report ----


def run_child(module, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = module
    cmd = [sys.executable, __file__, "--child", "--n", str(args.n),
           "--cases", ",".join(args.cases), "--efs", ",".join(map(str, args.efs))]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{module}: the child failed\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def med(rounds, get):
    return statistics.median(get(r) for r in rounds)


def fmt(x, digits=4):
    return f"{x:.{digits}g}"


def equal_recall_qps(sweep, recall):
    """The QPS at the smallest ef whose recall reaches `recall` (None when none does)."""
    for point in sweep:
        if point["recall"] >= recall - 1e-9:
            return point["qps"]
    return None


def report(results, args):
    new, today = results["new"], results["today"]
    lines = ["# Searches after churn", "",
             f"New: {new[0]['module']}; today: {today[0]['module']}. {os.cpu_count()} CPUs; load "
             f"at start {results['load_start']:.2f}, at end {results['load_end']:.2f}; medians of "
             f"{len(new)} rounds, the two builds alternately. Clustered sets of bench/data.py, "
             f"{args.n:,} records, k = {K}, default ef (100) unless named.", ""]
    if "short" in args.cases:
        lines += ["## Queries (of 100) with fewer than min(k, live) hits (96 dimensions, in memory)",
                  "", "| after | today | new | target |", "|---|---|---|---|"]
        for key, label in (("deletes_5", "5 % deleted"), ("deletes_10", "10 % deleted"),
                           ("deletes_20", "20 % deleted"),
                           ("updates", f"{new[0]['short']['updates_count']:,} vector updates")):
            cell = lambda rs: (f"{med(rs, lambda r: r['short'][key][0]):g} (fewest hits "  # noqa: E731
                               f"{med(rs, lambda r: r['short'][key][1]):g})")
            lines.append(f"| {label} | {cell(today)} | {cell(new)} | 0 |")
        lines.append("")
    if "recall" in args.cases:
        lines += ["## Recall@10 after 10 % deletes and 10 % re-vectored records (96 dimensions)", "",
                  "| metric | today | today after optimize() | new | new after optimize() | "
                  "target |", "|---|---|---|---|---|---|"]
        for metric in ("l2", "cosine", "ip"):
            g = lambda rs, k: fmt(med(rs, lambda r: r["recall"][metric][k]))  # noqa: E731
            lines.append(f"| {metric} | {g(today, 'churned')} | {g(today, 'optimized')} | "
                         f"{g(new, 'churned')} | {g(new, 'optimized')} | within 0.01 of "
                         "optimize() |")
        lines.append("")
    if "qps" in args.cases:
        lines += ["## Unfiltered search QPS with 20 % tombstones against the store compacted "
                  "(96 dimensions, single queries)", "",
                  "| build | tombstoned | compacted | ratio | target |", "|---|---|---|---|---|"]
        for name, rs in (("today", today), ("new", new)):
            t = med(rs, lambda r: r["qps"]["tombstoned_qps"])
            c = med(rs, lambda r: r["qps"]["compacted_qps"])
            ratio = med(rs, lambda r: r["qps"]["ratio"])
            lines.append(f"| {name} | {t:.0f} | {c:.0f} | {ratio:.3f}× | ≥ 0.8× |")
        lines += ["", "Today's tombstoned store answers with fewer hits (see above).", ""]
    if "sq8" in args.cases:
        unf_t = med(today, lambda r: r["sq8"]["unfiltered_recall"])
        unf_n = med(new, lambda r: r["sq8"]["unfiltered_recall"])
        lines += [f"## Filtered search on an SQ8 store with rescoring ({args.n:,} Gaussian vectors "
                  "of 32 dimensions, 200 queries)", "",
                  f"Unfiltered recall@10 on the same store at the default ef: today {fmt(unf_t)}, "
                  f"new {fmt(unf_n)}.", ""]
        for name, (_, label, _) in SQ8_FILTERS.items():
            lines += [f"### {label}", "",
                      "| ef | today recall | new recall | today max rel. error | "
                      "new max rel. error | today QPS | new QPS |",
                      "|---|---|---|---|---|---|---|"]
            sweeps = {}
            for build_name, rs in (("today", today), ("new", new)):
                sweeps[build_name] = [
                    {k: med(rs, lambda r: r["sq8"][name][i][k])
                     for k in ("recall", "max_rel_error", "qps")} for i in range(len(args.efs))]
            for i, ef in enumerate(args.efs):
                t, n = sweeps["today"][i], sweeps["new"][i]
                lines.append(f"| {ef} | {fmt(t['recall'])} | {fmt(n['recall'])} | "
                             f"{t['max_rel_error']:.2e} | {n['max_rel_error']:.2e} | "
                             f"{t['qps']:.0f} | {n['qps']:.0f} |")
            best_today = max(p["recall"] for p in sweeps["today"])
            at_today = equal_recall_qps(sweeps["today"], best_today)
            at_new = equal_recall_qps(sweeps["new"], best_today)
            lines.append("")
            if at_new and at_today:
                lines.append(f"At today's best recall ({fmt(best_today)}), the smallest ef that "
                             f"reaches it: today {at_today:.0f} QPS, new {at_new:.0f} QPS, "
                             f"{at_new / at_today:.3f}× (target ≥ 0.8×).")
            if 100 in args.efs:
                i = args.efs.index(100)
                lines.append(f"At the default ef: filtered recall today "
                             f"{fmt(sweeps['today'][i]['recall'])}, new "
                             f"{fmt(sweeps['new'][i]['recall'])}, against unfiltered "
                             f"{fmt(unf_n)}; largest relative distance error today "
                             f"{sweeps['today'][i]['max_rel_error']:.2e}, new "
                             f"{sweeps['new'][i]['max_rel_error']:.2e} (target ≤ 1e-5).")
            lines.append("")
    if "first" in args.cases:
        lines += ["## A batch gives sparse-only records their first dense vector", "",
                  "`set_sparse` s0 .. s{n-1}, then `set(ids=[\"s0\", \"y\"], vectors=[[10, 0, 0, 0], "
                  "[0, 10, 0, 0]])`; the top hit of `search([10, 0, 0, 0], 1)` (target: s0 at 0).",
                  "", "| store | today | new |", "|---|---|---|"]
        show = lambda row: ", ".join(f"{k}: {v[0][0]} at {v[0][1]:g}" for k, v in row.items())  # noqa: E731
        for key in new[-1]["first"]:
            lines.append(f"| {key.replace('_', ', ')} sparse-only | {show(today[-1]['first'][key])} | "
                         f"{show(new[-1]['first'][key])} |")
        lines.append("")
    if "identical" in args.cases:
        lines += ["## A distinct vector added after n identical ones (m = 16, not a target)", "",
                  "Found at k = 1 with ef = 2 (n + 1); hits returned for k = n + 1.", "",
                  "| n | road | today found | new found | today hits | new hits |",
                  "|---|---|---|---|---|---|"]
        for a, b in zip(today[-1]["identical"], new[-1]["identical"]):
            lines.append(f"| {a['n']} | {a['road']} | {a['found_at_k1']} | {b['found_at_k1']} | "
                         f"{a['hits_at_k_all']} | {b['hits_at_k_all']} |")
        lines.append("")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", action="append", default=None,
                   help="a directory holding the vorbix module; the first is new, the second today")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--n", type=int, default=20_000)
    p.add_argument("--efs", default="10,20,50,100,200,400")
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--quick", action="store_true", help="5,000 records, one round")
    p.add_argument("--child", action="store_true")
    args = p.parse_args()
    args.cases = args.cases.split(",")
    args.efs = [int(x) for x in args.efs.split(",")]
    if args.child:
        child(args)
        return
    if args.quick:
        args.n, args.rounds = 5_000, 1
    modules = args.module or [os.environ.get("PYTHONPATH", "")]
    if len(modules) != 2:
        p.error("two --module directories: the new build, then today's")
    results = {"load_start": os.getloadavg()[0], "new": [], "today": [], "n": args.n}
    for r in range(args.rounds):
        for label, module in (("new", modules[0]), ("today", modules[1])):
            t = time.perf_counter()
            results[label].append(run_child(module, args))
            print(f"round {r + 1}/{args.rounds} {label}: {time.perf_counter() - t:.1f} s",
                  flush=True)
    results["load_end"] = os.getloadavg()[0]
    write_results(args.out, "churn_bench", report(results, args), results)


if __name__ == "__main__":
    main()
