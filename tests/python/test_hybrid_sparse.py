"""hybrid_sparse_search: argument checks in order, the fusion of the dense and
the sparse ranking by reciprocal ranks, the candidate count per list, the lazy
graph build, filters, and k far beyond the record count."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorbix

MEM = ":memory:"
BAD_FILTER = {"a": {"$bad": 1}}
F32 = np.float32


def rank_score(*contributions):
    """The fused score in float32: each (weight, r) adds weight / ((r-1 + 60) + 1)."""
    total = F32(0.0)
    for weight, r in contributions:
        total = F32(total + F32(weight) / ((F32(r - 1) + F32(60.0)) + F32(1.0)))
    return float(total)


@pytest.fixture
def ladder():
    """Dense rank and sparse rank made independent: d1..d11 lead the dense
    list, s1..s11 the sparse list, x and y are 12th and 13th in both, and
    the f records follow in the dense list."""
    db = vorbix.open(MEM, dimensions=2)
    for i in range(1, 12):
        db.set_hybrid_sparse(f"d{i}", [float(i), 0.0], {2: 1.0}, metadata={"side": "dense"})
        db.set_hybrid_sparse(f"s{i}", [100.0 + i, 0.0], {1: 100.0 - i}, metadata={"side": "sparse"})
    db.set_hybrid_sparse("x", [12.0, 0.0], {1: 88.0}, metadata={"side": "both"})
    db.set_hybrid_sparse("y", [13.0, 0.0], {1: 87.0}, metadata={"side": "both"})
    # Dense ranks 14 to 18, so that no s record reaches the first 16 there.
    for i in range(5):
        db.set_hybrid_sparse(f"f{i}", [50.0 + i, 0.0], {2: 1.0}, metadata={"side": "dense"})
    return db


def test_each_list_asks_for_four_times_k(ladder):
    # k = 3 fetches 12 per list: x (12th in both) wins, y (13th) is not seen.
    rows = ladder.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=3)
    assert [list(r) for r in rows] == [["id", "score", "metadata"]] * 3
    assert rows[0] == {"id": "x", "score": rank_score((0.5, 12), (0.5, 12)), "metadata": {"side": "both"}}
    assert {r["id"] for r in rows[1:]} == {"d1", "s1"}
    assert all(r["score"] == rank_score((0.5, 1)) for r in rows[1:])
    # k = 4 fetches 16, which reaches y.
    rows = ladder.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=4)
    assert [r["id"] for r in rows[:2]] == ["x", "y"]
    assert rows[1]["score"] == rank_score((0.5, 13), (0.5, 13))


def test_single_sided_fusion(ladder):
    # alpha 1.0: the dense ranking alone, scores 1 / (60 + r).
    rows = ladder.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=5, alpha=1.0)
    assert [r["id"] for r in rows] == ["d1", "d2", "d3", "d4", "d5"]
    assert [r["score"] for r in rows] == [rank_score((1.0, r)) for r in range(1, 6)]
    # alpha 0.0: the sparse ranking alone; a dense query of the wrong length
    # is never looked at.
    rows = ladder.hybrid_sparse_search([0.0] * 7, {1: 1.0}, k=5, alpha=0.0)
    assert [r["id"] for r in rows] == ["s1", "s2", "s3", "s4", "s5"]
    assert [r["score"] for r in rows] == [rank_score((1.0, r)) for r in range(1, 6)]
    # First in both lists at the default alpha: 0.5/61 + 0.5/61.
    rows = ladder.hybrid_sparse_search([101.0, 0.0], {1: 1.0}, k=2)
    assert rows[0] == {"id": "s1", "score": rank_score((0.5, 1), (0.5, 1)), "metadata": {"side": "sparse"}}
    assert abs(rows[0]["score"] - 1 / 61) < 1e-9


def test_one_side_needs_only_its_own_index():
    dense_only = vorbix.open(MEM, dimensions=2)
    dense_only.set(ids=["a", "b"], vectors=[[0.0, 0.0], [1.0, 0.0]])
    rows = dense_only.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, alpha=1.0)
    assert [r["id"] for r in rows] == ["a", "b"]
    with pytest.raises(RuntimeError, match=r"^Sparse index not enabled\. Call enable_sparse\(\) first$"):
        dense_only.hybrid_sparse_search([0.0, 0.0], {1: 1.0})

    sparse_only = vorbix.open(MEM, dimensions=2)
    sparse_only.enable_sparse()
    assert sparse_only.hybrid_sparse_search([], {1: 1.0}, alpha=0.0) == []
    # The sparse query is still read.
    with pytest.raises(ValueError, match="^values required"):
        sparse_only.hybrid_sparse_search([], [1], alpha=0.0)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        # k first, before any query is read.
        (dict(query_vector="x", sparse_indices_or_dict="y", k=0, alpha=7.0), ValueError, "k must be greater than 0"),
        (dict(query_vector="x", sparse_indices_or_dict="y", alpha=1.5), ValueError, "alpha must be between 0.0 and 1.0, got 1.5"),
        (dict(query_vector="x", sparse_indices_or_dict="y", alpha=float("nan")), ValueError, "alpha must be between 0.0 and 1.0, got NaN"),
        (dict(query_vector="x", sparse_indices_or_dict="y", alpha=2), ValueError, "alpha must be between 0.0 and 1.0, got 2"),
        (dict(query_vector="x", sparse_indices_or_dict="y", alpha=float("inf")), ValueError, "alpha must be between 0.0 and 1.0, got inf"),
        (dict(query_vector="x", sparse_indices_or_dict="y", alpha=-0.00001), ValueError, "alpha must be between 0.0 and 1.0, got -0.00001"),
        # Then the dense query, the sparse query, the filter.
        (dict(query_vector="x", sparse_indices_or_dict="y", filter=BAD_FILTER), ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)"),
        (dict(query_vector=[0.0, 0.0], sparse_indices_or_dict=[1, 2], filter=BAD_FILTER), ValueError, "values required when indices is a list. Use set_sparse(id, indices, values, metadata) or set_sparse(id, {dim: weight}, metadata)"),
        (dict(query_vector=[0.0, 0.0], sparse_indices_or_dict={1: 1.0}, filter=BAD_FILTER), ValueError, "Unknown filter operator: $bad"),
        # The store's own checks of the dense query.
        (dict(query_vector=[0.0, 0.0, 0.0], sparse_indices_or_dict={1: 1.0}), ValueError, "Query dimension mismatch: expected 2, got 3"),
        (dict(query_vector=[float("nan"), 0.0], sparse_indices_or_dict={1: 1.0}), ValueError, "Query vector contains invalid values (NaN or Infinity)"),
    ],
)
def test_checks_in_order(ladder, kwargs, error, message):
    with pytest.raises(error) as info:
        ladder.hybrid_sparse_search(**kwargs)
    assert str(info.value) == message


def test_alpha_bounds_and_argument_conversions(ladder):
    # alpha is rounded to float32 before it is checked.
    for alpha in (0.0, 1.0, 1.00000001, 0.25):
        assert len(ladder.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=2, alpha=alpha)) == 2
    for kwargs, name in ((dict(alpha=None), "alpha"), (dict(filter=[]), "filter"),
                         (dict(sparse_values="ab"), "sparse_values"), (dict(k=None), "k")):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            ladder.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, **kwargs)
    with pytest.raises(OverflowError):
        ladder.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=-1)
    # Positional form, with a float32 array as the dense query.
    rows = ladder.hybrid_sparse_search(np.zeros(2, dtype=np.float32), [1], [1.0], 1, 1.0)
    assert [r["id"] for r in rows] == ["d1"]


def test_a_filter_bounds_both_lists():
    db = vorbix.open(MEM, dimensions=2)
    for i in range(40):
        db.set_hybrid_sparse(f"r{i}", [float(i), 0.0], {1: 100.0 - i}, metadata={"g": i % 2, "i": i})
    plain = db.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=6)
    assert {r["metadata"]["g"] for r in plain} == {0, 1}
    odd = db.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=6, filter={"g": 1})
    assert [r["id"] for r in odd] == ["r1", "r3", "r5", "r7", "r9", "r11"]
    # Each list ranks only matching records: r1 is first in both.
    assert odd[0]["score"] == rank_score((0.5, 1), (0.5, 1))
    ranged = db.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=40, filter={"i": {"$gte": 30}})
    assert sorted(r["metadata"]["i"] for r in ranged) == list(range(30, 40))


def test_sparse_only_records_stay_out_of_the_lazily_built_graph():
    db = vorbix.open(MEM, dimensions=2)
    for i in range(100):
        db.set_sparse(f"r{i}", {1: float(i)})
    db.hybrid_sparse_search([0.0, 0.0], {1: 1.0})
    assert db.info()["mutable_segment_vectors"] == 0
    # From 101 live records the search builds the graph, which holds none of them: their dense
    # side is found by the exact scan.
    db.set_sparse("r100", {1: 0.5})
    rows = db.hybrid_sparse_search([0.0, 0.0], {1: 1.0}, k=3)
    assert db.info()["mutable_segment_vectors"] == 0
    assert len(rows) == 3


def test_k_beyond_every_count_returns_every_candidate():
    # Run apart, so that the peak resident size belongs to this test alone.
    script = textwrap.dedent("""
        import resource
        import vorbix
        db = vorbix.open(":memory:", dimensions=4)
        db.set(ids=[f"r{i}" for i in range(300)],
               vectors=[[float(i), 1.0, 0.0, 0.0] for i in range(300)])
        for i in range(0, 300, 2):
            db.set_sparse(f"r{i}", {i % 7: 1.0 + i})
        db.hybrid_sparse_search([0.0] * 4, {1: 1.0}, k=5)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for k in (2**62, 2**64 - 1):
            rows = db.hybrid_sparse_search([0.0] * 4, {1: 1.0, 3: 1.0}, k=k)
            assert len(rows) == 300, len(rows)
            assert len({r["id"] for r in rows}) == 300
            rows = db.hybrid_sparse_search([0.0] * 4, {1: 1.0}, k=k, alpha=0.0)
            assert len(rows) == len([i for i in range(0, 300, 2) if i % 7 == 1]), len(rows)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown < 50 * 1024, grown  # KiB
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
