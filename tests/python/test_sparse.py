"""Sparse vectors: reading them from dicts and index lists, storing them with
set_sparse and set_hybrid_sparse, and searching them by dot product."""
import random
from collections import OrderedDict

import numpy as np
import pytest

import vorbix
from conftest import available, largest_gap_during

MEM = ":memory:"
NAN = float("nan")
VALUES_REQUIRED = (
    "values required when indices is a list. Use set_sparse(id, indices, values, metadata) "
    "or set_sparse(id, {dim: weight}, metadata)"
)


def f32(x):
    return float(np.float32(x))


def stored_weights(db, id, dims):
    """The weights that record `id` holds at `dims`, read back through unit
    queries (each dot product is then the weight itself)."""
    out = {}
    for d in dims:
        hits = {h["id"]: h["score"] for h in db.sparse_search({d: 1.0}, k=1000)}
        if id in hits:
            out[d] = hits[id]
    return out


@pytest.mark.parametrize(
    "indices, values, expected",
    [
        # Stable sort: the first pair of a repeated index wins.
        ([3, 1, 3], [0.5, 0.2, 0.9], {1: f32(0.2), 3: 0.5}),
        # A dropped duplicate's NaN is never tested.
        ([5, 5], [1.0, NAN], {5: 1.0}),
        # A dict wins over values, in its own order; subclasses too.
        ({10: 0.5, 42: 1.2}, [9.0, 9.0, 9.0], {10: 0.5, 42: f32(1.2)}),
        (OrderedDict([(42, 2.0), (7, 3)]), None, {7: 3.0, 42: 2.0}),
        ([4294967295, 0], [1.5, 2.5], {0: 2.5, 4294967295: 1.5}),
        ((8, 2), np.array([1.0, 4.0], dtype=np.float64), {2: 4.0, 8: 1.0}),
        (np.array([6, 9]), np.array([0.25, 0.75], dtype=np.float32), {6: 0.25, 9: 0.75}),
        # Zero weights stay in the vector.
        ([11], [0.0], {11: 0.0}),
    ],
)
def test_sparse_vectors_are_read_sorted_first_wins(indices, values, expected):
    db = vorbix.open(MEM, dimensions=2)
    db.set_sparse("r", indices, values)
    dims = sorted(expected) + [1, 12]
    assert stored_weights(db, "r", dims) == expected


@pytest.mark.parametrize(
    "indices, values, error, message",
    [
        ([5, 5], [NAN, 1.0], RuntimeError, "sparse vector weights must be finite, found NaN"),
        # 1e39 rounds to an infinite float32 weight.
        ({1: 1e39}, None, RuntimeError, "sparse vector weights must be finite, found inf"),
        ([2], [float("-inf")], RuntimeError, "sparse vector weights must be finite, found -inf"),
        ([-1], [1.0], OverflowError, None),
        ([4294967296], [1.0], OverflowError, None),
        ({2**64: 1.0}, None, OverflowError, None),
        ({"10": 0.5}, None, TypeError, None),
        ({1: "x"}, None, TypeError, None),
        ([1.5], [1.0], TypeError, None),
        # Every index is read before values are looked at.
        (["a"], None, TypeError, None),
        ([1, 2], None, ValueError, VALUES_REQUIRED),
        ([1, 2], [1.0, 2.0, 3.0], ValueError, "indices and values must have the same length: 2 vs 3"),
        ("12", [1.0, 2.0], TypeError, None),
        (12, None, TypeError, None),
        ({1, 2}, [1.0, 2.0], TypeError, None),
    ],
)
def test_sparse_vector_refusals(indices, values, error, message):
    db = vorbix.open(MEM, dimensions=2)
    db.set("r", [1.0, 1.0], {"keep": 1})
    for call in (lambda: db.set_sparse("r", indices, values),
                 lambda: db.sparse_search(indices, values)):
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message
        if error is OverflowError and message is None:
            assert "out of range" in str(info.value) or "too" in str(info.value)
    # Nothing changed: the record keeps its metadata and no index was made.
    assert db.get("r")["metadata"] == {"keep": 1}
    assert not db.has_sparse()


def test_argument_conversions_name_their_argument():
    db = vorbix.open(MEM, dimensions=2)
    cases = [
        (lambda: db.set_sparse("a", {1: 1.0}, metadata=[1]), "metadata"),
        (lambda: db.set_sparse("a", [1], "x"), "values"),
        (lambda: db.set_sparse(1, {1: 1.0}), "id"),
        (lambda: db.set_hybrid_sparse("a", "xy", {1: 1.0}), "vector"),
        (lambda: db.sparse_search({1: 1.0}, filter=[]), "filter"),
        (lambda: db.sparse_search({1: 1.0}, k=None), "k"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            call()
    with pytest.raises(OverflowError):
        db.sparse_search({1: 1.0}, k=-1)
    # k = 0 is refused before the query is read.
    with pytest.raises(ValueError, match="^k must be greater than 0$"):
        db.sparse_search("not a vector", k=0)


def test_empty_vectors_are_accepted():
    db = vorbix.open(MEM, dimensions=2)
    db.set_sparse("e", [], [])
    db.set_sparse("f", {})
    assert db.sparse_search([], []) == []
    assert db.sparse_search({}) == []
    assert len(db) == 2


def test_set_sparse_creates_and_rewrites_records():
    db = vorbix.open(MEM, dimensions=3)
    db.set_sparse("new", {1: 1.0}, metadata={"g": "a"})
    db.set_sparse("bare", {1: 0.5})
    assert db.get("new") == {"id": "new", "vector": [0.0, 0.0, 0.0], "metadata": {"g": "a"}}
    assert db.get("bare")["metadata"] == {}

    db.set("old", [1.0, 2.0, 3.0], {"x": 1})
    db.set_sparse("old", {2: 4.0, 9: 1.0})
    ids_before = list(db.ids())
    # Without metadata the record's metadata becomes {}; vector and slot stay.
    db.set_sparse("old", {2: 5.0})
    assert db.get("old") == {"id": "old", "vector": [1.0, 2.0, 3.0], "metadata": {}}
    assert list(db.ids()) == ids_before
    assert db.info()["deleted_count"] == 0
    # The sparse vector was replaced, not merged.
    assert stored_weights(db, "old", [2, 9]) == {2: 5.0}
    # Metadata is indexed in place: the filter sees the new value only.
    db.set_sparse("new", {1: 1.0}, metadata={"g": "b"})
    assert [h["id"] for h in db.sparse_search({1: 1.0}, filter={"g": "a"})] == []
    assert [h["id"] for h in db.sparse_search({1: 1.0}, filter={"g": "b"})] == ["new"]


def test_has_sparse_and_the_not_enabled_error():
    db = vorbix.open(MEM, dimensions=2)
    assert db.has_sparse() is False
    with pytest.raises(RuntimeError, match=r"^Sparse index not enabled\. Call enable_sparse\(\) first$"):
        db.sparse_search({1: 1.0})
    assert db.enable_sparse() is None
    assert db.has_sparse() is True
    assert db.sparse_search({1: 1.0}) == []
    db.enable_sparse()  # a second call keeps the index
    assert db.sparse_search({1: 1.0}) == []

    for write in (lambda d: d.set_sparse("a", {1: 1.0}),
                  lambda d: d.set_hybrid_sparse("a", [1.0, 0.0], {1: 1.0})):
        other = vorbix.open(MEM, dimensions=2)
        assert write(other) is None
        assert other.has_sparse()

    # A set_hybrid_sparse that fails on the dense vector still enabled the index.
    failed = vorbix.open(MEM, dimensions=2)
    with pytest.raises(ValueError, match="dimension"):
        failed.set_hybrid_sparse("a", [1.0, 0.0, 0.0], {1: 1.0})
    assert failed.has_sparse()
    assert failed.get("a") is None
    assert failed.sparse_search({1: 1.0}) == []


def test_scores_are_dot_products_highest_first():
    rnd = random.Random(42)
    db = vorbix.open(MEM, dimensions=2)
    vectors = {}
    for i in range(300):
        v = {rnd.randrange(60): f32(rnd.uniform(0.0, 2.0)) for _ in range(rnd.randrange(1, 12))}
        vectors[f"r{i}"] = v
        db.set_sparse(f"r{i}", v, metadata={"g": i % 3})
    for _ in range(20):
        query = {rnd.randrange(60): f32(rnd.uniform(-1.0, 1.0)) for _ in range(8)}
        rows = db.sparse_search(query, k=15)
        assert [list(r) for r in rows] == [["id", "score", "metadata"]] * len(rows)
        for row in rows:
            expected = sum(w * vectors[row["id"]].get(d, 0.0) for d, w in query.items())
            assert row["score"] == pytest.approx(expected, rel=1e-5, abs=1e-6)
            assert row["metadata"] == {"g": int(row["id"][1:]) % 3}
        scores = [r["score"] for r in rows]
        assert scores == sorted(scores, reverse=True)
        # Against a brute-force oracle over the records that share a dimension
        # with the query, unfiltered and filtered by the metadata index.
        for flt, keep in ((None, lambda i: True), ({"g": 1}, lambda i: i % 3 == 1)):
            oracle = sorted(
                (sum(w * v.get(d, 0.0) for d, w in query.items())
                 for rid, v in vectors.items()
                 if keep(int(rid[1:])) and any(d in v for d in query)),
                reverse=True)[:15]
            got = db.sparse_search(query, k=15, filter=flt)
            assert [r["score"] for r in got] == pytest.approx(oracle, rel=1e-5, abs=1e-6)
            assert all(keep(int(r["id"][1:])) for r in got)


def test_deleted_records_leave_sparse_results():
    db = vorbix.open(MEM, dimensions=2)
    for i in range(5):
        db.set_sparse(f"r{i}", {1: float(i + 1)})
    db.delete(["r4", "r2"])
    assert [h["id"] for h in db.sparse_search({1: 1.0})] == ["r3", "r1", "r0"]


def test_set_sparse_is_logged_but_its_vector_only_flushed(open_path):
    db = open_path(dimensions=2)
    db.set_sparse("s", {3: 2.0}, metadata={"m": 1})
    del db
    again = open_path()
    # The record came back from the log; the sparse vector is written only by
    # a flush.
    assert again.get("s") == {"id": "s", "vector": [0.0, 0.0], "metadata": {"m": 1}}
    assert not again.has_sparse()
    again.set_sparse("s", {3: 2.0}, metadata={"m": 2})
    again.flush()
    del again
    third = open_path()
    assert [(h["id"], h["score"]) for h in third.sparse_search({3: 1.0})] == [("s", 2.0)]


def test_deletes_and_replacements_keep_searches_exact_across_a_reopen(open_path):
    # Every record shares dimension 0, so one posting list holds them all
    # while records are deleted and their sparse vectors set again, through
    # set_sparse and set_hybrid_sparse; searches follow a brute-force dot
    # product, and a reopened store ranks exactly as the one that wrote it.
    seed = 4804
    rnd = random.Random(seed)
    db = open_path(dimensions=2)
    vectors = {}

    def put(rid):
        v = {0: f32(rnd.uniform(0.1, 2.0))}
        for _ in range(rnd.randrange(3)):
            v[rnd.randrange(1, 30)] = f32(rnd.uniform(0.1, 2.0))
        if rnd.random() < 0.5:
            db.set_sparse(rid, v)
        else:
            db.set_hybrid_sparse(rid, [1.0, 0.0], v)
        vectors[rid] = v

    queries = [{0: 1.0}] + [{0: 0.5, rnd.randrange(1, 30): 1.0, rnd.randrange(1, 30): 2.0}
                            for _ in range(6)]

    def check(d):
        for query in queries:
            got = d.sparse_search(query, k=25)
            oracle = sorted((sum(w * v.get(dim, 0.0) for dim, w in query.items())
                             for v in vectors.values()), reverse=True)[:25]
            assert [r["score"] for r in got] == pytest.approx(oracle, rel=1e-5, abs=1e-6), seed
            for r in got:
                expected = sum(w * vectors[r["id"]].get(dim, 0.0) for dim, w in query.items())
                assert r["score"] == pytest.approx(expected, rel=1e-5, abs=1e-6), seed

    for i in range(400):
        put(f"r{i}")
    for _ in range(600):
        rid = rnd.choice(sorted(vectors)) if vectors else None
        if rid is None or rnd.random() < 0.3:
            put(f"r{rnd.randrange(600)}")
        elif rnd.random() < 0.6:
            assert db.delete(rid) == 1
            del vectors[rid]
        else:
            put(rid)
        if rnd.random() < 0.05:
            check(db)
    check(db)
    before = [db.sparse_search(q, k=1000) for q in queries]
    db.close()
    again = open_path()
    check(again)
    assert [again.sparse_search(q, k=1000) for q in queries] == before


@pytest.fixture(scope="module")
def sparse_heavy():
    """Many records with long sparse vectors, so that a search takes a while."""
    rng = np.random.default_rng(8)
    n, dims = 30000, 4
    db = vorbix.open(MEM, dimensions=dims)
    db.set(ids=[f"d{i}" for i in range(n)], vectors=rng.standard_normal((n, dims), dtype=np.float32))
    # Repeated indices are allowed: the first of each wins.
    indices = rng.integers(0, 400, size=(n, 120)).tolist()
    weights = rng.random((n, 120), dtype=np.float32)
    for i in range(n):
        db.set_sparse(f"d{i}", indices[i], weights[i])
    query = {d: 1.0 for d in range(400)}
    return db, rng.standard_normal(dims, dtype=np.float32), query


@pytest.mark.parametrize("kind", ["sparse_search", "hybrid_sparse_search"])
def test_searches_release_the_interpreter_lock(sparse_heavy, kind):
    db, dense, query = sparse_heavy
    if kind == "sparse_search":
        def call():
            for _ in range(5):
                db.sparse_search(query, k=100)
    else:
        def call():
            for _ in range(5):
                db.hybrid_sparse_search(dense, query, k=100, alpha=0.5)
    # A held interpreter lock would stall the recorder for each whole search;
    # the scheduler alone may stall it now and then, hence three tries.
    results = [largest_gap_during(call) for _ in range(3)]
    assert any(gap < duration / 10 for duration, gap in results), results
