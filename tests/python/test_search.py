"""`search`, `search_batch` and `_debug_search_timing`: argument checks and
their order, query shapes, filters on a small fixture, scores by metric."""
import math
import shutil

import numpy as np
import pytest

import vorbix
from conftest import available, random_vectors

MEM = ":memory:"
BAD_FILTER = {"a": {"$bad": 1}}


@pytest.fixture
def db8():
    db = vorbix.open(MEM, dimensions=8)
    db.set(ids=[f"id{i}" for i in range(50)], vectors=random_vectors(50, 8))
    return db


@pytest.mark.parametrize(
    "call, error, message",
    [
        # k first, even before a malformed query or filter.
        (lambda db: db.search("not a vector", 0, ef=1, filter=BAD_FILTER), ValueError, "k must be greater than 0"),
        (lambda db: db.search_batch("x", 0, max_distance=-1.0), ValueError, "k must be greater than 0"),
        (lambda db: db.search([0.0] * 8, 10, ef=5, max_distance=-1.0), ValueError, "ef (5) must be >= k (10)"),
        (lambda db: db.search_batch([[0.0] * 8], 10, ef=5), ValueError, "ef (5) must be >= k (10)"),
        (lambda db: db.search([0.0] * 8, 1, max_distance=-0.1), ValueError, "max_distance must be non-negative"),
        # A malformed filter before a malformed query in search ...
        (lambda db: db.search([1.0, "x"], 1, filter=BAD_FILTER), ValueError, "Unknown filter operator: $bad"),
        # ... a malformed batch before a malformed filter in search_batch.
        (lambda db: db.search_batch([[1.0, "x"]], 1, filter=BAD_FILTER), ValueError, "queries must be a 2D numpy array or list of lists"),
        (lambda db: db.search_batch([[0.0] * 8], 1, filter=BAD_FILTER), ValueError, "Unknown filter operator: $bad"),
        (lambda db: db.search([0.0] * 4, 1), ValueError, "Query vector dimension (4) does not match database dimension (8)"),
        (lambda db: db.search("text", 1), ValueError, "String query requires an embedding function. Pass embedding_fn to open() or provide a vector query."),
        (lambda db: db.search({"a": 1}, 1), ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)"),
        (lambda db: db.search(np.zeros(16, dtype=np.float32)[::2], 1), ValueError, "Invalid numpy array: The given array is not contiguous"),
        (lambda db: db.search([float("nan")] * 8, 1), ValueError, "Query vector contains invalid values (NaN or Infinity)"),
        # The whole batch fails with the store's message when one query is wrong.
        (lambda db: db.search_batch([[0.0] * 8, [0.0] * 4], 1), ValueError, "Query dimension mismatch: expected 8, got 4"),
        (lambda db: db._debug_search_timing("x", 1), ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)"),
    ],
)
def test_argument_errors(db8, call, error, message):
    with pytest.raises(error) as info:
        call(db8)
    assert str(info.value) == message


def test_max_distance_and_ef_bounds(db8):
    q = random_vectors(1, 8, seed=1)[0]
    assert len(db8.search(q, 10, ef=10)) == 10
    assert db8.search(q, 5, max_distance=float("nan")) == []
    assert db8.search(q, 5, max_distance=0.0) == []
    exact = db8.search(np.array(random_vectors(50, 8)[3], dtype=np.float32), 3, max_distance=0.0)
    assert [h["id"] for h in exact] == ["id3"]
    near = db8.search(q, 50)
    cut = near[4]["distance"]
    assert [h["id"] for h in db8.search(q, 50, max_distance=cut)] == [h["id"] for h in near[:5]]


def test_query_shapes_agree(db8):
    q = random_vectors(1, 8, seed=2)[0]
    expected = db8.search(q, 5)
    for query in (tuple(q), np.array(q, dtype=np.float32), np.array(q, dtype=np.float64)):
        assert db8.search(query, 5) == expected
    batch = np.array(random_vectors(6, 8, seed=4), dtype=np.float32)
    transposed = np.asfortranarray(batch)
    assert not transposed.flags.c_contiguous
    assert db8.search_batch(transposed, 3) == db8.search_batch(batch, 3)
    # Query order is kept.
    lists = db8.search_batch(batch.tolist(), 3)
    assert lists == [db8.search(row, 3) for row in batch.tolist()]
    assert db8.search_batch([], 3) == []


def test_text_queries_are_embedded():
    calls = []

    def fn(texts):
        calls.append(texts)
        return [[1.0, 0.0, 0.0, 0.0] if t == "right" else [1.0] for t in texts]

    db = vorbix.open(MEM, dimensions=4, embedding_fn=fn)
    db.set("a", [1.0, 0.0, 0.0, 0.0])
    assert db.search("right", 1)[0]["id"] == "a"
    # The embedding's length is left to the store's own check.
    with pytest.raises(ValueError, match=r"^Query dimension mismatch: expected 4, got 1$"):
        db.search("short", 1)
    assert calls == [["right"], ["short"]]


@pytest.mark.parametrize(
    "metric, vector, query, distance, score",
    [
        ("l2", [3.0, 4.0], [0.0, 0.0], 5.0, 1.0 / 6.0),
        ("l2", [1.0, 1.0], [1.0, 1.0], 0.0, 1.0),
        ("cosine", [1.0, 0.0], [0.0, 1.0], 1.0, 0.0),
        ("ip", [0.5, 0.25], [1.0, 1.0], -0.75, 0.75),
    ],
)
def test_scores_by_metric(metric, vector, query, distance, score):
    db = vorbix.open(MEM, dimensions=2, metric=metric)
    db.set("a", vector, {"m": metric})
    hit = db.search(query, 1)[0]
    assert list(hit) == ["id", "distance", "score", "metadata"]
    assert hit["id"] == "a" and hit["metadata"] == {"m": metric}
    assert hit["distance"] == pytest.approx(distance) and hit["score"] == pytest.approx(score)


@pytest.fixture
def shop():
    db = vorbix.open(MEM, dimensions=2)
    records = {
        "a": {"cat": "A", "year": 2019, "tags": "x,y", "flag": True},
        "b": {"cat": "B", "year": 2020, "tags": "y", "flag": False},
        "c": {"cat": "A", "year": 2023, "note": None},
        "d": {"cat": "C", "year": 2024, "name": "Dora"},
        "e": {"year": 1},
    }
    db.set(ids=list(records), vectors=[[float(i), 0.0] for i in range(len(records))],
           metadatas=list(records.values()))
    return db


@pytest.mark.parametrize(
    "filter, ids",
    [
        ({"cat": "A"}, "ac"),
        ({"cat": {"$eq": "A"}}, "ac"),
        ({"cat": {"$ne": "A"}}, "bde"),
        ({"year": {"$gte": 2020, "$lt": 2024}}, "bc"),
        ({"year": {"$gt": 2020}, "cat": "A"}, "c"),
        ({"year": {"$lte": 2019.5}}, "ae"),
        ({"year": {"$gt": True}}, "abcd"),
        ({"cat": {"$in": ["B", "C"]}}, "bd"),
        ({"cat": {"$in": []}}, ""),
        ({"tags": {"$contains": "y"}}, "ab"),
        ({"name": {"$contains": "or"}}, "d"),
        ({"flag": True}, "a"),
        ({"note": None}, "c"),
        ({"$or": [{"cat": "B"}, {"year": 1}]}, "be"),
        ({"$not": {"cat": "A"}}, "bde"),
        ({"$or": [{"$not": {"year": {"$gte": 2020}}}, {"cat": "C"}]}, "ade"),
        # $and wins over $or and over field keys; $or wins over $not.
        ({"$and": [{"cat": "A"}], "$or": [{"cat": "B"}], "year": 1}, "ac"),
        ({"$or": [{"cat": "B"}], "$not": {"cat": "B"}}, "b"),
        ({}, "abcde"),
        ({"cat": {}}, "abcde"),
    ],
)
def test_filters(shop, filter, ids):
    hits = shop.search([0.0, 0.0], 10, filter=filter)
    assert "".join(sorted(h["id"] for h in hits)) == ids
    batch = shop.search_batch([[0.0, 0.0], [4.0, 0.0]], 10, filter=filter)
    assert ["".join(sorted(h["id"] for h in hits)) for hits in batch] == [ids, ids]


@pytest.mark.parametrize(
    "filter, error, message",
    [
        ({"cat": {"$EQ": "A"}}, ValueError, "Unknown filter operator: $EQ"),
        ({"cat": {"a": 1}}, ValueError, "Unknown filter operator: a"),
        ({"cat": {"$in": ("A",)}}, TypeError, "'tuple' object cannot be cast as 'list'"),
        ({"year": {"$gt": "5"}}, TypeError, None),
        ({"$and": {"cat": "A"}}, ValueError, "$and must be an array of filters"),
        ({"$or": ["x"]}, ValueError, "Each $or element must be a dict"),
        ({"$not": []}, ValueError, "$not must be a filter dict"),
        ({"cat": {"$eq": (1,)}}, ValueError, "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
    ],
)
def test_filter_errors(shop, filter, error, message):
    with pytest.raises(error) as info:
        shop.search([0.0, 0.0], 1, filter=filter)
    if message is not None:
        assert str(info.value) == message


def test_hit_metadata_survives_shared_keys_and_collector_state():
    # Hits share key objects within one call; every record's own values must
    # still come back, nested and past the cache's 32 keys, and the caller's
    # collector setting must be what it was.
    import gc
    db = vorbix.open(":memory:", dimensions=2)
    wide = {f"k{i}": i for i in range(40)}
    db.set(ids=["a", "b", "c"], vectors=[[0.0, 0.0], [0.1, 0.0], [0.2, 0.0]],
           metadatas=[{"k": 1, "n": {"k": [1, {"k": "x"}]}}, {"k": 2, "n": {"k": []}}, wide])
    expected = {"a": {"k": 1, "n": {"k": [1, {"k": "x"}]}}, "b": {"k": 2, "n": {"k": []}}, "c": wide}
    was = gc.isenabled()
    try:
        for enabled in (True, False):
            gc.enable() if enabled else gc.disable()
            hits = db.search([0.0, 0.0], 3)
            assert {h["id"]: h["metadata"] for h in hits} == expected
            rows = db.search_batch(np.zeros((2, 2), dtype=np.float32), 3)
            assert [{h["id"]: h["metadata"] for h in row} for row in rows] == [expected] * 2
            assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_large_batches_equal_one_search_per_query():
    # Large batches turn hits into dicts while later queries are still being
    # searched; the lists, their order and the error raised stay those of one
    # search per query.
    import gc
    rng = np.random.default_rng(3)
    db = vorbix.open(MEM, dimensions=8)
    vectors = rng.standard_normal((400, 8), dtype=np.float32)
    db.set(ids=[f"r{i}" for i in range(400)], vectors=vectors,
           metadatas=[{"i": i, "odd": i % 2, "tag": ["x"] * (i % 3)} for i in range(400)])
    queries = rng.standard_normal((300, 8), dtype=np.float32)
    for kwargs in ({}, {"filter": {"odd": 1}}, {"ef": 20, "max_distance": 2.5}):
        rows = db.search_batch(queries, 5, **kwargs)
        assert rows == [db.search(q, 5, **kwargs) for q in queries]
    assert all(list(h) == ["id", "distance", "score", "metadata"] for row in rows for h in row)
    assert gc.isenabled()
    bad = queries.tolist()
    bad[150], bad[250] = bad[150][:7], bad[250][:6]
    with pytest.raises(ValueError, match=r"^Query dimension mismatch: expected 8, got 7$"):
        db.search_batch(bad, 5)


def test_debug_search_timing(db8):
    q = random_vectors(1, 8, seed=5)[0]
    keys = {"search_per_call_us", "hnsw_per_call_us", "hnsw_tight_per_call_us",
            "overhead_per_call_us", "gil_overhead_per_call_us", "n_iterations"}
    timing = db8._debug_search_timing(q, 5, 20)
    assert set(timing) == keys and all(type(v) is float for v in timing.values())
    assert timing["n_iterations"] == 20.0
    assert timing["overhead_per_call_us"] == pytest.approx(
        timing["search_per_call_us"] - timing["hnsw_per_call_us"])
    assert db8._debug_search_timing(q, 5)["n_iterations"] == 100.0
    none = db8._debug_search_timing(q, 5, 0)
    assert none["n_iterations"] == 0.0
    assert all(math.isnan(v) for k, v in none.items() if k != "n_iterations")
    # No k check here: the timed searches' failures are ignored.
    assert db8._debug_search_timing(q, 0, 3)["n_iterations"] == 3.0
    assert db8._debug_search_timing([0.0, 1.0], 2**64 - 1, 2)["n_iterations"] == 2.0


def test_multi_vector_queries():
    db = available(vorbix.open, MEM, dimensions=2, multi_vector={"d_proj": None})
    db.set([{"id": "a", "vectors": [[1.0, 0.0], [0.0, 1.0]]}])
    assert db.search([[1.0, 0.0]], 1)[0]["id"] == "a"
    assert db.search(np.array([[1.0, 0.0]], dtype=np.float32), 1, rerank=False, rerank_factor=50)[0]["id"] == "a"
    with pytest.raises(RuntimeError, match="^Metadata filters are not yet supported for multi-vector search$"):
        db.search([[1.0, 0.0]], 1, filter={"a": 1})
    with pytest.raises(TypeError):
        db.search([1.0, 0.0], 1)
    with pytest.raises(ValueError, match="^multi-vector query must be a 2D numpy array or list of lists$"):
        db.search(([1.0, 0.0],), 1)


def test_hit_metadata_of_every_kind_equals_get_through_update_and_reopen(tmp_path):
    # Metadata is held as compact text and read back into dicts by two roads
    # (the hit copy and get); both must give the values as stored, kind for
    # kind, before and after a flush and a reopen.
    values = [
        {"big": 2**64 - 1, "top": 2**63 - 1, "low": -(2**63), "zero": 0, "neg": -5},
        {"f": -0.0, "whole": 3.0, "tiny": 5e-324, "huge": 1e300, "third": 1 / 3},
        {"s": "quote \" back \\ nl \n ctl \x01 é 日本 😀", "": "empty key", "z": None},
        {"nest": {"b": [1, [2, [3, {}]], []], "a": {"x": {"y": [True, False]}}}},
        {},
        {"list": [1, 2.5, "x", None, {"k": [0]}]},
    ]
    path = str(tmp_path / "db")
    db = vorbix.open(path, dimensions=2)
    ids = [f"r{i}" for i in range(len(values))]
    db.set(ids=ids, vectors=[[float(i), 0.0] for i in range(len(values))],
           metadatas=[{"old": i} for i in range(len(values))])
    for i, value in enumerate(values):
        db.update(ids[i], metadata=value)
    db.set(ids=["bare"], vectors=[[99.0, 0.0]])

    def check(db):
        got = {r: db.get(r)["metadata"] for r in ids}
        # An unsigned integer above the signed range reads back as a float.
        assert got == dict(zip(ids, [{**values[0], "big": float(2**64)}] + values[1:]))
        assert math.copysign(1.0, got["r1"]["f"]) == -1.0
        assert type(got["r1"]["whole"]) is float and type(got["r0"]["top"]) is int
        assert type(got["r0"]["big"]) is float  # above the signed range
        assert list(got["r2"]) == sorted(values[2])
        hits = db.search([0.0, 0.0], len(ids) + 1)
        assert {h["id"]: h["metadata"] for h in hits} == {**got, "bare": {}}
        for h in hits:
            if h["id"] != "bare":
                assert repr(h["metadata"]) == repr(got[h["id"]])
        row = db.search_batch(np.zeros((1, 2), dtype=np.float32), len(ids) + 1)[0]
        assert [repr(h) for h in row] == [repr(h) for h in hits]

    check(db)
    db.flush()
    check(db)
    db.close()
    db = vorbix.open(path)
    check(db)
    db.close()


# ---- after deletes and rewrites ----------------------------------------------------------------

def exact_distance(metric, query, vector):
    q = np.asarray(query, dtype=np.float64)
    v = np.asarray(vector, dtype=np.float64)
    if metric == "cosine":
        return 1.0 - q @ v / (np.linalg.norm(q) * np.linalg.norm(v))
    if metric == "ip":
        return -(q @ v)
    return float(np.linalg.norm(q - v))


def assert_live_hits_at_current_distances(db, metric, queries, k):
    live = db.count()
    rows = [db.search(q, k) for q in queries]
    assert db.search_batch(np.asarray(queries, dtype=np.float32), k) == rows
    for q, hits in zip(queries, rows):
        assert len(hits) == min(k, live)
        assert len({h["id"] for h in hits}) == len(hits)
        for h in hits:
            record = db.get(h["id"])
            assert record is not None, h["id"]
            assert h["distance"] == pytest.approx(exact_distance(metric, q, record["vector"]),
                                                  rel=1e-4, abs=1e-5)


@pytest.mark.parametrize("where", ["memory", "path"])
@pytest.mark.parametrize("metric, quantization", [("l2", False), ("cosine", False), ("ip", False),
                                                  ("l2", True)])
def test_k_live_hits_at_their_current_distances_after_churn(tmp_path, where, metric, quantization):
    path = MEM if where == "memory" else str(tmp_path / "db")
    db = vorbix.open(path, dimensions=16, metric=metric, quantization=quantization)
    n = 3000
    vectors = random_vectors(n, 16, seed=3)
    db.set(ids=[f"r{i}" for i in range(n)], vectors=vectors,
           metadatas=[{"g": i % 10} for i in range(n)])
    moved = random_vectors(n, 16, seed=4)
    # A share of tombstones below the one at which a flush compacts: they stay through reopens.
    db.delete([f"r{i}" for i in range(0, n, 20)])
    db.delete_by_filter({"g": 1})
    for i in range(2, n, 20):
        db.update(f"r{i}", vector=moved[i])
    db.set(ids=[f"r{i}" for i in range(3, n, 20)], vectors=[moved[i] for i in range(3, n, 20)])
    queries = random_vectors(25, 16, seed=5)
    assert_live_hits_at_current_distances(db, metric, queries, 10)
    if where == "path":
        db.close()
        db = vorbix.open(path)
        assert db.info()["deleted_count"] > 0
        assert_live_hits_at_current_distances(db, metric, queries, 10)
    # With all but a few records gone, the few are every answer.
    db.delete([f"r{i}" for i in range(4, n)])
    assert_live_hits_at_current_distances(db, metric, queries, 10)
    assert {h["id"] for h in db.search(queries[0], 10)} == {"r2", "r3"}


def test_filtered_searches_on_a_quantized_store_report_exact_distances():
    db = vorbix.open(MEM, dimensions=16, quantization=True)
    n = 4000
    vectors = random_vectors(n, 16, seed=6)
    db.set([{"id": f"r{i}", "vector": v, "metadata": {"g": i % 4, "i": i}, "text": "word"}
            for i, v in enumerate(vectors)])
    for q in random_vectors(10, 16, seed=7):
        # A few admitted records (the exact scan), a quarter (the graphs), and a filter the
        # index cannot answer (the record test on the graphs).
        for flt in ({"i": {"$lt": 30}}, {"g": 2}, {"g": {"$ne": 1}}):
            hits = db.search(q, 10, filter=flt)
            assert len(hits) == 10
            for h in hits:
                assert h["distance"] == pytest.approx(
                    exact_distance("l2", q, vectors[int(h["id"][1:])]), rel=1e-5)
            assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
            cut = hits[3]["distance"]
            assert db.search(q, 10, filter=flt, max_distance=cut) == hits[:4]
            rows = db.search_hybrid(q, "word", k=10, filter=flt, subscores=True)
            for r in rows:
                if r["semantic_score"] is not None:
                    assert r["semantic_score"] == pytest.approx(
                        exact_distance("l2", q, vectors[int(r["id"][1:])]), rel=1e-5)


@pytest.mark.parametrize("where", ["memory", "path"])
@pytest.mark.parametrize("sparse_count", [2, 300])
def test_a_batch_gives_sparse_records_their_first_vectors(tmp_path, where, sparse_count):
    path = MEM if where == "memory" else str(tmp_path / "db")
    db = vorbix.open(path, dimensions=4)
    for i in range(sparse_count):
        db.set_sparse(f"s{i}", {i: 1.0})
    db.set(ids=["s0", "y"], vectors=[[10, 0, 0, 0], [0, 10, 0, 0]])

    def check(db):
        assert [(h["id"], h["distance"]) for h in db.search([10, 0, 0, 0], 1)] == [("s0", 0.0)]
        assert [(h["id"], h["distance"]) for h in db.search([0, 10, 0, 0], 1)] == [("y", 0.0)]
        # The sparse-only records are zero vectors outside the graph: at the origin they would
        # be nearest, yet the graph answers with a record it holds.
        assert db.search([0, 0, 0, 0], 1)[0]["distance"] == 10.0

    check(db)
    if where == "memory":
        return
    db.close()
    db = vorbix.open(path)  # the saved segments, the records they lack inserted
    check(db)
    db.close()
    shutil.rmtree(path + ".segments")
    db = vorbix.open(path)  # rebuilt from the records
    check(db)
    # Enough deletes that the flush compacts: the graph is rebuilt over new slots.
    db.set_sparse("z", {0: 1.0})
    db.delete([f"s{i}" for i in range(1, sparse_count)])
    db.flush()
    assert db.info()["deleted_count"] == 0
    check(db)
    db.close()
    check(vorbix.open(path))
