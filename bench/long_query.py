#!/usr/bin/env python3
# run_all: python
"""Long text queries: the cost of a top-10 search_text by the number of words in
the query, beside a 50-word query.

- synthetic: 2,000 tiny documents, each one of 50 distinct words (every word in
  40 documents) and a word of its own; the query is n words drawn at random
  from the 50, so that most words are repeated (each occurrence is a clause).
- wordnet (when Debian's wordnet-base is installed): the first 5,000 glosses;
  the query is the first n words of the glosses after them, as whole glosses
  of running text give them.

n = 50, 500, 1,000, 2,000, 4,000 and 10,000 words. The stores are written once,
on a path, and every child searches its own copy of the same files, so that
the hits of every module can be compared with those of the first: the table
says whether they are the same ids with the same scores. Each figure runs in a
fresh child process; with several --module-path values (say a build of the old
code and one of the new) the children of each module run alternately, run by
run, and every figure is the median over the runs of each child's median over
its repetitions (as many as --reps, or fewer once a size has taken --budget
seconds).

Usage: PYTHONPATH=build/bench/python python3 bench/long_query.py
       [--quick] [--runs 3] [--reps 5] [--budget 2] [--sizes 50,500,...]
       [--module-path P --label NAME ...] [--wordnet DIR] [--out FILE]
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = [50, 500, 1000, 2000, 4000, 10000]
SYNTHETIC_DOCS, SYNTHETIC_WORDS = 2000, 50
WORDNET_DOCS = 5000
WORDNET_DIR = "/usr/share/wordnet"
TOP = 10


def synthetic_texts():
    words = [f"w{i:02d}x" for i in range(SYNTHETIC_WORDS)]
    return [f"{words[i % SYNTHETIC_WORDS]} own{i}" for i in range(SYNTHETIC_DOCS)]


def synthetic_query(n):
    rnd = random.Random(n)
    return " ".join(f"w{rnd.randrange(SYNTHETIC_WORDS):02d}x" for _ in range(n))


def wordnet_glosses(folder):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import text_compare

    return text_compare.wordnet_corpus(folder, None)[1]


def gloss_words(text):
    # Lower-cased words only: the glosses' quotes, colons and parentheses are query syntax.
    return re.findall(r"[a-z0-9]+", text.lower())


def wordnet_query(glosses, n):
    words = []
    for gloss in glosses[WORDNET_DOCS:]:
        words += gloss_words(gloss)
        if len(words) >= n:
            break
    return " ".join(words[:n])


# ---- children: each prints one JSON object ----------------------------------------------


def child_build(a):
    import vorbix

    corpora = {"synthetic": synthetic_texts()}
    if a.wordnet_present:
        corpora["wordnet"] = wordnet_glosses(a.wordnet)[:WORDNET_DOCS]
    for name, texts in corpora.items():
        db = vorbix.open(os.path.join(a.dir, name), dimensions=2)
        db.set([{"id": f"d{i}", "vector": [1.0, float(i)], "text": t} for i, t in enumerate(texts)])
        db.close()
    return {"built": sorted(corpora)}


def child_search(a):
    import vorbix

    glosses = wordnet_glosses(a.wordnet) if a.corpus == "wordnet" else None
    copy = tempfile.mkdtemp(prefix="long_query_")
    try:
        path = os.path.join(copy, a.corpus)
        shutil.copytree(os.path.join(a.dir, a.corpus), path)
        db = vorbix.open(path)
        db.search_text("w00x", TOP)  # the first search's flush and warm-up
        out = {}
        for n in a.size_list:
            query = wordnet_query(glosses, n) if glosses else synthetic_query(n)
            times, hits = [], None
            started = time.perf_counter()
            for _ in range(a.reps):
                t0 = time.perf_counter()
                rows = db.search_text(query, TOP)
                times.append(time.perf_counter() - t0)
                hits = hits or [(r["id"], r["score"]) for r in rows]
                if time.perf_counter() - started > a.budget:
                    break
            out[str(n)] = {"s": statistics.median(times),
                           "hits": hashlib.sha1(repr(hits).encode()).hexdigest()}
        db.close()
        return out
    finally:
        shutil.rmtree(copy, ignore_errors=True)


CHILDREN = {"build": child_build, "search": child_search}


def run_child(module_path, kind, a, corpus=None):
    env = dict(os.environ)
    if module_path:
        env["PYTHONPATH"] = module_path
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--dir", a.dir,
           "--sizes", a.sizes, "--reps", str(a.reps), "--budget", str(a.budget),
           "--wordnet", a.wordnet, "--corpus", corpus or ""]
    done = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def seconds(s):
    return f"{s * 1000:.1f} ms" if s < 1 else f"{s:.2f} s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="up to 2,000 words, one run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--budget", type=float, default=2.0,
                    help="seconds after which a child stops repeating a size")
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)))
    ap.add_argument("--module-path", action="append", default=None)
    ap.add_argument("--label", action="append", default=None,
                    help="a column name for each --module-path, in order")
    ap.add_argument("--wordnet", default=WORDNET_DIR)
    ap.add_argument("--dir", default=None, help="where the stores are written")
    ap.add_argument("--corpus", default="")
    ap.add_argument("--out", default=None, help="also write the table to this file")
    ap.add_argument("--child", default=None)
    a = ap.parse_args()
    a.size_list = [int(s) for s in a.sizes.split(",")]
    a.wordnet_present = os.path.exists(os.path.join(a.wordnet, "data.noun"))
    if a.child:
        print(json.dumps(CHILDREN[a.child](a)))
        return
    if a.quick:
        a.size_list, a.runs = [s for s in a.size_list if s <= 2000], 1
        a.sizes = ",".join(map(str, a.size_list))
    paths = a.module_path or [os.environ.get("PYTHONPATH", "")]
    names = a.label if a.label and len(a.label) == len(paths) else [p or "(PYTHONPATH)"
                                                                      for p in paths]
    own_dir = a.dir is None
    a.dir = a.dir or tempfile.mkdtemp(prefix="long_query_stores_")
    try:
        corpora = run_child(paths[0], "build", a)["built"]
        # By position: the same module may be given twice, as a check of the noise.
        samples = {(i, c): {} for i in range(len(paths)) for c in corpora}
        loads = []
        for run in range(a.runs):
            for corpus in corpora:
                for i, p in enumerate(paths):
                    loads.append(os.getloadavg()[0])
                    for n, figure in run_child(p, "search", a, corpus).items():
                        samples[(i, corpus)].setdefault(n, []).append(figure)
                    print(f"run {run + 1}/{a.runs} {corpus} {p or '(PYTHONPATH)'}", flush=True)
    finally:
        if own_dir:
            shutil.rmtree(a.dir, ignore_errors=True)
    lines = [f"Top-{TOP} search_text by query length; medians of {a.runs} run(s); load average "
             f"{min(loads):.1f}–{max(loads):.1f} on {os.cpu_count()} cores.", "",
             "| corpus | words | " + " | ".join(names) +
             (f" | {names[0]} / {names[-1]} | same hits |" if len(paths) > 1 else " |"),
             "|---|---|" + "---|" * len(paths) + ("---|---|" if len(paths) > 1 else "")]
    for corpus in corpora:
        for n in map(str, a.size_list):
            figures = [samples[(i, corpus)][n] for i in range(len(paths))]
            med = [statistics.median(f["s"] for f in runs) for runs in figures]
            row = f"| {corpus} | {int(n):,} | " + " | ".join(seconds(m) for m in med) + " |"
            if len(paths) > 1:
                same = all({f["hits"] for f in runs} == {f["hits"] for f in figures[0]}
                           for runs in figures)
                row += f" {med[0] / med[-1]:.1f}x | {'yes' if same else 'NO'} |"
            lines.append(row)
    text = "\n".join(lines) + "\n"
    print("\n" + text)
    if a.out:
        with open(a.out, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
