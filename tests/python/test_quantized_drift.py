"""SQ8 stores whose data moves between writes (a new topic shifts it, a new model scales it):
whatever road the records came by (batches, single sets, flushed rounds with their merges,
optimize, compaction, merge_from, a reopen's rebuild), a search finds them as it does in the same
records built in one go in shuffled order, and a stored vector finds its own record first."""
import os
import shutil

import numpy as np
import pytest

import vorbix
from conftest import seed_for_test

D = 16
K = 10
OLD = 600
NEW = 600
# How far below the records built in one go in shuffled order a road's recall may fall.
SLACK = 0.02
DRIFTS = {"shift +5": (5.0, 1.0), "scale x3": (0.0, 3.0)}


def gauss(rng, n, shift=0.0, scale=1.0):
    return (rng.standard_normal((n, D)) * scale + shift).astype(np.float32)


class Drift:
    """Old records around the origin, new ones moved, and fresh queries on either side."""

    def __init__(self, seed, shift, scale):
        rng = np.random.default_rng(seed)
        self.old = gauss(rng, OLD)
        self.new = gauss(rng, NEW, shift, scale)
        self.data = np.concatenate([self.old, self.new])
        self.ids = [f"a{i}" for i in range(OLD)] + [f"b{i}" for i in range(NEW)]
        self.old_queries = gauss(rng, 40)
        self.new_queries = gauss(rng, 40, shift, scale)


def recall(db, drift, queries):
    d2 = ((queries[:, None, :].astype(np.float64) - drift.data[None, :, :]) ** 2).sum(-1)
    truth = np.argsort(d2, axis=1, kind="stable")[:, :K]
    found = 0
    for q, want in zip(queries, truth):
        got = {h["id"] for h in db.search(q.tolist(), K)}
        found += len(got & {drift.ids[i] for i in want})
    return found / (K * len(queries))


def quantized(path):
    return vorbix.open(path, dimensions=D, quantization=True)


def set_batch(db, ids, vectors):
    db.set(ids=list(ids), vectors=vectors, metadatas=[{"n": i} for i in range(len(ids))])


def single_sets(db, drift):
    for i, v in zip(drift.ids, drift.data):
        db.set(i, v.tolist())


# ---- roads: each builds a store of the drift's records, old ones first ----

def two_batches(drift, folder):
    db = quantized(":memory:")
    set_batch(db, drift.ids[:OLD], drift.old)
    set_batch(db, drift.ids[OLD:], drift.new)
    return db


def two_batches_optimized(drift, folder):
    db = two_batches(drift, folder)
    db.optimize()
    return db


def one_batch(drift, folder):
    db = quantized(":memory:")
    set_batch(db, drift.ids, drift.data)
    return db


def one_batch_optimized(drift, folder):
    db = one_batch(drift, folder)
    db.optimize()
    return db


def single_set_store(drift, folder):
    """A copy of the drift's store made by single sets (old records first, so its quantizer was
    trained on old records alone), opened from `folder`."""
    path = os.path.join(folder, "single")
    shutil.copytree(drift.single_sets_folder, path)
    return vorbix.open(os.path.join(path, "db"))


def single_sets_optimized(drift, folder):
    db = single_set_store(drift, folder)
    db.optimize()
    return db


def single_sets_compacted(drift, folder):
    db = single_set_store(drift, folder)
    db.delete("a0")
    db.set("a0", drift.old[0].tolist())
    db.compact()
    return db


def single_sets_merged_into_another(drift, folder):
    db = quantized(":memory:")
    db.merge_from(single_set_store(drift, folder))
    return db


def single_sets_reopened_and_rebuilt(drift, folder):
    path = os.path.join(folder, "single")
    shutil.copytree(drift.single_sets_folder, path)
    # Without its segment files the open builds the graph from the records.
    shutil.rmtree(os.path.join(path, "db.segments"))
    return vorbix.open(os.path.join(path, "db"))


def flushed_rounds(drift, folder):
    """The old records in one batch, then the new ones in rounds of 20 to 40, each flushed:
    a frozen segment per round, merged in the background."""
    db = quantized(os.path.join(folder, "db"))
    set_batch(db, drift.ids[:OLD], drift.old)
    start, size = OLD, 20
    while start < len(drift.ids):
        end = min(start + size, len(drift.ids))
        set_batch(db, drift.ids[start:end], drift.data[start:end])
        db.flush()
        start, size = end, 20 + (size + 7) % 21
    return db


ROADS = [two_batches, two_batches_optimized, one_batch, one_batch_optimized,
         single_sets_optimized, single_sets_compacted, single_sets_merged_into_another,
         single_sets_reopened_and_rebuilt, flushed_rounds]


@pytest.fixture(scope="module")
def drifts(tmp_path_factory):
    """Each drift's records, the recall of the same records built in one go in shuffled order,
    and a closed store of them made by single sets, which the single-set roads copy."""
    seed = seed_for_test(default=66)
    out = {}
    for name, (shift, scale) in DRIFTS.items():
        drift = Drift(seed, shift, scale)
        order = np.random.default_rng(seed + 1).permutation(len(drift.ids))
        shuffled = quantized(":memory:")
        set_batch(shuffled, [drift.ids[i] for i in order], drift.data[order])
        drift.reference = (recall(shuffled, drift, drift.old_queries),
                           recall(shuffled, drift, drift.new_queries))
        drift.single_sets_folder = str(tmp_path_factory.mktemp("single"))
        with quantized(os.path.join(drift.single_sets_folder, "db")) as db:
            single_sets(db, drift)
        out[name] = drift
    return out


@pytest.mark.parametrize("drift_name", list(DRIFTS))
@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
def test_every_road_finds_moved_records_as_a_shuffled_build_does(drifts, tmp_path, road,
                                                                 drift_name):
    drift = drifts[drift_name]
    db = road(drift, str(tmp_path))
    assert len(db) == len(drift.ids)
    old_ref, new_ref = drift.reference
    assert recall(db, drift, drift.old_queries) >= old_ref - SLACK
    assert recall(db, drift, drift.new_queries) >= new_ref - SLACK
    for i in range(0, OLD, 30):
        hits = db.search(drift.old[i].tolist(), K)
        assert hits[0]["id"] == drift.ids[i]
        assert hits[0]["distance"] == 0.0


def test_filtered_and_fused_searches_find_the_old_record_beside_a_moved_batch(drifts):
    drift = drifts["shift +5"]
    db = two_batches(drift, None)
    db.set_sparse("a1", {900: 1.0})
    # A filter the index answers admitting every record (the graphs' plain road), and one it
    # cannot answer.
    filters = ({"n": {"$gte": 0}}, {"$not": {"n": -1}})
    for i in range(0, OLD, 30):
        q = drift.old[i].tolist()
        for flt in filters:
            assert db.search(q, K, filter=flt)[0]["id"] == drift.ids[i]
        assert db.hybrid_sparse_search(q, {7: 1.0}, k=K, alpha=0.5)[0]["id"] == drift.ids[i]
