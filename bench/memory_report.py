"""Resident memory per vector after a build and after a reopen, reopen time,
and where the bytes go.

Each measurement runs in a fresh process, as bench/compare.py does: a build
child inserts the clustered set of bench/data.py with one batch `set`
(metadata {"cat", "rare"}), answers one query and flushes; reopen children
open the saved store, answer the first query (timed together with the open)
and then the rest. RSS is VmRSS growth from just before the store is created
(or opened) to after the queries, divided by N. The breakdown splits the
growth into heap bytes in use, heap bytes freed but kept by the allocator,
other anonymous memory and mapped file pages (smaps_rollup, mallinfo2), and
lists the store's own counts from `info()` and the files' sizes.

Usage: PYTHONPATH=build/bench/python python3 bench/memory_report.py
       [--n 100000] [--d 128] [--runs 3] [--quantized] [--dir D] [--module-path P ...]
Several --module-path values are measured alternately, run by run (before and
after builds side by side).
"""
import argparse
import ctypes
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rollup():
    """Anonymous and file-backed resident bytes of the process."""
    out = {}
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[0] in ("Rss:", "Anonymous:", "Shared_Clean:",
                                                    "Private_Clean:", "Private_Dirty:"):
                    out[parts[0][:-1]] = int(parts[1]) * 1024
    except OSError:
        pass
    return out


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def heap():
    """(bytes in use, bytes free but held) of the C heap, all arenas."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd, m.fordblks


def snapshot():
    used, free = heap()
    r = rollup()
    return {"rss": status_kb("VmRSS") * 1024, "heap_used": used, "heap_free": free,
            "anon": r.get("Anonymous", 0), "file": r.get("Rss", 0) - r.get("Anonymous", 0)}


def delta(after, before, n):
    return {k: (after[k] - before[k]) / n for k in after}


def file_sizes(directory):
    sizes = {}
    for root, _, files in os.walk(directory):
        for name in files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, directory)
            key = rel.split(os.sep)[0] if os.sep in rel else rel
            if key.endswith(".segments"):
                key = key + "/" + ("segment_*.bin" if name.startswith("segment_") else name)
            sizes[key] = sizes.get(key, 0) + os.lstat(p).st_size
    return sizes


def child_build(args):
    sys.path.insert(0, HERE)
    import numpy as np  # noqa: F401
    import data as bench_data
    import vorbix

    data, queries = bench_data.synthetic(args.n, args.d, 10)[:2]
    metas = [bench_data.metadata(i) for i in range(args.n)]
    ids = [str(i) for i in range(args.n)]
    before = snapshot()
    kwargs = {"quantization": True} if args.quantized else {}
    db = vorbix.open(os.path.join(args.dir, "db"), dimensions=args.d, **kwargs)
    t0 = time.perf_counter()
    db.set(ids=ids, vectors=data, metadatas=metas)
    insert_s = time.perf_counter() - t0
    db.search(queries[0], k=10)
    after = snapshot()
    info = db.info()
    db.flush()
    db.close()
    return {"build": delta(after, before, args.n), "info": info, "insert_s": insert_s}


def child_reopen(args):
    sys.path.insert(0, HERE)
    import numpy as np  # noqa: F401
    import data as bench_data
    import vorbix

    queries = bench_data.synthetic(args.n, args.d, 1000)[1]
    before = snapshot()
    t0 = time.perf_counter()
    db = vorbix.open(os.path.join(args.dir, "db"))
    t1 = time.perf_counter()
    db.search(queries[0], k=10)
    t2 = time.perf_counter()
    for q in queries[1:]:
        db.search(q, k=10)
    after = snapshot()
    out = {"open_s": t1 - t0, "open_query_s": t2 - t0, "reopen": delta(after, before, args.n),
           "info": db.info()}
    db.close()
    return out


def run_child(module_path, mode, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = module_path
    cmd = [sys.executable, __file__, "--child", mode, "--n", str(args.n), "--d", str(args.d),
           "--dir", args.dir] + (["--quantized"] if args.quantized else [])
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def fmt_row(d):
    return " ".join(f"{k}={v:8.1f}" for k, v in d.items())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--d", type=int, default=128)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--module-path", action="append", default=None)
    ap.add_argument("--quantized", action="store_true", help="an SQ8 store")
    ap.add_argument("--child", default=None)
    args = ap.parse_args()
    if args.child:
        fn = child_build if args.child == "build" else child_reopen
        print(json.dumps(fn(args)))
        return
    paths = args.module_path or [os.environ.get("PYTHONPATH", "")]
    root = args.dir or tempfile.mkdtemp(prefix="vx_mem_")
    results = {p: {"build": [], "reopen": [], "open_s": [], "open_query_s": [], "insert_s": []}
               for p in paths}
    sizes = {}
    for run in range(args.runs):
        for p in paths:
            d = os.path.join(root, f"m{paths.index(p)}")
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            a = argparse.Namespace(**vars(args))
            a.dir = d
            b = run_child(p, "build", a)
            results[p]["build"].append(b["build"])
            results[p]["insert_s"].append(b["insert_s"])
            results[p]["info"] = b["info"]
            sizes[p] = file_sizes(d)
            for _ in range(args.runs if run == 0 else 1):
                r = run_child(p, "reopen", a)
                for k in ("open_s", "open_query_s"):
                    results[p][k].append(r[k])
                results[p]["reopen"].append(r["reopen"])
            print(f"run {run + 1}/{args.runs} {p}: build rss/vec "
                  f"{b['build']['rss']:.0f}, reopen rss/vec {r['reopen']['rss']:.0f}, "
                  f"open+query {r['open_query_s']:.4f} s", flush=True)
    med = lambda rows, k: statistics.median(x[k] for x in rows)  # noqa: E731
    print(f"\nN = {args.n}, d = {args.d}, load {os.getloadavg()[0]:.2f}; "
          "bytes per vector, medians")
    for p in paths:
        r = results[p]
        print(f"\n== {p}")
        for phase in ("build", "reopen"):
            keys = r[phase][0].keys()
            print(f"  {phase:7s}", " ".join(f"{k}={med(r[phase], k):.0f}" for k in keys))
        print(f"  open {statistics.median(r['open_s']):.4f} s, open + first query "
              f"{statistics.median(r['open_query_s']):.4f} s "
              f"(runs {len(r['open_query_s'])}); insert {statistics.median(r['insert_s']):.3f} s")
        info = r["info"]
        print(f"  info: vector_bytes/vec {info['vector_bytes'] / args.n:.0f}, "
              f"graph_bytes/vec {info['graph_bytes'] / args.n:.0f}")
        total = sum(sizes[p].values())
        print(f"  disk {total / args.n:.0f} B/vec: " + ", ".join(
            f"{k} {v / args.n:.0f}" for k, v in sorted(sizes[p].items())))
    if not args.dir:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
