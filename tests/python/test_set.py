"""`set`: its five call forms, item parsing, metadata conversion and the
embedding function, all read back through search hits; durability on disk."""
import math
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorbix
from conftest import INSERT_NODE, available, wal_entry_kinds

MEM = ":memory:"
NO_FN = "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."


def db2(**kwargs):
    return vorbix.open(MEM, dimensions=2, **kwargs)


def stored(db):
    """{id: metadata} of every record, through one search."""
    return {h["id"]: h["metadata"] for h in db.search([0.0, 0.0], 1000)}


class Embedder:
    """Maps each text to [len(text), 1.0]; records every call."""

    def __init__(self, extra=0):
        self.calls = []
        self.extra = extra

    def __call__(self, texts):
        self.calls.append(list(texts))
        return [[float(len(t)), 1.0] for t in texts] + [[0.0, 0.0]] * self.extra


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.set(), "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (lambda db: db.set(ids=["a"]), "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (lambda db: db.set(vectors=[[1.0, 2.0]]), "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (lambda db: db.set(("a",)), "First argument must be a string (id) or list of dicts"),
        (lambda db: db.set({"id": "a"}), "First argument must be a string (id) or list of dicts"),
        (lambda db: db.set(ids=["a"], vectors=[[1.0, 0.0], [2.0, 0.0]]), "ids and vectors must have same length: 1 vs 2"),
        (lambda db: db.set(ids=["a", "b"], documents=["x"], vectors=[[1.0, 0.0]]), "ids and documents must have same length: 2 vs 1"),
        (lambda db: db.set(ids=["a"], documents=["x"], vectors=[[1.0, 0.0]]), "Cannot provide both vectors and documents"),
        (lambda db: db.set(ids=["a"], documents=["x"]), NO_FN),
        (lambda db: db.set("a", [1.0, 0.0], document="x"), "Cannot provide both vector and document"),
        (lambda db: db.set("a", document="x"), NO_FN),
        (lambda db: db.set("a"), "vector or document required when id is a string"),
        (lambda db: db.set("a", metadata={"k": 1}), "vector or document required when id is a string"),
        (lambda db: db.set([{"id": "a", "document": "x"}]), NO_FN),
        (lambda db: db.set("a", [1.0, 0.0], {"k": (1,)}), "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
        (lambda db: db.set(ids=["a"], vectors=[[1.0, 0.0]], metadatas=[{"k": {1, 2}}]), "Unsupported type 'set' for metadata. Supported: str, int, float, bool, None, list, dict"),
    ],
)
def test_call_form_errors(call, message):
    db = db2()
    with pytest.raises(ValueError) as info:
        call(db)
    assert str(info.value) == message
    assert stored(db) == {}


def test_single_form():
    db = db2()
    assert db.set("a", [0.1, 0.2], {"k": 1}) == 1
    assert db.set("b", np.array([0.3, 0.4], dtype=np.float32)) == 1
    assert stored(db) == {"a": {"k": 1}, "b": {}}
    # A replaced id is found once, with its new vector and metadata.
    db.set("a", [5.0, 5.0], {"k": 2})
    hits = db.search([5.0, 5.0], 10)
    assert [h["id"] for h in hits] == ["a", "b"] and hits[0]["metadata"] == {"k": 2}
    with pytest.raises(ValueError, match="dimension mismatch"):
        db.set("c", [1.0, 2.0, 3.0])


def test_keyword_forms():
    db = db2()
    # The keyword form wins over the first argument.
    assert db.set("x", [1.0, 1.0], ids=["b"], vectors=[[2.0, 0.0]]) == 1
    assert set(stored(db)) == {"b"}
    assert db.set(ids=["c", "d", "e"], vectors=np.zeros((3, 2), dtype=np.float32), metadatas=[None, {"k": 1}]) == 3
    assert stored(db) == {"b": {}, "c": None, "d": {"k": 1}, "e": {}}
    assert db.set(ids=[], vectors=[]) == 0
    assert db.set([]) == 0


def test_documents_are_embedded_once_per_call():
    fn = Embedder()
    db = db2(embedding_fn=fn)
    assert db.set("a", document="xyz") == 1
    assert db.set(ids=["b", "c"], documents=["p", "qq"], metadatas=[{"n": 1}]) == 2
    assert db.set([{"id": "d", "document": "dddd"}, {"id": "e", "vector": [9.0, 9.0]},
                   {"id": "f", "document": "f"}]) == 3
    assert fn.calls == [["xyz"], ["p", "qq"], ["dddd", "f"]]
    hits = {h["id"]: h for h in db.search([4.0, 1.0], 10)}
    assert hits["d"]["distance"] == 0.0 and hits["b"]["metadata"] == {"n": 1}
    # A documents count mismatch of the function is reported, nothing stored.
    with pytest.raises(ValueError, match=r"^embedding_fn returned 3 vectors for 2 documents$"):
        vorbix.open(MEM, dimensions=2, embedding_fn=Embedder(extra=1)).set(ids=["a", "b"], documents=["x", "y"])


ITEM_ERRORS = [
    ([{"id": "a", "vector": [1.0, 0.0]}, {"id": "b", "vector": [1.0, 0.0]}, ("c",)], ValueError, "Item at index 2 must be a dict"),
    ([{"vector": [1.0, 0.0]}], ValueError, "Item at index 0 missing 'id' field"),
    ([{"id": 7, "vector": [1.0, 0.0]}], TypeError, None),
    ([{"id": None, "vector": [1.0, 0.0]}], TypeError, None),
    ([{"id": "a", "document": None}], ValueError, "Item 'a': 'document' must be a string"),
    ([{"id": "a", "vector": [1.0, 0.0], "document": "x"}], ValueError, "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
    ([{"id": "a", "vector": None, "document": "x"}], ValueError, "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
    ([{"id": "a"}], ValueError, "Item 'a' must have either 'vector' or 'document' field"),
    ([{"id": "a", "metadata": {}}], ValueError, "Item 'a' must have either 'vector' or 'document' field"),
    ([{"id": "a", "vector": "xy"}], TypeError, None),
    ([{"id": "a", "vector": None}], TypeError, None),
    ([{"id": "a", "vector": [1.0, "x"]}], TypeError, None),
    ([{"id": "a", "vector": [1.0, 0.0], "text": 5}], ValueError, "Item 'a': 'text' must be a string"),
    ([{"id": "a", "vector": [1.0, 0.0], "text": None}], ValueError, "Item 'a': 'text' must be a string"),
    ([{"id": "a", "vector": [1.0, 0.0], "text": "hi", "metadata": {"text": "x"}}], ValueError, "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other"),
    ([{"id": "a", "vector": [1.0, 0.0], "metadata": {1: 2}}], TypeError, "'int' object cannot be cast as 'str'"),
]


@pytest.mark.parametrize("items, error, message", ITEM_ERRORS)
def test_item_errors_store_nothing(items, error, message):
    db = db2(embedding_fn=Embedder())
    with pytest.raises(error) as info:
        db.set(items)
    if message is not None:
        assert str(info.value) == message
    if error is TypeError:
        assert not str(info.value).startswith("argument")
    assert stored(db) == {}


def test_items():
    db = db2()
    assert db.set([
        {"id": "a", "vector": [1, 2], "other": "ignored"},
        {"id": "b", "vector": (0.5, 0.5), "metadata": None},
        {"id": "c", "vector": np.array([0.0, 1.0]), "metadata": [1, 2]},
    ]) == 3
    assert stored(db) == {"a": {}, "b": None, "c": [1, 2]}
    assert db.search([1.0, 2.0], 1)[0]["distance"] == 0.0


def test_items_with_text_need_text_search():
    # Text search is turned on by the first item with a text.
    db = db2()
    assert db.set([{"id": "a", "vector": [1.0, 0.0]},
                   {"id": "b", "vector": [1.0, 0.0], "text": "t"}]) == 2
    assert stored(db) == {"a": {}, "b": {"text": "t"}}


def test_text_is_copied_into_object_metadata():
    db = db2()
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "t"},
            {"id": "b", "vector": [1.0, 0.0], "text": "u", "metadata": [1]}])
    assert stored(db) == {"a": {"text": "t"}, "b": [1]}


def test_items_with_text_create_the_text_folder_on_a_path(open_path, tmp_path):
    db = open_path("db", dimensions=2)
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "hello"}])
    db.flush()
    assert (tmp_path / "db" / "text_index" / "meta.json").is_file()
    db.close()
    reopened = open_path("db")
    assert stored(reopened) == {"a": {"text": "hello"}}


def _text_item(i, vector, text=None, metadata=None):
    item = {"id": i, "vector": vector}
    if text is not None:
        item["text"] = text
    if metadata is not None:
        item["metadata"] = metadata
    return item


# (name, items, error, records added or replaced {id: (vector, metadata)}, {word: ids}) for lists
# set into a store that holds "old" with the text "before".
LIST_CASES = [
    ("all with text",
     [_text_item("a", [1, 0], "apple one"), _text_item("b", [0, 1], "banana"),
      _text_item("c", [1, 1], "cherry")],
     None,
     {"a": ([1, 0], {"text": "apple one"}), "b": ([0, 1], {"text": "banana"}),
      "c": ([1, 1], {"text": "cherry"})},
     {"before": ["old"], "apple": ["a"], "banana": ["b"], "cherry": ["c"]}),
    ("mixed",
     [_text_item("a", [1, 0], "apple"), _text_item("b", [0, 1], metadata={"k": 1}),
      _text_item("c", [1, 1], "cherry", {"k": 2})],
     None,
     {"a": ([1, 0], {"text": "apple"}), "b": ([0, 1], {"k": 1}),
      "c": ([1, 1], {"k": 2, "text": "cherry"})},
     {"apple": ["a"], "cherry": ["c"], "before": ["old"]}),
    ("an id repeated keeps its last text",
     [_text_item("a", [1, 0], "apple"), _text_item("b", [0, 1]), _text_item("a", [2, 0], "cherry")],
     None,
     {"a": ([2, 0], {"text": "cherry"}), "b": ([0, 1], {})},
     {"apple": [], "cherry": ["a"]}),
    ("an existing id replaced with text",
     [_text_item("old", [5, 5], "cherry")],
     None,
     {"old": ([5, 5], {"text": "cherry"})},
     {"before": [], "cherry": ["old"]}),
    ("a wrong dimension first",
     [_text_item("a", [1, 0, 0], "apple"), _text_item("b", [0, 1], "banana")],
     "Vector dimension mismatch: store expects 2, got 3",
     {},
     {"apple": [], "banana": [], "before": ["old"]}),
    ("a wrong dimension in the middle",
     [_text_item("a", [1, 0], "apple"), _text_item("b", [0], "banana"),
      _text_item("c", [1, 1], "cherry")],
     "Vector dimension mismatch: store expects 2, got 1",
     {"a": ([1, 0], {"text": "apple"})},
     {"apple": ["a"], "banana": [], "cherry": []}),
    ("a wrong dimension last",
     [_text_item("a", [1, 0], "apple"), _text_item("b", [0, 1]), _text_item("c", [1], "cherry")],
     "Vector dimension mismatch: store expects 2, got 1",
     {"a": ([1, 0], {"text": "apple"}), "b": ([0, 1], {})},
     {"apple": ["a"], "cherry": []}),
]


def _records(db):
    return {i: (db.get(i)["vector"], db.get(i)["metadata"]) for i in db.ids()}


@pytest.mark.parametrize("name, items, error, changed, words", LIST_CASES,
                         ids=[c[0] for c in LIST_CASES])
@pytest.mark.parametrize("on_path", [False, True], ids=["memory", "path"])
def test_lists_with_text_store_their_items_in_order(open_path, name, items, error, changed, words,
                                                    on_path):
    def opened():
        return open_path("db", dimensions=2) if on_path else db2()

    db = opened()
    db.set([_text_item("old", [4, 4], "before")])
    db.flush()
    want = {"old": ([4, 4], {"text": "before"}), **changed}
    if error is None:
        assert db.set(items) == len(items)
    else:
        with pytest.raises(ValueError) as raised:
            db.set(items)
        assert str(raised.value) == error
    assert _records(db) == want
    if on_path:
        # Gone without a flush: the reopened store has the records and texts from its log.
        del db
        db = opened()
        assert _records(db) == want

    def check_texts():
        for word, ids in words.items():
            assert [h["id"] for h in db.search_text(word, 10)] == ids, word

    check_texts()
    if on_path:
        db.close()
        db = opened()
        assert _records(db) == want
        check_texts()
    db.close()


class Mutator:
    """A number whose conversion changes the list being walked."""

    def __init__(self, items, grow):
        self.items, self.grow = items, grow

    def __index__(self):
        if self.grow:
            self.items.append({"id": f"late{len(self.items)}", "vector": [0.0, 0.0]})
        else:
            del self.items[1:]
        return 1


@pytest.mark.parametrize("grow, expected", [(True, {"a", "b"}), (False, {"a"})])
def test_item_walk_stops_at_the_shorter_length(grow, expected):
    items = [{"id": "a", "vector": [1.0, 0.0]}, {"id": "b", "vector": [0.0, 1.0]}]
    items[0]["metadata"] = {"n": Mutator(items, grow)}
    db = db2()
    assert db.set(items) == len(expected)
    assert set(stored(db)) == expected


class Big:
    def __float__(self):
        return 2.5


METADATA_ROUND_TRIPS = [
    (True, True),
    (-1, -1),
    (2**63, 9.223372036854776e18),
    (18446744073709551615, 1.8446744073709552e19),
    (float("nan"), None),
    (float("-inf"), None),
    (np.int64(5), 5),
    (np.float32(0.5), 0.5),
    (np.bool_(False), False),
    (Big(), 2.5),
    ({"b": 1, "a": [None, "x"]}, {"a": [None, "x"], "b": 1}),
]


def test_metadata_round_trips():
    db = db2()
    db.set(ids=[f"id{i}" for i in range(len(METADATA_ROUND_TRIPS))],
           vectors=[[float(i), 0.0] for i in range(len(METADATA_ROUND_TRIPS))],
           metadatas=[{"v": value} for value, _ in METADATA_ROUND_TRIPS])
    got = stored(db)
    for i, (_, back) in enumerate(METADATA_ROUND_TRIPS):
        value = got[f"id{i}"]["v"]
        assert value == back or (back is None and value is None), i
        assert type(value) is type(back), i
    assert list(got["id10"]["v"]) == ["a", "b"]


@pytest.mark.parametrize("value, name", [(2**1100, "int"), ((1,), "tuple"), (b"x", "bytes")])
def test_unsupported_metadata(value, name):
    with pytest.raises(ValueError, match=rf"^Unsupported type '{name}' for metadata"):
        db2().set("a", [1.0, 0.0], {"v": value})


def test_multi_vector_items():
    db = available(vorbix.open, MEM, dimensions=2, multi_vector={"d_proj": None})
    assert db.set([{"id": "a", "vectors": [[1.0, 0.0], [0.0, 1.0]], "vector": "ignored"}]) == 1
    with pytest.raises(ValueError, match=r"^Item 'b': 'vectors' must not be empty$"):
        db.set([{"id": "b", "vectors": []}])
    with pytest.raises(ValueError, match=r"^Item 'c' missing 'vectors' field \(multi-vector store\)$"):
        db.set([{"id": "c", "vector": [1.0, 0.0]}])


# --- Durability on disk ------------------------------------------------------------

def test_single_records_are_logged_and_batches_are_not(open_path, tmp_path):
    db = open_path(dimensions=2)
    wal = tmp_path / "db.wal"
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    db.set([{"id": "c", "vector": [1.0, 1.0]}])
    assert wal_entry_kinds(wal) == []
    db.set("d", [0.5, 0.5], {"k": 1})
    assert wal_entry_kinds(wal) == [INSERT_NODE]


def test_a_killed_process_keeps_single_records_only(open_path, tmp_path):
    open_path(dimensions=2).close()
    path = str(tmp_path / "db")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import os, vorbix
            db = vorbix.open({path!r})
            db.set("single", [1.0, 0.0])
            db.set(ids=["batch1", "batch2"], vectors=[[0.0, 1.0], [1.0, 1.0]])
            print("done", flush=True)
            import time; time.sleep(60)
        """)],
        stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)},
    )
    assert child.stdout.readline().strip() == "done"
    child.send_signal(signal.SIGKILL)
    child.wait(30)
    db = available(vorbix.open, path)
    assert {h["id"] for h in db.search([0.0, 0.0], 10)} == {"single"}
