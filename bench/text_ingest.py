"""Ingest of records with text: `set` of item lists with and without "text", in memory and on a
path (then `flush`), against chromadb's PersistentClient `add` with documents, embeddings and
metadata of the same data, and the per-call text writes (`update(id, text=...)` in a loop, one
item with text per `set`) beside the single-record `set(id, vector, metadata)`, whose one sync
per call they share. Every road runs in a child process of its own, the modules given by
--module (NAME=PYTHONPATH, e.g. old and new builds side by side) and the peer in turn, road by
road and repetition by repetition, so that the load of the machine falls on all alike; the
report gives medians and the ratios of one run.

  python3 bench/text_ingest.py --module old=/tree1/build/bench/python \\
      --module new=build/bench/python --out bench/results
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

# The child: builds the data from the seed (not timed), runs one road, prints one JSON line.
CHILD = r"""
import json, os, random, shutil, sys, tempfile, time
import numpy as np

road, n, dims, batch, words_path, seed = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                          int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
rng = np.random.default_rng(seed)
vectors = rng.standard_normal((n, dims), dtype=np.float32).tolist()
if os.path.exists(words_path):
    vocab = [w.strip() for w in open(words_path, encoding="utf-8", errors="ignore")
             if w.strip().isalpha() and w.strip().isascii()]
else:
    vocab = [f"w{i}" for i in range(50000)]
pick = random.Random(seed)
texts = [" ".join(pick.choice(vocab) for _ in range(12)) for _ in range(n)]
ids = [f"doc-{i}" for i in range(n)]
metas = [{"bucket": i % 10} for i in range(n)]
folder = tempfile.mkdtemp(prefix="text_ingest_", dir=os.environ.get("BENCH_TMP"))

def items(lo, hi, with_text):
    out = []
    for i in range(lo, hi):
        item = {"id": ids[i], "vector": vectors[i], "metadata": metas[i]}
        if with_text:
            item["text"] = texts[i]
        out.append(item)
    return out

calls = n
if road == "chromadb":
    import chromadb
    client = chromadb.PersistentClient(path=folder)
    col = client.create_collection("bench", metadata={"hnsw:space": "l2"})
    start = time.perf_counter()
    for lo in range(0, n, batch):
        hi = min(n, lo + batch)
        col.add(ids=ids[lo:hi], embeddings=vectors[lo:hi], documents=texts[lo:hi],
                metadatas=metas[lo:hi])
    elapsed = time.perf_counter() - start
else:
    import vorbix
    kind, where = road.rsplit("_", 1)
    path = ":memory:" if where == "memory" else os.path.join(folder, "db")
    db = vorbix.open(path, dimensions=dims)
    if kind in ("update", "single", "plainone"):
        # A store of n records with text, then `calls` per-call writes with a new text each.
        for lo in range(0, n, batch):
            db.set(items(lo, min(n, lo + batch), True))
        db.flush()
        calls = min(n, 1000)
        start = time.perf_counter()
        for j in range(calls):
            i = (j * 7919) % n
            if kind == "update":
                db.update(ids[i], text=texts[(i + 1) % n])
            elif kind == "plainone":
                db.set(ids[i], vectors[(i + 1) % n], metas[i])
            else:
                db.set([{"id": ids[i], "vector": vectors[i], "metadata": metas[i],
                         "text": texts[(i + 1) % n]}])
        elapsed = time.perf_counter() - start
    else:
        start = time.perf_counter()
        for lo in range(0, n, batch):
            db.set(items(lo, min(n, lo + batch), kind == "text"))
        if where == "path":
            db.flush()
        elapsed = time.perf_counter() - start
        if kind == "text":
            # The load is whole: every text is found.
            assert [h["id"] for h in db.search_text(texts[n // 2], 1)] == [ids[n // 2]]
    db.close()
shutil.rmtree(folder, ignore_errors=True)
print(json.dumps({"road": road, "n": n, "calls": calls, "seconds": elapsed,
                  "per_s": calls / elapsed}))
"""

ROADS = [
    # (road, size option, peer): memory roads at --n-memory, path roads at --n-path.
    ("text_memory", "n_memory"),
    ("plain_memory", "n_memory"),
    ("text_path", "n_path"),
    ("plain_path", "n_path"),
    ("update_path", "n_calls_store"),
    ("single_path", "n_calls_store"),
    ("plainone_path", "n_calls_store"),
]


def run_child(pythonpath, road, n, args):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    out = subprocess.run(
        [sys.executable, "-c", CHILD, road, str(n), str(args.dims), str(args.batch), args.words,
         str(args.seed)],
        env=env, check=True, capture_output=True, text=True, timeout=args.timeout)
    return json.loads(out.stdout.strip().splitlines()[-1])


def module_file(pythonpath):
    out = subprocess.run([sys.executable, "-c", "import vorbix; print(vorbix.__file__)"],
                         env=dict(os.environ, PYTHONPATH=pythonpath), capture_output=True,
                         text=True, check=True)
    return out.stdout.strip()


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--module", action="append", required=True,
                   help="NAME=PYTHONPATH of a vorbix build; give several to compare")
    p.add_argument("--n-memory", type=int, default=100_000)
    p.add_argument("--n-path", type=int, default=20_000)
    p.add_argument("--n-calls-store", type=int, default=2_000,
                   help="records in the store of the per-call roads (1,000 calls each)")
    p.add_argument("--dims", type=int, default=128)
    p.add_argument("--batch", type=int, default=1000, help="items per set / add")
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--seed", type=int, default=46)
    p.add_argument("--words", default="/usr/share/dict/words")
    p.add_argument("--no-chromadb", action="store_true")
    p.add_argument("--timeout", type=float, default=3600.0)
    p.add_argument("--out", help="folder for text_ingest.md and text_ingest.json")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    modules = [m.split("=", 1) for m in args.module]
    load_start = os.getloadavg()
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    runs = {}  # (system, road) -> [per_s]
    for rep in range(args.repetitions):
        for road, size in ROADS:
            for name, pythonpath in modules:
                r = run_child(pythonpath, road, getattr(args, size), args)
                runs.setdefault((name, road), []).append(r["per_s"])
                print(f"rep {rep} {name} {road}: {r['per_s']:,.0f}/s", flush=True)
            if road == "text_path" and not args.no_chromadb:
                r = run_child(None, "chromadb", args.n_path, args)
                runs.setdefault(("chromadb", "add"), []).append(r["per_s"])
                print(f"rep {rep} chromadb add: {r['per_s']:,.0f}/s", flush=True)
    med = {f"{k[0]}/{k[1]}": statistics.median(v) for k, v in runs.items()}

    lines = ["# Ingest of records with text", "",
             f"- date: {started}; load average at start {load_start[0]:.2f}, at end "
             f"{os.getloadavg()[0]:.2f}; CPU: {platform.processor() or platform.machine()}, "
             f"{os.cpu_count()} logical CPUs",
             f"- {args.dims}-d float32 vectors (standard normal, seed {args.seed}), 12-word texts "
             f"from {args.words}, metadata {{\"bucket\": i % 10}}, lists of {args.batch:,} "
             f"items per set (chromadb: {args.batch:,} per add)",
             f"- medians of {args.repetitions} runs, each road in a child process of its own, "
             "the systems in turn within each road and repetition", ""]
    for name, pythonpath in modules:
        lines.append(f"- {name}: {module_file(pythonpath)}")
    lines += ["", "| road | records | " + " | ".join(n for n, _ in modules) + " |",
              "|---|---|" + "---|" * len(modules)]
    labels = {
        "text_memory": "in memory, items with text",
        "plain_memory": "in memory, items without text",
        "text_path": "on a path, items with text, then flush",
        "plain_path": "on a path, items without text, then flush",
        "update_path": "update(id, text=...) per call, on a path (calls/s)",
        "single_path": "set of one item with text per call, on a path (calls/s)",
        "plainone_path": "set(id, vector, metadata) per call, on a path (calls/s)",
    }
    for road, size in ROADS:
        cells = [f"{med[f'{n}/{road}']:,.0f}" for n, _ in modules]
        lines.append(f"| {labels[road]} | {getattr(args, size):,} | " + " | ".join(cells) + " |")
    if ("chromadb", "add") in runs:
        lines.append(f"| chromadb PersistentClient add with documents (the peer) | "
                     f"{args.n_path:,} | " + " | ".join(f"{med['chromadb/add']:,.0f}"
                                                       for _ in modules) + " |")
    lines += ["", "| ratio (median of the repetitions' ratios) | "
              + " | ".join(n for n, _ in modules) + " |",
              "|---|" + "---|" * len(modules)]

    def ratio_row(label, a, b):
        # Per repetition (the two roads ran close together), then the median.
        cells = []
        for n, _ in modules:
            num, den = runs[tuple(a.format(n).split("/"))], runs[tuple(b.format(n).split("/"))]
            cells.append(f"{statistics.median(x / y for x, y in zip(num, den)):.3f}")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    ratio_row("in memory: with text / without text", "{}/text_memory", "{}/plain_memory")
    ratio_row("on a path: with text / without text", "{}/text_path", "{}/plain_path")
    if ("chromadb", "add") in runs:
        ratio_row("on a path with text / chromadb add", "{}/text_path", "chromadb/add")
    report = "\n".join(lines) + "\n"
    print(report)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "text_ingest.md"), "w") as f:
            f.write(report)
        with open(os.path.join(args.out, "text_ingest.json"), "w") as f:
            json.dump({"args": vars(args), "runs": {f"{k[0]}/{k[1]}": v for k, v in runs.items()},
                       "medians": med}, f, indent=1)


if __name__ == "__main__":
    main()
