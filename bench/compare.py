#!/usr/bin/env python3
"""Peer benchmark: this database against hnswlib, faiss (IndexHNSWFlat),
usearch, chromadb and lancedb on the same data in one run. Writes
<out>/compare.md (the tables, also printed) and <out>/compare.json (raw).

Module under test: the `vorbix` that `python3` imports. `make bench` and
`make bench-quick` put the Release (-O3) build tree build/bench/python first
on PYTHONPATH; the header records the import file and that tree's build type.

Each system runs in its own spawned child, pinned with sched_setaffinity to
the same T CPUs before it imports the system; a second child reopens what the
first saved. A peer that cannot be imported is skipped with a note; only a
failure of this database makes the script exit non-zero.

Data: the clustered synthetic sets and the LSA embeddings of the WordNet
glosses (bench/data.py), each in every --dims, and a real data file of
../shared/data when there is one. Beside the figures at default settings and
the ef sweep, a filtered ef sweep gives the filtered equal-recall table.

Usage: compare.py [--out DIR] [--n N] [--dims 128,384] [--queries Q] [--k K]
                  [--threads T] [--peers vorbix,hnswlib,...] [--quick]
                  [--sets synthetic,wordnet] [--wordnet DIR]
                  [--durable COUNT] [--cache DIR] [--timeout SECONDS]
"""
import argparse
import datetime
import json
import multiprocessing
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

# numpy's BLAS threads spin for a while after import, on the very CPUs a
# child is pinned to; none of the systems searches through them. Set before
# any numpy import, here and (inherited) in every spawned child.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYSTEMS = ["vorbix", "hnswlib", "faiss", "usearch", "chromadb", "lancedb"]
IMPORT_NAMES = {"vorbix": "vorbix", "hnswlib": "hnswlib", "faiss": "faiss",
                "usearch": "usearch.index", "chromadb": "chromadb", "lancedb": "lancedb"}
DIST_NAMES = {"vorbix": "vorbix", "hnswlib": "hnswlib", "faiss": "faiss-cpu",
              "usearch": "usearch", "chromadb": "chromadb", "lancedb": "lancedb"}
EF_SWEEP = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
SWEEP_STOP = 0.995
RECALL_LEVELS = [0.90, 0.95, 0.99]
# The filtered sweep goes further: a selective filter can need a much wider
# search to reach the levels; it stops at the highest level.
FILTER_EF_SWEEP = EF_SWEEP + [768, 1024]
FILTER_LEVELS = [0.95, 0.99]
WARMUP = 100
REAL_DATA_DIR = os.path.normpath(os.path.join(ROOT, "..", "shared", "data"))

# Columns of the per-data-set table: (key, heading). The ratio tables use the
# same keys with the equal-recall QPS appended.
COLUMNS = [
    ("insert_per_s", "insert vec/s"),
    ("build_s", "build s"),
    ("durable_per_s", "durable inserts/s"),
    ("recall_default", "recall@10 default"),
    ("p50_ms", "p50 ms"),
    ("p99_ms", "p99 ms"),
    ("single_qps", "single QPS"),
    ("batch_qps", "batch QPS"),
    ("cat_recall", "10% filter recall"),
    ("cat_qps", "10% filter QPS"),
    ("rare_recall", "1% filter recall"),
    ("rare_qps", "1% filter QPS"),
    ("open_s", "open s"),
    ("open_query_s", "open+query s"),
    ("disk_per_vector", "disk B/vec"),
    ("rss_build_per_vector", "RSS B/vec built"),
    ("rss_reload_per_vector", "RSS B/vec reload"),
]
# Figures where smaller is better; the ratio is still ours / peer.
LOWER_IS_BETTER = {"build_s", "p50_ms", "p99_ms", "open_s", "open_query_s",
                   "disk_per_vector", "rss_build_per_vector", "rss_reload_per_vector"}


# ---------------------------------------------------------------- children


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Recorder:
    """The child's results, rewritten to its JSON file after every phase so
    that a crash or a time-out keeps what was measured before it."""

    def __init__(self, path):
        self.path = path
        self.values = {"notes": []}

    def set(self, **values):
        self.values.update(values)
        self.flush()

    def note(self, text):
        if text not in self.values["notes"]:
            self.values["notes"].append(text)
        self.flush()

    def flush(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.values, f)
        os.replace(tmp, self.path)


class Adapter:
    """One system. The search methods return the system's own answer; `one`
    and `many` turn answers into id lists outside the timed calls, so the
    figures time the system's call and not this script's conversion."""

    def one(self, raw):
        return [int(x) for x in raw[0]]

    def many(self, raw):
        return [[int(x) for x in row] for row in raw]


class Vorbix(Adapter):
    name = "vorbix"
    has_ef = True
    has_batch = True
    durable = True

    def __init__(self, mod, spec):
        self.mod = mod
        self.spec = spec
        self.db = None
        self.ef = None

    def notes(self):
        if self.spec["quantized"]:
            return ["quantization=True (SQ8)"]
        return []

    def path(self, directory):
        return os.path.join(directory, "db")

    def create(self, directory, d, metric, threads):
        kwargs = {"dimensions": d}
        if metric == "cosine":
            kwargs["metric"] = "cosine"
        if self.spec["quantized"]:
            kwargs["quantization"] = True
        self.db = self.mod.open(self.path(directory), **kwargs)

    def prepare_insert(self, data, metas):
        # Building the id list is input preparation, not insertion.
        ids = [str(i) for i in range(len(data))]
        return lambda: self.db.set(ids=ids, vectors=data, metadatas=metas)

    def ready(self, q, k):
        self.search_one(q, k)

    def set_ef(self, ef):
        self.ef = ef

    def search_one(self, q, k):
        return self.db.search(q, k=k, ef=self.ef)

    def search_batch(self, qs, k):
        return self.db.search_batch(qs, k=k, ef=self.ef)

    def one(self, raw):
        return [int(h["id"]) for h in raw]

    def many(self, raw):
        return [self.one(row) for row in raw]

    def filtered(self, name, spec, n):
        flt = spec[0]
        return lambda q, k: self.db.search(q, k=k, filter=flt, ef=self.ef)

    def persist(self):
        self.db.flush()
        self.db.close()

    def reopen(self, directory, d, metric, threads, n):
        self.db = self.mod.open(self.path(directory))

    def insert_one(self, i, vector, meta):
        self.db.set(str(i), vector, meta)

    def finish(self):
        self.db.close()


class Hnswlib(Adapter):
    name = "hnswlib"
    has_ef = True
    has_batch = True
    durable = False

    def __init__(self, mod, spec):
        self.mod = mod
        self.index = None
        self.threads = 1
        self.filter_api = "filter" in (mod.Index.knn_query.__doc__ or "")

    def notes(self):
        return ["no metadata", "default ef 10"]

    def _space(self, metric):
        return "cosine" if metric == "cosine" else "l2"

    def create(self, directory, d, metric, threads):
        self.threads = threads
        self.index = self.mod.Index(space=self._space(metric), dim=d)

    def prepare_insert(self, data, metas):
        import numpy as np

        self.index.init_index(max_elements=len(data), M=16, ef_construction=100)
        self.index.set_num_threads(self.threads)
        labels = np.arange(len(data))
        return lambda: self.index.add_items(data, labels, num_threads=self.threads)

    def ready(self, q, k):
        self.search_one(q, k)

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def _query(self, qs, k, threads, flt=None):
        try:
            if flt is None:
                labels, _ = self.index.knn_query(qs, k=k, num_threads=threads)
            else:
                labels, _ = self.index.knn_query(qs, k=k, num_threads=threads, filter=flt)
            return labels
        except RuntimeError:
            # Fewer than k found: the library refuses the whole answer.
            return [[] for _ in range(len(qs))]

    def search_one(self, q, k):
        return self._query(q[None, :], k, 1)

    def search_batch(self, qs, k):
        return self._query(qs, k, self.threads)

    def filtered(self, name, spec, n):
        if not self.filter_api:
            return None
        pick = spec[2]
        return lambda q, k: self._query(q[None, :], k, 1, flt=pick)

    def persist(self):
        self.index.save_index(os.path.join(self.directory, "index.bin"))

    def reopen(self, directory, d, metric, threads, n):
        self.threads = threads
        self.index = self.mod.Index(space=self._space(metric), dim=d)
        self.index.load_index(os.path.join(directory, "index.bin"), max_elements=n)
        self.index.set_num_threads(threads)


class Faiss(Adapter):
    name = "faiss"
    has_ef = True
    has_batch = True
    durable = False

    def __init__(self, mod, spec):
        self.mod = mod
        self.index = None
        self.cosine = False
        self._selectors = {}

    def notes(self):
        notes = ["no metadata", "default efSearch 16", "filter: IDSelectorBatch"]
        if self.cosine:
            notes.append("cosine as inner product of unit vectors")
        return notes

    def _vectors(self, x):
        if not self.cosine:
            return x
        import numpy as np

        norms = np.linalg.norm(x, axis=-1, keepdims=True)
        return (x / np.where(norms == 0, 1, norms)).astype(np.float32)

    def create(self, directory, d, metric, threads):
        self.mod.omp_set_num_threads(threads)
        self.cosine = metric == "cosine"
        if self.cosine:
            self.index = self.mod.IndexHNSWFlat(d, 16, self.mod.METRIC_INNER_PRODUCT)
        else:
            self.index = self.mod.IndexHNSWFlat(d, 16)
        self.index.hnsw.efConstruction = 100

    def prepare_insert(self, data, metas):
        x = self._vectors(data)
        return lambda: self.index.add(x)

    def ready(self, q, k):
        self.search_one(q, k)

    def set_ef(self, ef):
        self.index.hnsw.efSearch = ef

    def search_one(self, q, k):
        return self.index.search(self._vectors(q[None, :]), k)[1]

    def search_batch(self, qs, k):
        return self.index.search(self._vectors(qs), k)[1]

    def filtered(self, name, spec, n):
        import numpy as np

        if name not in self._selectors:
            every = np.arange(n)
            self._selectors[name] = self.mod.IDSelectorBatch(every[spec[2](every)].astype(np.int64))
        # The parameters hold the selector by reference only; both live in self.
        params = self.mod.SearchParametersHNSW(sel=self._selectors[name],
                                               efSearch=self.index.hnsw.efSearch)
        self._params = params
        return lambda q, k: self.index.search(self._vectors(q[None, :]), k, params=params)[1]

    def persist(self):
        self.mod.write_index(self.index, os.path.join(self.directory, "index.faiss"))

    def reopen(self, directory, d, metric, threads, n):
        self.mod.omp_set_num_threads(threads)
        self.cosine = metric == "cosine"
        self.index = self.mod.read_index(os.path.join(directory, "index.faiss"))


class Usearch(Adapter):
    name = "usearch"
    has_ef = True
    has_batch = True
    durable = False

    def __init__(self, mod, spec):
        self.mod = mod
        self.index = None
        self.threads = 1

    def notes(self):
        return ["no metadata", "dtype f32 (its default is bf16)", "default expansion_search 64"]

    def _metric(self, metric):
        return "cos" if metric == "cosine" else "l2sq"

    def create(self, directory, d, metric, threads):
        self.threads = threads
        self.index = self.mod.Index(ndim=d, metric=self._metric(metric), connectivity=16,
                                    expansion_add=100, dtype="f32")

    def prepare_insert(self, data, metas):
        import numpy as np

        keys = np.arange(len(data), dtype=np.uint64)
        return lambda: self.index.add(keys, data, threads=self.threads)

    def ready(self, q, k):
        self.search_one(q, k)

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def search_one(self, q, k):
        return self.index.search(q, k, threads=1)

    def search_batch(self, qs, k):
        return self.index.search(qs, k, threads=self.threads)

    def one(self, m):
        return [int(x) for x in m.keys[:len(m)]]

    def many(self, m):
        return [[int(x) for x in m.keys[i][:m.counts[i]]] for i in range(len(m.counts))]

    def filtered(self, name, spec, n):
        return None

    def persist(self):
        self.index.save(os.path.join(self.directory, "index.usearch"))

    def reopen(self, directory, d, metric, threads, n, view=False):
        self.threads = threads
        self.index = self.mod.Index.restore(os.path.join(directory, "index.usearch"), view=view)


class Chromadb(Adapter):
    name = "chromadb"
    # Its modify() accepts "ef_search" but the local engine keeps searching as
    # before (same answers and time from ef 10 to 400), so no sweep.
    has_ef = False
    has_batch = True
    durable = True

    def __init__(self, mod, spec):
        self.mod = mod
        self.col = None
        self.batch = None

    def notes(self):
        notes = ["hnsw max_neighbors 16, ef_construction 100, default ef_search 100",
                 "ef_search changes by modify() are not applied by its local engine",
                 "no num_threads setting in its configuration"]
        if self.batch:
            notes.append(f"add in chunks of {self.batch}")
        return notes

    def _space(self, metric):
        return "cosine" if metric == "cosine" else "l2"

    def create(self, directory, d, metric, threads):
        self.client = self.mod.PersistentClient(path=directory)
        self.col = self.client.create_collection(
            "bench", embedding_function=None,
            configuration={"hnsw": {"space": self._space(metric), "max_neighbors": 16,
                                    "ef_construction": 100}})

    def prepare_insert(self, data, metas):
        self.batch = self.client.get_max_batch_size()
        ids = [str(i) for i in range(len(data))]

        def run():
            for at in range(0, len(data), self.batch):
                self.col.add(ids=ids[at:at + self.batch], embeddings=data[at:at + self.batch],
                             metadatas=metas[at:at + self.batch])
        return run

    def ready(self, q, k):
        self.search_one(q, k)

    def _ids(self, answer):
        return [[int(i) for i in row] for row in answer["ids"]]

    def search_one(self, q, k):
        return self.col.query(query_embeddings=q[None, :], n_results=k, include=[])

    def search_batch(self, qs, k):
        return self.col.query(query_embeddings=qs, n_results=k, include=[])

    def one(self, raw):
        return self._ids(raw)[0]

    def many(self, raw):
        return self._ids(raw)

    def filtered(self, name, spec, n):
        where = spec[0]
        return lambda q, k: self.col.query(query_embeddings=q[None, :], n_results=k,
                                           where=where, include=[])

    def persist(self):
        pass

    def reopen(self, directory, d, metric, threads, n):
        self.client = self.mod.PersistentClient(path=directory)
        self.col = self.client.get_collection("bench")

    def insert_one(self, i, vector, meta):
        self.col.add(ids=[str(i)], embeddings=vector[None, :], metadatas=[meta])


class Lancedb(Adapter):
    name = "lancedb"
    has_ef = False
    has_batch = False
    durable = True

    def __init__(self, mod, spec):
        self.mod = mod
        self.table = None

    def notes(self):
        return ["default index (IVF_PQ) by create_index", "threads: its own pool (affinity only)"]

    def _metric(self, metric):
        return "cosine" if metric == "cosine" else "l2"

    def _arrow(self, start, data, metas):
        import numpy as np
        import pyarrow as pa

        n, d = data.shape
        return pa.table({
            "id": pa.array(np.arange(start, start + n), pa.int64()),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(data.reshape(-1)), d),
            "cat": pa.array([m["cat"] for m in metas], pa.int64()),
            "rare": pa.array([m["rare"] for m in metas], pa.int64())})

    def create(self, directory, d, metric, threads):
        self.conn = self.mod.connect(directory)
        self.metric = metric

    def prepare_insert(self, data, metas):
        table = self._arrow(0, data, metas)

        def run():
            self.table = self.conn.create_table("bench", table)
        return run

    def ready(self, q, k):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.table.create_index(metric=self._metric(self.metric), vector_column_name="vector")
        self.search_one(q, k)

    def _search(self, q, k, where=None):
        query = self.table.search(q).limit(k).select(["id"])
        if where is not None:
            query = query.where(where)
        return query.to_arrow()

    def search_one(self, q, k):
        return self._search(q, k)

    def search_batch(self, qs, k):
        return [self._search(q, k) for q in qs]

    def one(self, raw):
        return raw["id"].to_pylist()

    def many(self, raw):
        return [self.one(t) for t in raw]

    def filtered(self, name, spec, n):
        where = spec[1]
        return lambda q, k: self._search(q, k, where)

    def persist(self):
        pass

    def reopen(self, directory, d, metric, threads, n):
        self.conn = self.mod.connect(directory)
        self.table = self.conn.open_table("bench")

    def insert_one(self, i, vector, meta):
        self.table.add(self._arrow(i, vector[None, :], [meta]))


ADAPTERS = {"vorbix": Vorbix, "hnswlib": Hnswlib, "faiss": Faiss, "usearch": Usearch,
            "chromadb": Chromadb, "lancedb": Lancedb}


def _import(system):
    import importlib

    return importlib.import_module(IMPORT_NAMES[system])


def _pin(cpus):
    os.sched_setaffinity(0, cpus)


def _timed_singles(fn, queries, k):
    """Per-call latencies (s) of one query per call, and the answers."""
    lat, answers = [], []
    clock = time.perf_counter
    for q in queries:
        t = clock()
        answers.append(fn(q, k))
        lat.append(clock() - t)
    return lat, answers


def _warm(fn, queries, k):
    for i in range(WARMUP):
        fn(queries[i % len(queries)], k)


def _batch(adapter, queries, k, repeat):
    times, answers = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        answers = adapter.search_batch(queries, k)
        times.append(time.perf_counter() - t)
    return len(queries) / statistics.median(times), answers


def build_child(system, spec, job, cpus, out_path):
    """Builds the system's store from empty, measures insert, build, recall,
    latency, QPS along the ef sweep and filtered search, then saves it."""
    _pin(cpus)
    rec = Recorder(out_path)
    try:
        import numpy as np

        sys.path.insert(0, HERE)
        import data as bench_data

        data, queries = bench_data.load_arrays(job["cache"], "data", "queries")
        truth = bench_data.ground_truth(data, queries, job["k"], job["metric"], job["cache_gt"])
        mod = _import(system)
        if system == "faiss":
            mod.omp_set_num_threads(len(cpus))
        adapter = ADAPTERS[system](mod, spec)
        adapter.directory = job["dir"]
        n, d, k = data.shape[0], data.shape[1], job["k"]
        metas = [bench_data.metadata(i) for i in range(n)]
        base = rss_bytes()

        adapter.create(job["dir"], d, job["metric"], len(cpus))
        run_insert = adapter.prepare_insert(data, metas)
        t0 = time.perf_counter()
        run_insert()
        t1 = time.perf_counter()
        adapter.ready(queries[0], k)
        t2 = time.perf_counter()
        rec.set(insert_per_s=n / (t1 - t0), insert_s=t1 - t0, build_s=t2 - t0,
                rss_build_per_vector=max(0, rss_bytes() - base) / n, notes=adapter.notes())

        score = bench_data.RecallScorer(data, queries, truth["all"][1], k, job["metric"])
        # Default settings: recall, single-query latency, batch QPS.
        _warm(adapter.search_one, queries, k)
        lat, answers = _timed_singles(adapter.search_one, queries, k)
        lat_ms = sorted(x * 1e3 for x in lat)
        batch_qps, batch_answers = _batch(adapter, queries, k, job["repeat"])
        rec.set(recall_default=score.recall([adapter.one(a) for a in answers]),
                recall_default_batch=score.recall(adapter.many(batch_answers)),
                p50_ms=float(np.percentile(lat_ms, 50)), p99_ms=float(np.percentile(lat_ms, 99)),
                single_qps=len(queries) / sum(lat), batch_qps=batch_qps)
        if not adapter.has_batch:
            rec.note("batch QPS: looped, no batch form")

        # Filtered search at default settings, one query per call.
        filter_scores = {}
        for name, fspec in bench_data.FILTERS.items():
            fn = adapter.filtered(name, fspec, n)
            if fn is None:
                rec.set(**{f"{name}_recall": None, f"{name}_qps": None})
                rec.note(f"filter: n/a (no filter API in version {job['version']})")
                continue
            fscore = bench_data.RecallScorer(data, queries, truth[name][1], k, job["metric"],
                                             pick=fspec[2])
            filter_scores[name] = fscore
            lat, answers = _timed_singles(fn, queries, k)
            rec.set(**{f"{name}_recall": fscore.recall([adapter.one(a) for a in answers]),
                       f"{name}_qps": len(queries) / sum(lat)})

        # The ef sweep; the points feed the equal-recall comparison.
        sweep = []
        if adapter.has_ef:
            for ef in EF_SWEEP:
                if ef < k:
                    continue
                adapter.set_ef(ef)
                lat, _ = _timed_singles(adapter.search_one, queries, k)
                qps, answers = _batch(adapter, queries, k, job["repeat"])
                sweep.append({"ef": ef, "recall": score.recall(adapter.many(answers)),
                              "single_qps": len(queries) / sum(lat), "batch_qps": qps})
                rec.set(sweep=sweep)
                if sweep[-1]["recall"] >= SWEEP_STOP:
                    break
        else:
            rec.note("default settings only (its API has no ef)")
            sweep.append({"ef": "default", "recall": rec.values["recall_default_batch"],
                          "single_qps": rec.values["single_qps"],
                          "batch_qps": rec.values["batch_qps"]})
            rec.set(sweep=sweep)

        # The filtered ef sweep, one query per call, for the filtered
        # equal-recall comparison; without an ef the default point stands.
        filter_sweep = {}
        for name, fscore in filter_scores.items():
            points = filter_sweep[name] = []
            if not adapter.has_ef:
                points.append({"ef": "default", "recall": rec.values[f"{name}_recall"],
                               "single_qps": rec.values[f"{name}_qps"]})
                continue
            for ef in FILTER_EF_SWEEP:
                if ef < k:
                    continue
                adapter.set_ef(ef)
                fn = adapter.filtered(name, bench_data.FILTERS[name], n)
                lat, answers = _timed_singles(fn, queries, k)
                points.append({"ef": ef, "recall": fscore.recall([adapter.one(a) for a in answers]),
                               "single_qps": len(queries) / sum(lat)})
                rec.set(filter_sweep=filter_sweep)
                if points[-1]["recall"] >= max(FILTER_LEVELS):
                    break
        rec.set(filter_sweep=filter_sweep)

        adapter.persist()
        rec.set(saved=True)
    except BaseException as e:  # noqa: BLE001 - every failure becomes the row's text
        rec.set(error=f"{type(e).__name__}: {e}", traceback=traceback.format_exc())


def reload_child(system, spec, job, cpus, out_path):
    """Opens what build_child saved in a fresh process: open time, open plus
    the first answered query, resident memory after the queries, then the
    durable single-record inserts."""
    _pin(cpus)
    rec = Recorder(out_path)
    try:
        sys.path.insert(0, HERE)
        import data as bench_data

        queries, extra = bench_data.load_arrays(job["cache"], "queries", "extra")
        mod = _import(system)
        if system == "faiss":
            mod.omp_set_num_threads(len(cpus))
        adapter = ADAPTERS[system](mod, spec)
        adapter.directory = job["dir"]
        n, d, k = job["n"], queries.shape[1], job["k"]
        base = rss_bytes()
        t0 = time.perf_counter()
        adapter.reopen(job["dir"], d, job["metric"], len(cpus), n)
        t1 = time.perf_counter()
        adapter.search_one(queries[0], k)
        t2 = time.perf_counter()
        for q in queries[1:]:
            adapter.search_one(q, k)
        rec.set(open_s=t1 - t0, open_query_s=t2 - t0,
                rss_reload_per_vector=max(0, rss_bytes() - base) / n)
        if system == "usearch":
            view = Usearch(mod, spec)
            t0 = time.perf_counter()
            view.reopen(job["dir"], d, job["metric"], len(cpus), n, view=True)
            t1 = time.perf_counter()
            view.search_one(queries[0], k)
            t2 = time.perf_counter()
            rec.set(view_open_s=t1 - t0, view_open_query_s=t2 - t0)
            rec.note(f"view: open {t1 - t0:.4f} s, open+query {t2 - t0:.4f} s")
        if adapter.durable and len(extra):
            t0 = time.perf_counter()
            for i, v in enumerate(extra):
                adapter.insert_one(n + i, v, bench_data.metadata(n + i))
            rec.set(durable_per_s=len(extra) / (time.perf_counter() - t0))
        elif not adapter.durable:
            rec.set(durable_per_s=None)
            rec.note("durable inserts: n/a (library without a log)")
        if hasattr(adapter, "finish"):
            adapter.finish()
    except BaseException as e:  # noqa: BLE001
        rec.set(error=f"{type(e).__name__}: {e}", traceback=traceback.format_exc())


def probe_child(systems, cpus, out_path):
    """Imports each system (pinned like the measuring children) and records
    its version and import file, or the import error."""
    _pin(cpus)
    import importlib
    import importlib.metadata

    found = {}
    for system in systems:
        try:
            mod = importlib.import_module(IMPORT_NAMES[system])
            try:
                version = importlib.metadata.version(DIST_NAMES[system])
            except importlib.metadata.PackageNotFoundError:
                version = getattr(mod, "__version__", None)
            if system == "vorbix" and "site-packages" not in (mod.__file__ or ""):
                version = "build tree"
            found[system] = {"version": str(version), "file": mod.__file__}
        except BaseException as e:  # noqa: BLE001
            found[system] = {"error": f"{system}: {type(e).__name__}: {e}"}
    with open(out_path, "w") as f:
        json.dump(found, f)


# ------------------------------------------------------------------ parent


def run_child(ctx, target, args, timeout):
    """Runs target in a spawned child; returns (exit note or None)."""
    p = ctx.Process(target=target, args=args)
    p.start()
    p.join(timeout)
    if p.is_alive():
        p.terminate()
        p.join(10)
        if p.is_alive():
            p.kill()
            p.join()
        return f"timed out after {timeout:.0f} s"
    if p.exitcode != 0:
        return f"child exited with status {p.exitcode}"
    return None


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def disk_bytes(directory):
    total = 0
    for root, _, files in os.walk(directory):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def busy_fractions():
    """CPU -> busy fraction over a short sample of /proc/stat."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                if line.startswith("cpu") and line[3].isdigit():
                    parts = line.split()
                    vals = list(map(int, parts[1:]))
                    out[int(parts[0][3:])] = (sum(vals), vals[3] + vals[4])
        return out
    a = sample()
    time.sleep(0.5)
    b = sample()
    frac = {}
    for cpu in b:
        if cpu in a:
            total = b[cpu][0] - a[cpu][0]
            idle = b[cpu][1] - a[cpu][1]
            frac[cpu] = 1.0 - idle / total if total > 0 else 0.0
    return frac


def choose_cpus(threads):
    allowed = sorted(os.sched_getaffinity(0))
    if threads >= len(allowed):
        return allowed
    busy = busy_fractions()
    return sorted(sorted(allowed, key=lambda c: (busy.get(c, 0.0), c))[:threads])


def module_build_type(path):
    """The CMake build type of the build tree the module was loaded from."""
    if not path:
        return "unknown"
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(path))), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() + f" ({cache})"
    if "site-packages" in path:
        return "installed wheel (pyproject build type Release)"
    return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git_commit():
    try:
        out = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return out + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def wordnet_description(folder, bench_data):
    return (f"WordNet LSA: the glosses of {folder}/data.{{noun,verb,adj,adv}} (Debian "
            f"wordnet-base, sha256 {bench_data.wordnet_files_hash(folder)[:16]}) with a term, "
            f"shuffled (seed {bench_data.WORDNET_SEED}); the first "
            f"{bench_data.WORDNET_HELD_OUT:,} held out (queries, then the durable inserts), "
            f"the next n the data; TF-IDF (sublinear tf, English stop words) fitted on the "
            f"data, one truncated SVD of rank {bench_data.WORDNET_RANK} (seed "
            f"{bench_data.WORDNET_SEED}), each set its leading d components, rows "
            f"L2-normalised; metric l2 on the unit rows (the order of cosine distance); "
            f"metadata and filters as on the synthetic sets")


def prepare_sets(args, log):
    """[(set description, arrays)] for the synthetic dimensions, the WordNet
    LSA dimensions and the real data file when there is one."""
    import data as bench_data

    sets = []
    for d in args.dims if "synthetic" in args.sets else []:
        t = time.perf_counter()
        data, queries, extra = bench_data.synthetic(args.n, d, args.queries, args.durable)
        sets.append({"name": f"synthetic {args.n}x{d}", "slug": f"synthetic-{args.n}x{d}",
                     "metric": "l2", "n": args.n, "d": d, "queries": args.queries,
                     "arrays": (data, queries, extra), "made_s": time.perf_counter() - t})
    notes = []
    for d in args.dims if "wordnet" in args.sets else []:
        t = time.perf_counter()
        try:
            data, queries, extra = bench_data.wordnet(args.n, d, args.queries, args.durable,
                                                      folder=args.wordnet, cache_dir=args.cache)
        except (OSError, ImportError, ValueError) as e:
            notes.append(f"WordNet LSA {d}d: skipped: {type(e).__name__}: {e}")
            log(notes[-1])
            continue
        n = data.shape[0]
        # L2 between unit rows orders exactly as cosine distance, and every
        # system (the quantized row included) runs the metric it knows best.
        sets.append({"name": f"wordnet LSA {n}x{d}", "slug": f"wordnet-{n}x{d}", "metric": "l2",
                     "n": n, "d": d, "queries": queries.shape[0],
                     "arrays": (data, queries, extra), "made_s": time.perf_counter() - t})
    if any(s["slug"].startswith("wordnet") for s in sets):
        notes.insert(0, wordnet_description(args.wordnet, bench_data))
    args.wordnet_note = "; ".join(notes) or "WordNet LSA: not run (--sets)"
    real = bench_data.find_real_file(REAL_DATA_DIR)
    if real is None:
        log(f"real data: none found in ../shared/data")
        args.real_note = "real data: none found in ../shared/data"
    else:
        data, queries, extra = bench_data.read_real(real, args.n, args.queries, args.durable)
        name = os.path.basename(real)
        sets.append({"name": f"{name} {data.shape[0]}x{data.shape[1]} (cosine)",
                     "slug": "real-" + name.replace(".", "_"), "metric": "cosine",
                     "n": data.shape[0], "d": data.shape[1], "queries": queries.shape[0],
                     "arrays": (data, queries, extra), "made_s": 0.0})
        args.real_note = f"real data: {real}"
        log(args.real_note)
    for s in sets:
        data, queries, extra = s.pop("arrays")
        s["sha256"] = bench_data.sha256(data)
        s["queries_sha256"] = bench_data.sha256(queries)
        s["cache"] = os.path.join(args.cache, s["slug"] + "-" + s["sha256"][:16] + "-q" +
                                  str(queries.shape[0]) + "-x" + str(extra.shape[0]))
        bench_data.save_arrays(s["cache"], data=data, queries=queries, extra=extra)
        t = time.perf_counter()
        bench_data.ground_truth(data, queries, args.k, s["metric"], args.cache_gt)
        s["truth_s"] = time.perf_counter() - t
        log(f"data {s['name']}: sha256 {s['sha256']} (queries {s['queries_sha256'][:16]}), "
            f"ground truth {s['truth_s']:.1f} s")
    return sets


def rows_for(systems, metric):
    rows = []
    for system in systems:
        rows.append((system, system, {"quantized": False}))
        if system == "vorbix" and metric == "l2":
            rows.append(("vorbix sq8", system, {"quantized": True}))
    return rows


def equal_recall(sweep, level):
    """The smallest swept point whose recall reaches level, else the best."""
    if not sweep:
        return None
    for point in sweep:
        if point["recall"] >= level:
            return dict(point, reached=True)
    best = max(sweep, key=lambda p: p["recall"])
    return dict(best, reached=False)


def measure_set(ctx, args, s, probe, cpus, log):
    results = {}
    for row, system, spec in rows_for(args.peers, s["metric"]):
        if "error" in probe.get(system, {"error": f"{system}: not probed"}):
            results[row] = {"skipped": "skipped: " + probe[system]["error"]}
            log(results[row]["skipped"])
            continue
        work = tempfile.mkdtemp(prefix=f"vx-compare-{row.replace(' ', '-')}-", dir=args.work)
        store_dir = os.path.join(work, "store")
        os.makedirs(store_dir)
        job = {"cache": s["cache"], "dir": store_dir, "k": args.k, "metric": s["metric"],
               "n": s["n"], "repeat": args.repeat, "version": probe[system]["version"]}
        job["cache_gt"] = args.cache_gt
        log(f"[{s['slug']}] {row}: build and search")
        t = time.perf_counter()
        build_out = os.path.join(work, "build.json")
        failure = run_child(ctx, build_child, (system, spec, job, cpus, build_out), args.timeout)
        r = read_json(build_out)
        r["build_wall_s"] = time.perf_counter() - t
        if failure and "error" not in r:
            r["error"] = failure
        if "error" not in r:
            r["disk_per_vector"] = disk_bytes(store_dir) / s["n"]
            log(f"[{s['slug']}] {row}: reopen and durable inserts")
            reload_out = os.path.join(work, "reload.json")
            failure = run_child(ctx, reload_child, (system, spec, job, cpus, reload_out),
                                args.timeout)
            again = read_json(reload_out)
            if failure and "error" not in again:
                again["error"] = failure
            notes = r.get("notes", []) + [x for x in again.pop("notes", []) if x not in
                                           r.get("notes", [])]
            r.update(again)
            r["notes"] = notes
        r["wall_s"] = time.perf_counter() - t
        if "error" in r:
            log(f"[{s['slug']}] {row}: failed: {r['error']}")
            if r.get("traceback"):
                log(r["traceback"].rstrip())
        results[row] = r
        shutil.rmtree(work, ignore_errors=True)
    return results


# ------------------------------------------------------------------ output


def fmt(value, key=""):
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    if "recall" in key:
        return f"{value:.4f}"
    if key.endswith("_ms"):
        return f"{value:.3f}"
    if key.endswith("_s") and not key.endswith("per_s"):
        return f"{value:.4f}" if value < 1 else f"{value:.2f}"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.2f}"


def fmt_ratio(value):
    if value is None:
        return "n/a"
    return f"{value:.3f}x" if value < 10 else f"{value:.1f}x"


def ratio(a, b):
    if a is None or b is None or not isinstance(a, (int, float)) or not isinstance(b, (int, float)):
        return None
    if b == 0:
        return None
    return a / b


def qps_at(r, level, kind):
    point = equal_recall(r.get("sweep") or [], level)
    return None if point is None else point[f"{kind}_qps"]


def filtered_at(r, name, level):
    """The filtered sweep's point for filter name at level (equal_recall), or
    None when the row has no filtered sweep."""
    return equal_recall((r.get("filter_sweep") or {}).get(name) or [], level)


def filtered_ratio(r, pr, name, level):
    """Our filtered QPS at level over the peer's, when both reach the level."""
    a, b = filtered_at(r, name, level), filtered_at(pr or {}, name, level)
    if a is None or b is None or not a["reached"] or not b["reached"]:
        return None
    return ratio(a["single_qps"], b["single_qps"])


def row_cell(r, key):
    if key in r:
        return fmt(r[key], key)
    if key == "durable_per_s" and r.get("error") is None:
        return "n/a"
    return "n/a" if "error" not in r else "-"


def table(headers, rows):
    lines = ["| " + " | ".join(headers) + " |", "|" + "---|" * len(headers)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


def set_markdown(s, results):
    lines = [f"## {s['name']}", "",
             f"metric {s['metric']}, {s['n']} vectors, {s['queries']} queries, "
             f"data sha256 {s['sha256']}", ""]
    headers = ["system"] + [h for _, h in COLUMNS] + ["notes"]
    rows = []
    for row, r in results.items():
        if "skipped" in r:
            rows.append([row] + ["-"] * len(COLUMNS) + [r["skipped"]])
            continue
        notes = list(r.get("notes", []))
        if "error" in r:
            notes.insert(0, f"failed: {r['error']}")
        rows.append([row] + [row_cell(r, key) for key, _ in COLUMNS] + ["; ".join(notes)])
    lines += table(headers, rows) + [""]

    lines += ["### Equal recall", "",
              "QPS at the smallest swept ef whose recall@10 reaches the level "
              "(\"default\": no ef to sweep).", ""]
    rows = []
    for row, r in results.items():
        if "skipped" in r or not r.get("sweep"):
            continue
        for level in RECALL_LEVELS:
            p = equal_recall(r["sweep"], level)
            mark = "" if p["reached"] else f" (recall {p['recall']:.2f} < {level:.2f})"
            rows.append([row, f"{level:.2f}", str(p["ef"]) + mark, fmt(p["recall"], "recall"),
                         fmt(p["single_qps"]), fmt(p["batch_qps"])])
    lines += table(["system", "recall level", "ef", "recall@10", "single QPS", "batch QPS"],
                   rows) + [""]

    lines += ["### ef sweep", "", f"Stops once recall@10 reaches {SWEEP_STOP}.", ""]
    rows = []
    for row, r in results.items():
        for p in r.get("sweep") or []:
            rows.append([row, str(p["ef"]), fmt(p["recall"], "recall"), fmt(p["single_qps"]),
                         fmt(p["batch_qps"])])
    lines += table(["system", "ef", "recall@10", "single QPS", "batch QPS"], rows) + [""]
    lines += filtered_markdown(results)

    ours_rows = [row for row in results if row.startswith("vorbix") and "skipped" not in results[row]]
    ratio_keys = [key for key, _ in COLUMNS]
    for peer, pr in results.items():
        if peer.startswith("vorbix") or "skipped" in pr or "error" in pr and not pr.get("sweep"):
            continue
        lines += [f"### Ratios: vorbix / {peer}", "",
                  "Every figure of ours divided by the peer's (for times, bytes and latency "
                  "lower is better; for the rest higher is better).", ""]
        headers = ["row"] + [h for _, h in COLUMNS] + [
            f"{kind} QPS @{level:.2f}" for kind in ("single", "batch") for level in RECALL_LEVELS]
        rows = []
        for ours in ours_rows:
            r = results[ours]
            cells = [fmt_ratio(ratio(r.get(key), pr.get(key))) for key in ratio_keys]
            cells += [fmt_ratio(ratio(qps_at(r, level, kind), qps_at(pr, level, kind)))
                      for kind in ("single", "batch") for level in RECALL_LEVELS]
            rows.append([ours] + cells)
        lines += table(headers, rows) + [""]
    return lines


def filtered_markdown(results):
    """The filtered equal-recall table and the filtered ef sweep of one set."""
    from data import FILTERS

    label = {name: spec[3] for name, spec in FILTERS.items()}
    peer = results.get("hnswlib", {})
    lines = ["### Filtered equal recall", "",
             "One filtered query per call: QPS at the smallest swept ef whose filtered "
             "recall@10 reaches the level (\"default\": no ef to sweep); \"vs hnswlib\": "
             "this QPS over hnswlib's at the same filter and level, when both reach it.", ""]
    rows = []
    for name in FILTERS:
        for level in FILTER_LEVELS:
            for row, r in results.items():
                p = filtered_at(r, name, level)
                if "skipped" in r or p is None:
                    continue
                mark = "" if p["reached"] else f" (recall {p['recall']:.4f} < {level:.2f})"
                versus = fmt_ratio(filtered_ratio(r, peer, name, level)) if row != "hnswlib" else ""
                rows.append([row, label[name], f"{level:.2f}", str(p["ef"]) + mark,
                             fmt(p["recall"], "recall"), fmt(p["single_qps"]), versus])
    lines += table(["system", "filter", "recall level", "ef", "filtered recall@10", "single QPS",
                    "vs hnswlib"], rows) + [""]
    lines += ["### Filtered ef sweep", "",
              f"Ef {', '.join(map(str, FILTER_EF_SWEEP))}; stops once filtered recall@10 "
              f"reaches {max(FILTER_LEVELS)}.", ""]
    rows = [[row, label[name], str(p["ef"]), fmt(p["recall"], "recall"), fmt(p["single_qps"])]
            for name in FILTERS for row, r in results.items()
            for p in (r.get("filter_sweep") or {}).get(name) or []]
    lines += table(["system", "filter", "ef", "filtered recall@10", "single QPS"], rows) + [""]
    return lines


def targets(sets, all_results):
    """[(target, value, status)] for every target on every synthetic and
    WordNet set."""
    out = []
    for s in sets:
        if not s["slug"].startswith(("synthetic", "wordnet")):
            continue
        res = all_results[s["slug"]]
        ours = res.get("vorbix", {"skipped": "not run"})
        tag = f"{s['d']}d" if s["slug"].startswith("synthetic") else f"wordnet {s['d']}d"

        def status(ok, peer=None):
            if peer is not None:
                pr = res.get(peer)
                if pr is None or "skipped" in pr:
                    return "not measured (peer skipped)"
                if "error" in pr and ok is None:
                    return "not measured (peer failed)"
            if "skipped" in ours or ok is None:
                return "not measured"
            return "met" if ok else "missed"

        rec = ours.get("recall_default")
        out.append((f"{tag}: recall@10 >= 0.95 at default settings", fmt(rec, "recall"),
                    status(None if rec is None else rec >= 0.95)))
        for peer, factor in (("hnswlib", 1.0), ("chromadb", 5.0)):
            pr = res.get(peer, {})
            for kind in ("single", "batch"):
                r = ratio(qps_at(ours, 0.95, kind), qps_at(pr, 0.95, kind))
                value = "n/a" if r is None else (
                    f"{fmt_ratio(r)} ({fmt(qps_at(ours, 0.95, kind))} vs "
                    f"{fmt(qps_at(pr, 0.95, kind))} QPS)")
                out.append((f"{tag}: {kind}-query QPS >= {factor:g}x {peer} at recall 0.95",
                            value, status(None if r is None else r >= factor, peer)))
        pr = res.get("chromadb", {})
        r = ratio(ours.get("insert_per_s"), pr.get("insert_per_s"))
        out.append((f"{tag}: bulk insert >= 10x chromadb",
                    "n/a" if r is None else f"{fmt_ratio(r)} ({fmt(ours.get('insert_per_s'))} vs "
                    f"{fmt(pr.get('insert_per_s'))} vec/s)",
                    status(None if r is None else r >= 10.0, "chromadb")))
        r = ratio(ours.get("open_query_s"), pr.get("open_query_s"))
        out.append((f"{tag}: reload (open + first query) <= 0.2x chromadb's",
                    "n/a" if r is None else f"{fmt_ratio(r)} ({fmt(ours.get('open_query_s'), 'x_s')}"
                    f" vs {fmt(pr.get('open_query_s'), 'x_s')} s)",
                    status(None if r is None else r <= 0.2, "chromadb")))
        rec = ours.get("rare_recall")
        out.append((f"{tag}: 1% filter recall@10 >= 0.95 at default settings",
                     fmt(rec, "recall"), status(None if rec is None else rec >= 0.95)))
        for name, level in (("cat", 0.99), ("rare", 0.95)):
            out.append(filtered_target(tag, ours, res.get("hnswlib"), name, level, status))
    return out


def filtered_target(tag, ours, peer, name, level, status):
    """(target, value, status): our filtered QPS at least half hnswlib's at
    filtered recall level. Met as well when we reach the level and the peer
    does not."""
    from data import FILTERS

    text = f"{tag}: {FILTERS[name][3]} filter QPS >= 0.5x hnswlib at filtered recall {level:.2f}"
    a, b = filtered_at(ours, name, level), filtered_at(peer or {}, name, level)
    if a is None:
        return text, "n/a", status(None, "hnswlib")
    if not a["reached"]:
        return text, f"recall {a['recall']:.4f} < {level:.2f}", status(False, "hnswlib")
    if b is None:
        return text, "n/a", status(None, "hnswlib")
    if not b["reached"]:
        return (text, f"{fmt(a['single_qps'])} QPS; hnswlib below the level "
                f"(recall {b['recall']:.4f})", status(True, "hnswlib"))
    r = ratio(a["single_qps"], b["single_qps"])
    return (text, f"{fmt_ratio(r)} ({fmt(a['single_qps'])} vs {fmt(b['single_qps'])} QPS)",
            status(r >= 0.5, "hnswlib"))


def header_lines(args, sets, probe, cpus, started, load_start, load_end):
    lines = ["# Peer benchmark", "",
             f"- date: {started.strftime('%Y-%m-%d %H:%M UTC')}",
             f"- commit: {git_commit()}",
             f"- CPU: {cpu_model()}, {os.cpu_count()} logical CPUs",
             f"- T = {len(cpus)} threads, every child pinned to CPUs {','.join(map(str, cpus))}",
             f"- load average (1/5/15 min): {' '.join(f'{x:.2f}' for x in load_start)} at start, "
             f"{' '.join(f'{x:.2f}' for x in load_end)} at end",
             f"- Python {platform.python_version()} ({sys.executable})"]
    for system in args.peers:
        p = probe.get(system, {})
        if "error" in p:
            lines.append(f"- {system}: skipped: {p['error']}")
        else:
            lines.append(f"- {system} {p.get('version')}: {p.get('file')}")
    lines.append(f"- vorbix module build: {args.build_type}")
    for s in sets:
        lines.append(f"- data {s['name']}: sha256 {s['sha256']}, queries sha256 "
                     f"{s['queries_sha256']}")
    lines.append(f"- {args.wordnet_note}")
    lines.append(f"- {args.real_note}")
    lines += [f"- parameters: n {args.n}, dims {','.join(map(str, args.dims))}, queries "
              f"{args.queries}, k {args.k}, ef sweep {','.join(map(str, EF_SWEEP))} "
              f"(stops at recall {SWEEP_STOP}), filtered ef sweep "
              f"{','.join(map(str, FILTER_EF_SWEEP))} (stops at filtered recall "
              f"{max(FILTER_LEVELS)}), {WARMUP} warm-up queries, batch timings the "
              f"median of {args.repeat}, {args.durable} durable single inserts",
              "- settings: vorbix defaults (m 16, ef_construction 100, ef_search 100); "
              "hnswlib M 16, ef_construction 100; faiss IndexHNSWFlat(d, 16), efConstruction "
              "100; usearch connectivity 16, expansion_add 100; chromadb max_neighbors 16, "
              "ef_construction 100; lancedb create_index defaults (metric l2); "
              f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS')} in every child",
              "- figures: insert = the bulk insert call(s); build = empty to searchable "
              "(index step and one query included); durable = single-record inserts each "
              "made durable by the system; latency and single QPS = one query per call from "
              "one thread at default settings; filtered QPS = one query per call at default "
              "settings; open = in a fresh process after save/flush+close; disk = bytes of "
              "every file written / N; RSS = VmRSS growth from data load to built store / N, "
              "and from before the reopen to after it plus the queries / N",
              ""]
    return lines


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--n", type=int)
    p.add_argument("--dims", default="128,384")
    p.add_argument("--queries", type=int)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--peers", default=",".join(SYSTEMS))
    p.add_argument("--quick", action="store_true", help="10,000 vectors, 200 queries")
    p.add_argument("--sets", default="synthetic,wordnet",
                   help="data sets: synthetic, wordnet (the real data file always runs when found)")
    p.add_argument("--wordnet", default="/usr/share/wordnet",
                   help="folder of the WordNet data.* files (Debian wordnet-base)")
    p.add_argument("--durable", type=int,
                   help="extra records inserted one durable call each (2,000; 200 with --quick, "
                        "where chromadb's one add per call would take most of the run)")
    p.add_argument("--repeat", type=int, default=3, help="batch timings, median of")
    p.add_argument("--cache", default=os.path.join(HERE, ".cache"))
    p.add_argument("--timeout", type=float, default=3600.0, help="per child, seconds")
    args = p.parse_args(argv)
    if args.n is None:
        args.n = 10000 if args.quick else 100000
    if args.queries is None:
        args.queries = 200 if args.quick else 1000
    if args.durable is None:
        args.durable = 200 if args.quick else 2000
    args.dims = [int(x) for x in args.dims.split(",") if x]
    args.peers = [x.strip() for x in args.peers.split(",") if x.strip()]
    args.sets = [x.strip() for x in args.sets.split(",") if x.strip()]
    if set(args.sets) - {"synthetic", "wordnet"}:
        p.error(f"unknown set(s): {', '.join(sorted(set(args.sets) - {'synthetic', 'wordnet'}))}; "
                "known: synthetic, wordnet")
    unknown = [x for x in args.peers if x not in SYSTEMS]
    if unknown:
        p.error(f"unknown system(s): {', '.join(unknown)}; known: {', '.join(SYSTEMS)}")
    if args.threads < 1 or args.n < 1 or args.queries < 1 or args.k < 1:
        p.error("--threads, --n, --queries and --k must be positive")
    args.cache_gt = args.cache
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    sys.path.insert(0, HERE)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = os.getloadavg()
    printed = []

    def log(text):
        print(text, flush=True)
        printed.append(text)

    ctx = multiprocessing.get_context("spawn")
    cpus = choose_cpus(args.threads)
    log(f"T = {len(cpus)}: CPUs {cpus}; load average {load_start}")
    os.makedirs(args.cache, exist_ok=True)
    args.work = tempfile.mkdtemp(prefix="vx-compare-")
    try:
        probe_out = os.path.join(args.work, "probe.json")
        failure = run_child(ctx, probe_child, (args.peers, cpus, probe_out), 600)
        probe = read_json(probe_out)
        if failure:
            probe = {s: probe.get(s, {"error": f"{s}: probe {failure}"}) for s in args.peers}
        for system in args.peers:
            p = probe.get(system, {})
            log(f"skipped: {p['error']}" if "error" in p else
                f"{system} {p['version']}: {p['file']}")
        args.build_type = module_build_type(probe.get("vorbix", {}).get("file"))
        log(f"vorbix module build: {args.build_type}")
        sets = prepare_sets(args, log)
        all_results = {}
        for s in sets:
            all_results[s["slug"]] = measure_set(ctx, args, s, probe, cpus, log)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)

    lines = header_lines(args, sets, probe, cpus, started, load_start, os.getloadavg())
    for s in sets:
        lines += set_markdown(s, all_results[s["slug"]])
    tg = targets(sets, all_results)
    lines += ["## Targets", ""] + table(["target", "value", "status"], tg) + [""]
    markdown = "\n".join(lines)
    print(markdown, flush=True)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "compare.md"), "w") as f:
        f.write(markdown)
    raw = {"date": started.isoformat(), "commit": git_commit(), "cpu": cpu_model(),
           "logical_cpus": os.cpu_count(), "threads": len(cpus), "cpus": cpus,
           "load_average_start": load_start, "python": platform.python_version(),
           "systems": probe, "vorbix_build": args.build_type, "real_data": args.real_note,
           "wordnet": args.wordnet_note,
           "parameters": {"n": args.n, "dims": args.dims, "queries": args.queries, "k": args.k,
                          "ef_sweep": EF_SWEEP, "filter_ef_sweep": FILTER_EF_SWEEP,
                          "filter_levels": FILTER_LEVELS, "sets": args.sets,
                          "durable": args.durable, "repeat": args.repeat},
           "sets": [{k: v for k, v in s.items() if k != "cache"} for s in sets],
           "results": {slug: {row: {k: v for k, v in r.items() if k != "traceback"}
                              for row, r in res.items()} for slug, res in all_results.items()},
           "targets": [{"target": t, "value": v, "status": st} for t, v, st in tg]}
    with open(os.path.join(args.out, "compare.json"), "w") as f:
        json.dump(raw, f, indent=1)
    ours_failed = [f"{slug}: {row}: {r.get('error') or r.get('skipped')}"
                   for slug, res in all_results.items() for row, r in res.items()
                   if row.startswith("vorbix") and ("error" in r or "skipped" in r)]
    if ours_failed:
        print("vorbix failed: " + "; ".join(ours_failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
