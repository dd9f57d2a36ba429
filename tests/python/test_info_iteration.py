"""info(), stats(), the len/bool/in slots and both iterator classes, also
when other threads change the store while an iteration runs."""
import faulthandler
import gc
import sys
import threading

import numpy as np
import pytest

import vorbix
from conftest import available

MEM = ":memory:"


def test_info_of_an_empty_store_is_exactly_this():
    expected = {
        "vector_count": 0, "deleted_count": 0, "dimensions": 128, "metric": "L2",
        "frozen_segment_count": 0, "mutable_segment_vectors": 0, "vector_bytes": 0,
        "graph_bytes": 0, "total_memory_bytes": 0, "wal_entries": 0, "is_persistent": False,
        "hnsw_m": 16, "hnsw_ef_construction": 100, "hnsw_ef_search": 100,
        "quantization": False, "segment_capacity": 100000,
    }
    info = vorbix.open(MEM).info()
    assert list(info.items()) == list(expected.items())
    assert all(type(info[k]) is type(expected[k]) for k in expected)


def test_info_follows_the_store():
    db = vorbix.open(MEM, dimensions=3, metric="cosine", m=8, ef_search=40)
    db.set("a", [1.0, 0.0, 0.0])
    db.set("b", [0.0, 1.0, 0.0])
    db.delete("a")
    db.ef_search = 55
    info = db.info()
    assert (info["vector_count"], info["deleted_count"], info["vector_bytes"]) == (1, 1, 12)
    assert (info["metric"], info["hnsw_m"], info["hnsw_ef_search"]) == ("Cosine", 8, 55)
    assert info["total_memory_bytes"] == info["vector_bytes"] + info["graph_bytes"]


def test_graph_bytes_never_go_below_zero():
    # Once SQ8 is trained (from 256 records on), codes of 1024 dimensions take
    # a quarter of the float bytes.
    db = vorbix.open(MEM, dimensions=1024, quantization=True)
    rng = np.random.default_rng(3)
    db.set(ids=[str(i) for i in range(300)], vectors=rng.random((300, 1024), dtype=np.float32))
    info = db.info()
    assert info["quantization"] is True
    assert info["mutable_segment_vectors"] == 300
    assert info["graph_bytes"] == 0
    assert info["total_memory_bytes"] == info["vector_bytes"] == 300 * 1024 * 4


def test_stats_reports_the_object_fields():
    db = vorbix.open(MEM, dimensions=4)
    db.set("a", [1.0] * 4)
    assert list(db.stats().items()) == [("dimensions", 4), ("count", 1), ("path", MEM)]


def test_multi_vector_dimensions_differ_between_stats_and_info():
    db = available(vorbix.open, MEM, dimensions=128, multi_vector=True)
    db.set([{"id": "a", "vectors": [[0.1] * 128, [0.2] * 128]}])
    assert db.stats()["dimensions"] == 128
    fde = db.info()["dimensions"]
    assert fde != 128
    # Iteration yields the stored fixed-dimensional encoding.
    assert len(next(iter(db))["vector"]) == fde


def test_info_reports_the_store_after_close(open_path):
    db = open_path(dimensions=2)
    db.set("a", [1.0, 0.0])
    assert db.info()["is_persistent"] is True
    assert db.info()["wal_entries"] == 1
    db.close()
    assert db.info()["is_persistent"] is False
    assert db.stats()["path"].endswith("db")


def test_slots():
    db = vorbix.open(MEM, dimensions=2)
    assert len(db) == 0 and not db
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    db.delete("a")
    assert len(db) == 1 and db
    assert "b" in db and "a" not in db and "never" not in db
    for bad in (5, None, b"b"):
        with pytest.raises(TypeError, match="^argument 'id': "):
            bad in db  # noqa: B015


# --- iteration -------------------------------------------------------------------------


def four():
    db = vorbix.open(MEM, dimensions=2)
    db.set(ids=["a", "b", "c", "d"], vectors=[[1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [4.0, 0.0]])
    return db


ITERATORS = {
    "records": lambda db: iter(db),
    "ids": lambda db: db.ids(),
}


def key(kind, item):
    return item["id"] if kind == "records" else item


@pytest.mark.parametrize("kind", ITERATORS)
def test_deleted_ids_are_skipped_and_deleting_all_ends_it(kind):
    db = four()
    it = ITERATORS[kind](db)
    assert key(kind, next(it)) == "a"
    db.delete(["b", "c"])
    assert key(kind, next(it)) == "d"
    it = ITERATORS[kind](db)
    db.delete(["a", "d"])
    assert list(it) == []


@pytest.mark.parametrize("kind", ITERATORS)
def test_the_end_stays_the_end(kind):
    db = four()
    it = ITERATORS[kind](db)
    assert [key(kind, x) for x in it] == ["a", "b", "c", "d"]
    db.set("e", [5.0, 0.0])  # added later: not in the snapshot
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    assert iter(it) is it


@pytest.mark.parametrize("kind", ITERATORS)
def test_close_ends_iteration_and_the_iterator_keeps_the_store(kind):
    db = four()
    it = ITERATORS[kind](db)
    next(it)
    db.close()
    assert list(it) == []
    db = four()
    it = ITERATORS[kind](db)
    del db
    gc.collect()
    assert [key(kind, x) for x in it] == ["a", "b", "c", "d"]


def test_replacing_during_iteration_yields_the_new_vector_once():
    db = four()
    it = iter(db)
    assert next(it)["id"] == "a"
    db.set("b", [9.0, 9.0], {"new": 1})
    rest = list(it)
    assert [r["id"] for r in rest] == ["b", "c", "d"]
    assert rest[0] == {"id": "b", "vector": [9.0, 9.0], "metadata": {"new": 1}}
    assert [r["id"] for r in db] == ["a", "c", "d", "b"]


def test_record_dicts_match_get():
    db = four()
    db.update("c", metadata={"k": [1, {"z": None}]})
    assert list(db) == [db.get(i) for i in "abcd"]


def test_the_iterator_classes():
    db = four()
    it = iter(db)
    assert type(it).__name__ == "VectorDatabaseIterator"
    assert type(it).__module__ == "builtins"
    assert type(db.ids()) is vorbix.VectorDatabaseIdIterator
    assert vorbix.VectorDatabaseIdIterator.__module__ == "builtins"
    assert not hasattr(vorbix, "VectorDatabaseIterator")
    assert vorbix.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]
    assert type(iter(four())) is type(it)
    for cls in (type(it), vorbix.VectorDatabaseIdIterator):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def join_all(threads, timeout=60):
    for t in threads:
        t.join(timeout)
    if any(t.is_alive() for t in threads):
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        pytest.fail("threads did not finish")


@pytest.mark.parametrize("kind", ITERATORS)
def test_threads_sharing_one_iterator_get_every_live_id_once(kind):
    n = 3000
    db = vorbix.open(MEM, dimensions=2)
    db.set(ids=[f"id{i}" for i in range(n)], vectors=[[float(i), 0.0] for i in range(n)])
    it = ITERATORS[kind](db)
    seen, errors = [[] for _ in range(4)], []
    stop = threading.Event()

    def drain(out):
        try:
            for item in it:
                out.append(key(kind, item))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    extra = [f"new{i}" for i in range(2000)]
    extra_vectors = np.ones((len(extra), 2), dtype=np.float32)

    def churn():
        # Batch writes hold the exclusive lock without the interpreter lock,
        # so the iterating threads wait for it and let each other in.
        while not stop.is_set():
            db.set(ids=extra, vectors=extra_vectors)
            db.delete(extra)

    writer = threading.Thread(target=churn)
    writer.start()
    threads = [threading.Thread(target=drain, args=(s,)) for s in seen]
    for t in threads:
        t.start()
    join_all(threads)
    stop.set()
    join_all([writer])
    assert errors == []
    got = [x for s in seen for x in s]
    assert sorted(got) == sorted(f"id{i}" for i in range(n))
