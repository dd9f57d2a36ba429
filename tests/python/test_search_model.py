"""Random small stores against a brute-force model: every metric, SQ8, filters of every
operator, records that set_sparse made and records whose dense vector is all zeros, batches
that become segments of their own, merges (optimize, merge_from), compaction and reopening.

After every few operations a search (or a batch search) with a random filter and k must
return min(k, live records that match) hits, each one matching, once, at its exact distance,
nearest first; with k at least the number that match, every one of them. Under L2 and cosine,
with a beam as wide as the store, no record that a write gave a dense vector is nearer than
the first hit: such a record is in a graph whatever that vector holds (only set_sparse's
placeholders are in none)."""
import math
import random
import struct

import pytest

import vorbix
from conftest import seed_for_test

DIMS = 4
COLOURS = ["red", "green", "blue", "teal"]
WIDE_EF = 500  # wider than any store here has nodes

# (name, open arguments, on a path).
CONFIGS = [
    ("l2", {}, False),
    ("l2-path", {}, True),
    ("cosine", {"metric": "cosine"}, True),
    ("ip", {"metric": "ip"}, False),
    ("sq8", {"quantization": True}, True),
]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# ---- the model ----

def json_equal(a, b):
    """The store's JSON equality: the same kind and value; an integer never equals a float,
    a boolean never a number."""
    kind = lambda v: "bool" if isinstance(v, bool) else type(v).__name__
    return kind(a) == kind(b) and a == b


def numeric(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None


COMPARE = {"$gt": lambda x, t: x > t, "$gte": lambda x, t: x >= t,
           "$lt": lambda x, t: x < t, "$lte": lambda x, t: x <= t}


def matches(meta, flt):
    if flt is None:
        return True
    ((key, cond),) = flt.items()
    if key == "$and":
        return all(matches(meta, c) for c in cond)
    if key == "$or":
        return any(matches(meta, c) for c in cond)
    if key == "$not":
        return not matches(meta, cond)
    present = key in meta
    value = meta.get(key)
    if not isinstance(cond, dict):
        return present and json_equal(value, cond)
    ((op, arg),) = cond.items()
    if op == "$eq":
        return present and json_equal(value, arg)
    if op == "$ne":
        return not (present and json_equal(value, arg))
    if op == "$in":
        return present and any(json_equal(value, a) for a in arg)
    if op == "$contains":
        return present and isinstance(value, str) and arg in value
    x = numeric(value) if present else None
    return x is not None and COMPARE[op](x, float(arg))


def distance(metric, q, v):
    if metric == "l2":
        return math.sqrt(sum((a - b) ** 2 for a, b in zip(q, v)))
    dot = sum(a * b for a, b in zip(q, v))
    if metric == "ip":
        return -dot
    nq, nv = math.sqrt(sum(a * a for a in q)), math.sqrt(sum(b * b for b in v))
    return math.nan if nq == 0 or nv == 0 else 1.0 - dot / (nq * nv)


def close_to(got, want):
    if math.isnan(want):
        return math.isnan(got)
    return abs(got - want) <= 1e-4 + 1e-3 * abs(want)


# ---- random inputs ----

class Inputs:
    def __init__(self, rnd):
        self.rnd = rnd

    def vector(self):
        r = self.rnd
        if r.random() < 0.08:
            return [0.0] * DIMS  # a dense vector of zeros, stored on purpose
        return [f32(r.gauss(0.0, 1.0)) for _ in range(DIMS)]

    def metadata(self):
        r = self.rnd
        meta = {"a": r.randrange(5), "t": r.choice(COLOURS), "flag": r.random() < 0.5}
        if r.random() < 0.7:
            meta["f"] = r.choice([0.5, 1.5, 2.5])
        return meta

    def sparse(self):
        r = self.rnd
        return {d: f32(r.uniform(0.1, 2.0)) for d in r.sample(range(10), r.randint(1, 3))}

    def leaf(self):
        r = self.rnd
        a, t = r.randrange(5), r.choice(COLOURS)
        return r.choice([
            {"a": a}, {"a": {"$eq": a}}, {"t": t}, {"flag": r.random() < 0.5},
            {"a": {"$ne": a}}, {"t": {"$ne": t}},
            {"a": {"$gt": a}}, {"a": {"$lt": a}}, {"f": {"$gte": r.choice([0.5, 1.5, 2.5])}},
            {"f": {"$lte": 1.5}}, {"a": {"$gte": 0}},
            {"a": {"$in": r.sample(range(5), 2)}}, {"t": {"$in": r.sample(COLOURS, 2)}},
            {"t": {"$contains": r.choice(["e", "ee", "bl", "x"])}},
        ])

    def filter(self):
        r = self.rnd
        roll = r.random()
        if roll < 0.2:
            return None
        if roll < 0.6:
            return self.leaf()
        if roll < 0.75:
            return {"$and": [self.leaf(), self.leaf()]}
        if roll < 0.9:
            return {"$or": [self.leaf(), self.leaf()]}
        return {"$not": self.leaf()}


# ---- the run ----

class Run:
    def __init__(self, name, kwargs, path, seed):
        self.metric = kwargs.get("metric", "l2")
        self.quantized = bool(kwargs.get("quantization"))
        self.kwargs = dict(kwargs, dimensions=DIMS)
        self.path = path
        self.rnd = random.Random(seed)
        self.inputs = Inputs(self.rnd)
        self.db = vorbix.open(path or ":memory:", **self.kwargs)
        # id -> [vector, metadata, sparse vector or None, whether set_sparse made it: its zeros
        # are a placeholder in no graph]
        self.model = {}
        self.next_id = 0
        self.checks = 0

    def fresh_id(self):
        self.next_id += 1
        return f"r{self.next_id}"

    def some_ids(self, n):
        ids = sorted(self.model)
        return self.rnd.sample(ids, min(n, len(ids)))

    def any_id(self):
        """An existing id three times in four (when there is one), else a new one."""
        if self.model and self.rnd.random() < 0.75:
            return self.rnd.choice(sorted(self.model))
        return self.fresh_id()

    def put(self, rid, vector, meta):
        sparse = self.model[rid][2] if rid in self.model else None  # moves with the record
        self.model[rid] = [vector, meta, sparse, False]

    # The operations; each changes the store and the model alike.
    def op_set(self):
        rid, v, m = self.any_id(), self.inputs.vector(), self.inputs.metadata()
        self.db.set(rid, v, m)
        self.put(rid, v, m)

    def op_batch(self):
        n = self.rnd.randint(3, 25)
        ids = list(dict.fromkeys(self.any_id() for _ in range(n)))
        vectors = [self.inputs.vector() for _ in ids]
        metas = [self.inputs.metadata() for _ in ids]
        self.db.set(ids=ids, vectors=vectors, metadatas=metas)
        for rid, v, m in zip(ids, vectors, metas):
            self.put(rid, v, m)

    def op_list(self):
        ids = list(dict.fromkeys(self.any_id() for _ in range(self.rnd.randint(2, 8))))
        items = [{"id": rid, "vector": self.inputs.vector(), "metadata": self.inputs.metadata()}
                 for rid in ids]
        self.db.set(items)
        for item in items:
            self.put(item["id"], item["vector"], item["metadata"])

    def op_update(self):
        if not self.model:
            return
        rid = self.rnd.choice(sorted(self.model))
        if self.rnd.random() < 0.5:
            v = self.inputs.vector()
            self.db.update(rid, vector=v)
            self.model[rid][0] = v
            self.model[rid][3] = False
        else:
            m = self.inputs.metadata()
            self.db.update(rid, metadata=m)
            self.model[rid][1] = m

    def op_set_sparse(self):
        rid, s = self.any_id(), self.inputs.sparse()
        m = self.inputs.metadata() if self.rnd.random() < 0.8 else None
        self.db.set_sparse(rid, s, metadata=m)
        if rid in self.model:
            self.model[rid][1:3] = [m or {}, s]
        else:
            self.model[rid] = [[0.0] * DIMS, m or {}, s, True]

    def op_hybrid(self):
        rid, v, s, m = self.any_id(), self.inputs.vector(), self.inputs.sparse(), self.inputs.metadata()
        if self.rnd.random() < 0.3:
            v = [0.0] * DIMS
        self.db.set_hybrid_sparse(rid, v, s, metadata=m)
        self.model[rid] = [v, m, s, False]

    def op_delete(self):
        ids = self.some_ids(self.rnd.randint(1, 3))
        self.db.delete(ids)
        for rid in ids:
            del self.model[rid]

    def op_compact(self):
        self.db.compact()

    def op_optimize(self):
        self.db.optimize()

    def op_merge_from(self):
        other = vorbix.open(":memory:", **self.kwargs)
        prefix = f"m{self.next_id}-"
        self.next_id += 1
        copied = {}
        for i in range(self.rnd.randint(2, 12)):
            rid, m = f"{prefix}{i}", self.inputs.metadata()
            roll = self.rnd.random()
            if roll < 0.25:
                s = self.inputs.sparse()
                other.set_sparse(rid, s, metadata=m)
                copied[rid] = [[0.0] * DIMS, m, s, True]
            elif roll < 0.4:
                v, s = self.inputs.vector(), self.inputs.sparse()
                other.set_hybrid_sparse(rid, v, s, metadata=m)
                copied[rid] = [v, m, s, False]
            else:
                v = self.inputs.vector()
                other.set(rid, v, m)
                copied[rid] = [v, m, None, False]
        assert self.db.merge_from(other) == len(copied)
        self.model.update(copied)

    def op_reopen(self):
        if not self.path:
            return
        self.db.close()
        self.db = vorbix.open(self.path)

    OPS = [("op_set", 6), ("op_batch", 3), ("op_list", 2), ("op_update", 3), ("op_set_sparse", 3),
           ("op_hybrid", 3), ("op_delete", 3), ("op_compact", 1), ("op_optimize", 1),
           ("op_merge_from", 1), ("op_reopen", 1)]

    def step(self):
        names, weights = zip(*self.OPS)
        getattr(self, self.rnd.choices(names, weights)[0])()

    # The check.
    def query(self):
        r = self.rnd
        roll = r.random()
        if roll < 0.2 and self.model:
            v = self.model[r.choice(sorted(self.model))][0]
            if any(v):
                return list(v)
        if roll < 0.35:
            return [f32(-0.5), 0.0, 0.0, 0.0]  # beside the zeros
        return [f32(r.gauss(0.0, 1.0)) for _ in range(DIMS)]

    def check(self):
        r = self.rnd
        live = len(self.model)
        flt = self.inputs.filter()
        k = r.choice([1, 3, 10, live + 3])
        ef = r.choice([None, WIDE_EF])
        q = self.query()
        road = r.random()
        if road < 0.3:
            hits, again = self.db.search_batch([q, q], k, ef=ef, filter=flt)
            assert [h["id"] for h in hits] == [h["id"] for h in again]
        else:
            hits = self.db.search(q, k, ef=ef, filter=flt)
        if road > 0.85:
            # The dense side of a hybrid search alone ranks as the search does.
            fused = self.db.hybrid_sparse_search(q, {0: 1.0}, k=k, alpha=1.0, filter=flt)
            assert len(fused) == len(hits), f"hybrid: {len(fused)} hits, search {len(hits)}"
        want = {rid: distance(self.metric, q, rec[0]) for rid, rec in self.model.items()
                if matches(rec[1], flt)}
        where = f"check {self.checks}: filter {flt}, k {k}, ef {ef}, query {q}"
        self.checks += 1
        if flt is not None:
            assert self.db.count(flt) == len(want), where
        assert len(hits) == min(k, len(want)), where
        ids = [h["id"] for h in hits]
        assert len(set(ids)) == len(ids), where
        for h in hits:
            assert h["id"] in want, f"{where}: {h['id']} does not match or is gone"
            assert close_to(h["distance"], want[h["id"]]), f"{where}: {h} against {want[h['id']]}"
        got = [h["distance"] for h in hits]
        for a, b in zip(got, got[1:]):
            assert a <= b or math.isnan(b), f"{where}: out of order {got}"
        if k >= len(want):
            assert set(ids) == set(want), where
        # The records in a graph: all but set_sparse's placeholders.
        in_graph = [d for rid, d in want.items() if not self.model[rid][3] and not math.isnan(d)]
        if ef == WIDE_EF and self.metric in ("l2", "cosine") and not self.quantized and in_graph:
            assert got[0] <= min(in_graph) + 1e-4, f"{where}: {hits[0]} is not the nearest"


@pytest.mark.parametrize("name,kwargs,on_path", CONFIGS, ids=[c[0] for c in CONFIGS])
def test_searches_follow_the_brute_force_model(tmp_path, name, kwargs, on_path):
    seed = seed_for_test(default=6600 + CONFIGS.index((name, kwargs, on_path)))
    run = Run(name, kwargs, str(tmp_path / "db") if on_path else None, seed)
    for _ in range(8):
        run.op_batch()  # a store of some size, the later batches frozen segments of their own
    for step in range(160):
        run.step()
        if step % 2 == 0 and run.model:
            run.check()
