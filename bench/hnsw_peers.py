#!/usr/bin/env python3
"""Peer HNSW systems for the HNSW benchmark: hnswlib, faiss (IndexHNSWFlat) and
usearch on the benchmark's .fvecs/.ivecs files, with the same M,
ef_construction and ef sweep. Prints one "RESULT {json}" line per run, or a
note when the peer is not installed (`make bench-deps` installs them).

Usage: hnsw_peers.py --versions
       hnsw_peers.py --system NAME --base F --queries F --gt F --m M --efc E
                     --efs 10,20,... [--single-build 1]
"""
import argparse
import json
import os
import sys
import time

import numpy as np


def read_fvecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    d = int(raw[0])
    return raw.reshape(-1, d + 1)[:, 1:].copy().view(np.float32)


def read_ivecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    k = int(raw[0])
    return raw.reshape(-1, k + 1)[:, 1:]


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


class MemoryProbe:
    def __init__(self):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident set
        self.before = status_bytes("VmRSS:")

    def finish(self, n):
        after = status_bytes("VmRSS:")
        return {"rss_growth_per_vector": max(0, after - self.before) / n,
                "peak_rss_mb": status_bytes("VmHWM:") / 1e6}


def recall_at_10(found, gt):
    k = min(10, gt.shape[1])
    hits = 0
    for q in range(found.shape[0]):
        hits += len(set(found[q, :k].tolist()) & set(gt[q, :k].tolist()))
    return hits / (found.shape[0] * k)


class Hnswlib:
    name = "hnswlib"

    def __init__(self):
        import hnswlib
        self.lib = hnswlib

    def version(self):
        try:
            from importlib.metadata import version
            return version("hnswlib")
        except Exception:
            return "?"

    def build(self, data, m, efc, threads):
        index = self.lib.Index(space="l2", dim=data.shape[1])
        index.init_index(max_elements=data.shape[0], ef_construction=efc, M=m, random_seed=100)
        index.set_num_threads(threads)
        index.add_items(data, np.arange(data.shape[0]), num_threads=threads)
        return index

    def search(self, index, queries, ef, threads):
        index.set_ef(max(ef, 10))
        labels, _ = index.knn_query(queries, k=10, num_threads=threads)
        return labels


class Faiss:
    name = "faiss"

    def __init__(self):
        import faiss
        self.lib = faiss

    def version(self):
        return self.lib.__version__

    def build(self, data, m, efc, threads):
        self.lib.omp_set_num_threads(threads)
        index = self.lib.IndexHNSWFlat(data.shape[1], m)
        index.hnsw.efConstruction = efc
        index.add(data)
        return index

    def search(self, index, queries, ef, threads):
        self.lib.omp_set_num_threads(threads)
        index.hnsw.efSearch = max(ef, 10)
        _, labels = index.search(queries, 10)
        return labels


class Usearch:
    name = "usearch"

    def __init__(self):
        from usearch.index import Index
        import usearch
        self.Index = Index
        self.mod = usearch

    def version(self):
        return getattr(self.mod, "__version__", "?")

    def build(self, data, m, efc, threads):
        index = self.Index(ndim=data.shape[1], metric="l2sq", dtype="f32", connectivity=m,
                           expansion_add=efc, expansion_search=64)
        index.add(np.arange(data.shape[0]), data, threads=threads)
        return index

    def search(self, index, queries, ef, threads):
        index.expansion_search = max(ef, 10)
        matches = index.search(queries, 10, threads=threads)
        return np.asarray(matches.keys)


SYSTEMS = {"hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch}


def load(name):
    try:
        return SYSTEMS[name]()
    except ImportError as e:
        print(f"# peer {name} not installed ({e}); run `make bench-deps`")
        return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--versions", action="store_true")
    p.add_argument("--system")
    p.add_argument("--base")
    p.add_argument("--queries")
    p.add_argument("--gt")
    p.add_argument("--m", type=int)
    p.add_argument("--efc", type=int)
    p.add_argument("--efs")
    p.add_argument("--single-build", default="0")
    a = p.parse_args()
    if a.versions:
        parts = []
        for name in SYSTEMS:
            try:
                parts.append(f"{name} {SYSTEMS[name]().version()}")
            except ImportError:
                parts.append(f"{name} missing")
        print(", ".join(parts))
        return 0
    system = load(a.system)
    if system is None:
        return 0
    base, queries, gt = read_fvecs(a.base), read_fvecs(a.queries), read_ivecs(a.gt)
    threads = os.cpu_count() or 1
    out = {"system": system.name, "threads": threads}
    if a.single_build == "1":
        probe = MemoryProbe()
        t0 = time.perf_counter()
        index = system.build(base, a.m, a.efc, 1)
        out["build_1t_s"] = time.perf_counter() - t0
        out["memory_1t"] = probe.finish(base.shape[0])
        del index
    probe = MemoryProbe()
    t0 = time.perf_counter()
    index = system.build(base, a.m, a.efc, threads)
    out["build_nt_s"] = time.perf_counter() - t0
    out["memory"] = probe.finish(base.shape[0])
    sweep = []
    for ef in [int(x) for x in a.efs.split(",")]:
        t0 = time.perf_counter()
        labels = system.search(index, queries, ef, 1)
        single = queries.shape[0] / (time.perf_counter() - t0)
        recall = recall_at_10(np.asarray(labels), gt)
        t0 = time.perf_counter()
        system.search(index, queries, ef, threads)
        batch = queries.shape[0] / (time.perf_counter() - t0)
        sweep.append({"ef": ef, "recall": recall, "qps_1t": single, "qps_batch": batch})
    out["sweep"] = sweep
    print("RESULT " + json.dumps(out), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
