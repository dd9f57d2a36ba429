"""The text and hybrid search methods: signatures and argument binding, the order of the
checks and whether the store was flushed when one fails, what a search finds right after a
write, the result rows, string queries through the embedding function, and k far beyond the
record count."""
import inspect
import math
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorbix
from conftest import wal_entry_kinds

MEM = ":memory:"
NOT_ENABLED = "Text search not enabled. Call enable_text_search() first."
ONLY_EXCLUDING = "Invalid query: Only excluding terms given"
NO_EMBEDDING = ("String query requires an embedding function. Pass embedding_fn to open() or "
                "provide (vector, text) arguments.")


def texts(db, items):
    """Stores (id, vector, text, metadata) items with their texts."""
    db.set([{"id": i, "vector": v, "text": t, "metadata": m} for i, v, t, m in items])


@pytest.fixture
def library():
    """Four records whose texts and vectors rank them differently."""
    db = vorbix.open(MEM, dimensions=2)
    texts(db, [
        ("cat", [1.0, 0.0], "the cat sat on the mat", {"kind": "pet"}),
        ("dog", [0.9, 0.1], "the dog chased the cat", {"kind": "pet"}),
        ("car", [0.0, 1.0], "a fast red car", {"kind": "thing"}),
        ("cow", [0.5, 0.5], "a cow in the field", {"kind": "farm"}),
    ])
    return db


class PathStore:
    """A store of dimension 4 on a path whose log holds a pending record, with or without a
    text index; `flushed()` tells whether a call emptied the log."""

    def __init__(self, tmp_path, with_index):
        self.path = str(tmp_path / "db")
        self.db = vorbix.open(self.path, dimensions=4)
        if with_index:
            self.db.enable_text_search()
        self.db.set("r", [1.0, 0.0, 0.0, 0.0], {"k": 1})
        assert not self.flushed()

    def flushed(self):
        return wal_entry_kinds(self.path + ".wal") == []


# ---- signatures and binding ------------------------------------------------------------

SIGNATURES = {
    "enable_text_search": "(buffer_mb=None)",
    "has_text_search": "()",
    "search_text": "(query, k)",
    "search_hybrid": "(query_vector, query_text=None, k=10, filter=None, alpha=None, rrf_k=None, "
                     "subscores=None)",
}


def test_signatures_and_binding_errors(library):
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(library, name))) == signature, name
        assert getattr(vorbix.VectorDatabase, name).__text_signature__.startswith("($self")
    calls = [
        (lambda: library.has_text_search(1), TypeError, ""),
        (lambda: library.has_text_search(k=1), TypeError, ""),
        (lambda: library.search_text("cat"), TypeError, "k"),
        (lambda: library.search_text(k=3), TypeError, "query"),
        (lambda: library.search_text("cat", 3, limit=3), TypeError, "limit"),
        (lambda: library.search_hybrid(), TypeError, "query_vector"),
        (lambda: library.search_hybrid([1.0, 0.0], "cat", top=3), TypeError, "top"),
        (lambda: library.enable_text_search(budget=3), TypeError, "budget"),
        (lambda: library.search_text(1, 3), TypeError, "argument 'query': "),
        (lambda: library.search_text("cat", "3"), TypeError, "argument 'k': "),
        (lambda: library.search_hybrid([1.0, 0.0], 5), TypeError, "argument 'query_text': "),
        (lambda: library.search_hybrid([1.0, 0.0], "cat", alpha="x"), TypeError, "argument 'alpha': "),
        (lambda: library.search_hybrid([1.0, 0.0], "cat", subscores=1), TypeError, "argument 'subscores': "),
        (lambda: library.search_hybrid([1.0, 0.0], "cat", rrf_k=1.5), TypeError, "argument 'rrf_k': "),
        (lambda: library.enable_text_search("50"), TypeError, "argument 'buffer_mb': "),
        (lambda: library.search_text("cat", -1), OverflowError, ""),
        (lambda: library.search_hybrid([1.0, 0.0], "cat", k=-1), OverflowError, ""),
        (lambda: library.search_hybrid([1.0, 0.0], "cat", rrf_k=-1), OverflowError, ""),
        (lambda: library.enable_text_search(buffer_mb=-1), OverflowError, ""),
        (lambda: library.search_text("cat", 2**64), OverflowError, ""),
    ]
    for call, error, text in calls:
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value), (str(info.value), text)
    # Every parameter binds by position and by keyword alike.
    positional = library.search_hybrid([1.0, 0.0], "cat", 2, {"kind": "pet"}, 0.5, 60, True)
    keywords = library.search_hybrid(subscores=True, rrf_k=60, alpha=0.5, filter={"kind": "pet"},
                                     k=2, query_text="cat", query_vector=[1.0, 0.0])
    assert positional == keywords and len(positional) == 2
    assert library.search_text(k=1, query="cat") == library.search_text("cat", 1)


# ---- the order of the checks ---------------------------------------------------------------

V4 = [1.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "with_index, kwargs, error, message, flushed",
    [
        # Conversions come first: a list filter beats a zero k.
        (True, dict(query_vector=V4, query_text="a", k=0, filter=[]), TypeError, "argument 'filter': ", False),
        (True, dict(query_vector=V4, query_text="a", k=0, alpha=5.0), ValueError, "k must be greater than 0", False),
        (True, dict(query_vector=V4, query_text="a", alpha=1.5, rrf_k=0), ValueError, "alpha must be between 0.0 and 1.0, got 1.5", False),
        (True, dict(query_vector=V4, query_text="a", alpha=math.nan), ValueError, "alpha must be between 0.0 and 1.0, got NaN", False),
        (True, dict(query_vector=V4, query_text="a", alpha=2.0), ValueError, "alpha must be between 0.0 and 1.0, got 2", False),
        (True, dict(query_vector=V4, query_text="a", alpha=math.inf), ValueError, "alpha must be between 0.0 and 1.0, got inf", False),
        (True, dict(query_vector=V4, query_text="a", alpha=-0.5), ValueError, "alpha must be between 0.0 and 1.0, got -0.5", False),
        (True, dict(query_vector=V4, query_text="a", alpha=3e10), ValueError, "alpha must be between 0.0 and 1.0, got 30000000000", False),
        (True, dict(query_vector=V4, rrf_k=0), ValueError, "rrf_k must be greater than 0", False),
        (True, dict(query_vector="a", filter={"k": {"$bad": 1}}), ValueError, NO_EMBEDDING, False),
        (True, dict(query_vector=V4, filter={"k": {"$bad": 1}}), ValueError, "query_text is required when query_vector is provided", False),
        (True, dict(query_vector=7, query_text="a"), ValueError, "query must be a list of floats or 1D numpy array (dtype=float32)", False),
        (True, dict(query_vector=V4, query_text="a", filter={"k": {"$bad": 1}}), ValueError, "Unknown filter operator: $bad", False),
        # Under the lock: the flush, then the store's checks, the dimension before the index.
        (True, dict(query_vector=V4[:3], query_text="a"), ValueError, "Query vector dimension 3 does not match store dimension 4", True),
        (False, dict(query_vector=V4[:3], query_text="a"), ValueError, "Query vector dimension 3 does not match store dimension 4", False),
        (False, dict(query_vector=V4, query_text="a"), RuntimeError, NOT_ENABLED, False),
        (True, dict(query_vector=V4, query_text="("), RuntimeError, "Invalid query: Syntax Error: (", True),
        (True, dict(query_vector=V4, query_text="-milk"), RuntimeError, ONLY_EXCLUDING, True),
    ],
)
def test_search_hybrid_checks_in_order(tmp_path, with_index, kwargs, error, message, flushed):
    store = PathStore(tmp_path, with_index)
    with pytest.raises(error) as info:
        store.db.search_hybrid(**kwargs)
    if error is TypeError:
        assert str(info.value).startswith(message), str(info.value)
    else:
        assert str(info.value) == message
    assert store.flushed() == flushed


@pytest.mark.parametrize(
    "with_index, query, k, error, message, flushed",
    [
        (True, "(", 0, ValueError, "k must be greater than 0", False),
        (False, "a", 0, ValueError, "k must be greater than 0", False),
        (False, "a", 5, RuntimeError, NOT_ENABLED, False),
        (True, "(", 5, RuntimeError, "Invalid query: Syntax Error: (", True),
        (True, "title:x", 5, ValueError, "Invalid query: Field does not exist: 'title'", True),
        # The parser's own text for it starts with the words the store puts in front.
        (True, "-milk", 5, RuntimeError, ONLY_EXCLUDING, True),
        (True, "NOT milk", 5, RuntimeError, ONLY_EXCLUDING, True),
        (True, "-milk -eggs", 5, RuntimeError, ONLY_EXCLUDING, True),
    ],
)
def test_search_text_checks_in_order(tmp_path, with_index, query, k, error, message, flushed):
    store = PathStore(tmp_path, with_index)
    with pytest.raises(error, match=f"^{__import__('re').escape(message)}$"):
        store.db.search_text(query, k)
    assert store.flushed() == flushed
    assert store.db.has_text_search() == with_index


def test_accepted_alpha_and_rrf_k_values(library):
    # alpha is rounded to float32 before its check: 1.00000001 is 1.0.
    for alpha in (0.0, 1.0, 1.00000001, np.float32(0.25)):
        rows = library.search_hybrid([1.0, 0.0], "cat", k=2, alpha=alpha)
        assert len(rows) == 2, alpha
    assert library.search_hybrid([1.0, 0.0], "cat", rrf_k=None) == \
        library.search_hybrid([1.0, 0.0], "cat", rrf_k=60)
    # Only the text ranking counts at alpha 0, only the vector ranking at alpha 1.
    text_only = library.search_hybrid([0.0, 1.0], "cat", k=2, alpha=0.0)
    assert [r["id"] for r in text_only] == [h["id"] for h in library.search_text("cat", 2)]
    vector_only = library.search_hybrid([0.0, 1.0], "cat", k=2, alpha=1.0)
    assert [r["id"] for r in vector_only] == ["car", "cow"]
    assert library.search_hybrid(np.array([0.0, 1.0], dtype=np.float32), "cat", k=2,
                                 alpha=1.0) == vector_only


# ---- text behaviour --------------------------------------------------------------------------


def test_a_text_is_found_by_the_next_search(tmp_path):
    for db in (vorbix.open(MEM, dimensions=2), vorbix.open(str(tmp_path / "db"), dimensions=2)):
        assert not db.has_text_search()
        texts(db, [("a", [1.0, 0.0], "first words", {"n": 1})])
        assert db.has_text_search()
        assert db.search_text("first", 5) == [
            {"id": "a", "score": db.search_text("first", 5)[0]["score"],
             "metadata": {"n": 1, "text": "first words"}}]
        texts(db, [("b", [0.0, 1.0], "second words", {"n": 2})])
        assert [r["id"] for r in db.search_hybrid([0.0, 1.0], "second")] == ["b", "a"]
        db.update("a", text="second thoughts")
        assert {r["id"] for r in db.search_text("second", 5)} == {"a", "b"}
        assert db.search_text("first", 5) == []
        db.delete("b")
        assert [r["id"] for r in db.search_text("second", 5)] == ["a"]


def test_rows_follow_the_text_ranking_with_their_metadata(library):
    rows = library.search_text("cat", 10)
    assert [list(r) for r in rows] == [["id", "score", "metadata"]] * 2
    assert {r["id"] for r in rows} == {"cat", "dog"}
    assert rows[0]["score"] >= rows[1]["score"] > 0.0
    assert all(type(r["score"]) is float for r in rows)
    assert rows[0]["metadata"]["kind"] == "pet"
    assert len(library.search_text("cat", 1)) == 1
    assert library.search_text("the OR a", 10)[-1]["score"] > 0.0
    # A filter keeps the hybrid rows of matching records only.
    class Filter(dict):
        pass

    for where in ({"kind": "thing"}, Filter(kind="thing")):
        rows = library.search_hybrid([0.0, 1.0], "cat", k=10, filter=where)
        assert [r["id"] for r in rows] == ["car"]


def test_rows_of_records_without_metadata_and_an_index_without_its_records(tmp_path):
    path = tmp_path / "db"
    db = vorbix.open(str(path), dimensions=2)
    texts(db, [("plain", [1.0, 0.0], "shared word", {"k": 1}),
               ("gone", [0.0, 1.0], "shared word", {"k": 2})])
    # A replacement without text or metadata keeps the text document.
    db.set("plain", [1.0, 0.0])
    rows = {r["id"]: r["metadata"] for r in db.search_text("shared", 5)}
    assert rows == {"plain": {}, "gone": {"k": 2, "text": "shared word"}}
    db.close()
    # The text index without the records it was written for is no new store's: every hit
    # would name a dead id.
    for entry in tmp_path.iterdir():
        if entry != path:
            shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    with pytest.raises(RuntimeError, match="is missing, but other files of its store are there: "
                                           ".*text_index"):
        vorbix.open(str(path), dimensions=2)


def test_a_blank_query_finds_nothing_after_the_flush(tmp_path):
    store = PathStore(tmp_path, True)
    texts(store.db, [("t", [0.0, 1.0, 0.0, 0.0], "some text", {})])
    for query in ("", "   ", "\t\n"):
        assert store.db.search_text(query, 10) == []
        assert store.flushed()
        store.db.set("r", V4)
    # The hybrid search still has its vector ranking.
    rows = store.db.search_hybrid(V4, "  ", k=5)
    assert [r["id"] for r in rows] == ["r", "t"] and store.flushed()


def test_exclusions_under_a_positive_member_in_text_and_hybrid_searches():
    db = vorbix.open(MEM, dimensions=2)
    texts(db, [("ab", [1.0, 0.0], "apple banana", {}), ("ac", [0.0, 1.0], "apple cherry", {}),
               ("bc", [0.5, 0.5], "banana cherry", {})])
    everything = {"ab", "ac", "bc"}
    for query, found in [("apple AND NOT banana", {"ac"}), ("NOT banana AND apple", {"ac"}),
                         ("apple AND (NOT banana)", {"ac"}), ("apple NOT banana", {"ac"}),
                         ("apple AND -banana", {"ac"}), ("+apple -banana", {"ac"}),
                         ("cherry OR -apple", {"ac", "bc"}),
                         ("(apple OR banana) AND NOT cherry", {"ab"}),
                         ("apple AND NOT (banana OR cherry)", set())]:
        assert {r["id"] for r in db.search_text(query, 10)} == found, query
        # The text side of a hybrid search finds the same records; the vector side all three.
        rows = db.search_hybrid([1.0, 0.0], query, k=10, subscores=True)
        assert {r["id"] for r in rows if r["keyword_score"] is not None} == found, query
        assert {r["id"] for r in rows} == everything
    # The signed and the worded forms score alike.
    assert db.search_text("apple AND NOT banana", 10) == db.search_text("apple AND -banana", 10)


def fusion_of_both_searches(db, vector, text, k, alpha=0.5, rrf_k=60):
    """Fused scores by id recomputed from search() and search_text() with 2k candidates each,
    in float32 as the store adds them."""
    f32 = np.float32
    weight = f32(alpha)
    scores = {}
    for hits, w in ((db.search(vector, k=2 * k), weight), (db.search_text(text, 2 * k), f32(1) - weight)):
        for rank, hit in enumerate(hits):
            scores[hit["id"]] = f32(scores.get(hit["id"], f32(0)) + f32(1) / f32(rrf_k + 1 + rank) * w)
    return scores


def rewrite_text(db, j):
    db.update("r0", text=f"word0 common take{j}")


def rewrite_vector(db, j):
    db.update("r0", vector=[1.0, 0.0])


def set_again(db, j):
    db.set([{"id": "r0", "vector": [1.0, 0.0], "text": f"word0 common take{j}"}])


@pytest.mark.parametrize("where", ["memory", "path", "collection"])
@pytest.mark.parametrize("rewrite", [rewrite_text, rewrite_vector, set_again])
def test_hybrid_counts_a_rewritten_record_once(tmp_path, where, rewrite):
    """A record rewritten ten times keeps its earlier slots in the graph until a merge; the
    hybrid ranking must still be the fusion of the two searches of the same store."""
    if where == "memory":
        db = vorbix.open(MEM, dimensions=2)
    else:
        db = vorbix.open(str(tmp_path / "db"), dimensions=2)
        if where == "collection":
            db = db.collection("notes")
    db.set([{"id": f"r{i}", "vector": [1.0, 0.01 * i], "text": f"word{i} common"}
            for i in range(100)])
    for j in range(10):
        rewrite(db, j)
    first_five = [f"r{i}" for i in range(5)]
    assert [r["id"] for r in db.search([1.0, 0.0], k=5)] == first_five
    for text, alpha in (("nothing", 1.0), ("word3", 0.5), ("common word0", 0.5)):
        fused = fusion_of_both_searches(db, [1.0, 0.0], text, 5, alpha)
        rows = db.search_hybrid([1.0, 0.0], text, k=5, alpha=alpha)
        # Equal scores may come in either order.
        assert sorted(r["score"] for r in rows) == sorted(fused.values())[-5:], text
        assert all(r["score"] == fused[r["id"]] for r in rows), text
        ids = [r["id"] for r in rows]
        if text == "nothing":
            assert ids == first_five
        if text == "word3":
            assert ids.index("r3") < ids.index("r0")


def test_subscores_rows(library):
    keys = ["id", "score", "metadata", "keyword_score", "semantic_score"]
    for subscores, want in ((True, keys), (False, keys[:3]), (None, keys[:3]), ("absent", keys[:3])):
        kwargs = {} if subscores == "absent" else {"subscores": subscores}
        rows = library.search_hybrid([0.0, 1.0], "cat", k=10, **kwargs)
        assert rows and all(list(r) == want for r in rows), subscores
    rows = {r["id"]: r for r in library.search_hybrid([0.0, 1.0], "cat", k=10, subscores=True)}
    text_scores = {h["id"]: h["score"] for h in library.search_text("cat", 10)}
    # The text list holds only the text hits; the vector list (2k) holds every record.
    assert {i: r["keyword_score"] for i, r in rows.items() if r["keyword_score"] is not None} == text_scores
    assert rows["car"]["semantic_score"] == 0.0 and rows["car"]["keyword_score"] is None
    assert all(type(r["semantic_score"]) is float for r in rows.values())
    plain = library.search_hybrid([0.0, 1.0], "cat", k=10)
    assert [(r["id"], r["score"]) for r in plain] == [(r["id"], r["score"]) for r in rows.values()]


def test_string_queries_are_embedded(library):
    calls = []

    def embed(batch):
        calls.append(batch)
        return [[0.0, 1.0] for _ in batch]

    db = vorbix.open(MEM, dimensions=2, embedding_fn=embed)
    texts(db, [("a", [1.0, 0.0], "alpha words", {}), ("b", [0.0, 1.0], "beta words", {})])
    for query_vector, query_text, text_hits in (("alpha", None, {"a"}), ("alpha", "beta", {"b"}),
                                                ("words", None, {"a", "b"})):
        calls.clear()
        rows = db.search_hybrid(query_vector, query_text, subscores=True)
        assert calls == [[query_vector]]
        assert {r["id"] for r in rows if r["keyword_score"] is not None} == text_hits
        # The embedded vector [0, 1] is b's own.
        assert {r["id"]: r["semantic_score"] for r in rows}["b"] == 0.0

    def broken(batch):
        raise KeyError("embedding failed")

    failing = vorbix.open(MEM, dimensions=2, embedding_fn=broken)
    failing.enable_text_search()
    with pytest.raises(KeyError, match="embedding failed"):
        failing.search_hybrid("alpha")
    wrong = vorbix.open(MEM, dimensions=2, embedding_fn=lambda batch: [])
    with pytest.raises(ValueError, match=r"^embedding_fn returned 0 vectors for 1 documents$"):
        wrong.search_hybrid("alpha")


def test_enable_text_search_and_its_budget(tmp_path):
    db = vorbix.open(MEM, dimensions=2)
    with pytest.raises(RuntimeError) as info:
        db.enable_text_search(buffer_mb=14)
    assert str(info.value) == ("An invalid argument was passed: 'The memory arena in bytes per "
                               "thread needs to be at least 15000000.'")
    assert not db.has_text_search()
    assert db.enable_text_search(buffer_mb=15) is None
    assert db.has_text_search()
    # An existing index ignores the budget, even one it would refuse.
    assert db.enable_text_search(buffer_mb=100) is None
    assert db.enable_text_search(buffer_mb=14) is None
    assert db.enable_text_search() is None
    texts(db, [("a", [1.0, 0.0], "kept", {})])
    assert [r["id"] for r in db.search_text("kept", 1)] == ["a"]
    # On a path the index lives in its folder and comes back at the next open.
    on_path = vorbix.open(str(tmp_path / "db"), dimensions=2)
    on_path.enable_text_search(buffer_mb=20)
    assert (tmp_path / "db" / "text_index").is_dir()
    on_path.close()
    assert vorbix.open(str(tmp_path / "db")).has_text_search()


def test_k_beyond_every_count_returns_every_candidate():
    # Run apart, so that the peak resident size belongs to this test alone.
    script = textwrap.dedent("""
        import resource
        import vorbix
        db = vorbix.open(":memory:", dimensions=4)
        db.set([{"id": f"r{i}", "vector": [float(i), 1.0, 0.0, 0.0], "text": f"common w{i % 3}",
                 "metadata": {"g": i % 2}} for i in range(300)])
        db.search_hybrid([0.0] * 4, "common", k=5)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for k in (2**62, 2**63, 2**64 - 1):
            for subscores in (False, True):
                rows = db.search_hybrid([0.0] * 4, "common", k=k, filter={"g": 1},
                                        subscores=subscores)
                assert len(rows) == 150 and all(r["metadata"]["g"] == 1 for r in rows), len(rows)
                rows = db.search_hybrid([0.0] * 4, "common", k=k, subscores=subscores)
                assert len({r["id"] for r in rows}) == 300, len(rows)
            assert len(db.search_text("common", k)) == 300
            assert len(db.search_text("w1", k)) == 100
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert grown < 50 * 1024, grown  # KiB
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
