"""Deleting and updating records: delete, delete_by_filter and update, their
argument and error rules, and the durability of each change on disk."""
import os
import subprocess
import sys
import textwrap

import pytest

import vorbix
from conftest import DELETE_NODE, INSERT_NODE, available, wal_entry_kinds

MEM = ":memory:"
NOT_FINITE = "Segment insert failed: Vector contains invalid values (NaN or Infinity)"


def filled(db=None):
    if db is None:
        db = vorbix.open(MEM, dimensions=2)
    db.set("a", [1.0, 0.0], {"k": 1, "keep": "yes"})
    db.set("b", [0.0, 1.0], {"status": "archived"})
    db.set("c", [1.0, 1.0], {"status": "active"})
    db.set([{"id": "n", "vector": [0.5, 0.5], "metadata": None}])
    return db


# --- delete ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ids, deleted, remaining",
    [
        ("a", 1, ["b", "c", "n"]),
        (["a", "b", "missing"], 2, ["c", "n"]),
        (["a", "a"], 1, ["b", "c", "n"]),  # the second finds no live record
        (("c",), 1, ["a", "b", "n"]),
        (["nonexistent"], 0, ["a", "b", "c", "n"]),
        ([], 0, ["a", "b", "c", "n"]),
    ],
)
def test_delete_counts_live_ids_only(ids, deleted, remaining):
    db = filled()
    assert db.delete(ids) == deleted
    assert list(db.ids()) == remaining
    assert db.info()["deleted_count"] == deleted


@pytest.mark.parametrize(
    "ids, message",
    [
        # The sequence conversion's own error, not naming the argument.
        (5, "'int' object cannot be cast as 'Sequence'"),
        (["a", 5], "'int' object cannot be cast as 'str'"),
        (None, "'NoneType' object cannot be cast as 'Sequence'"),
    ],
)
def test_delete_refusals(ids, message):
    db = filled()
    with pytest.raises(TypeError) as raised:
        db.delete(ids)
    assert str(raised.value) == message
    assert len(db) == 4


def test_delete_by_filter():
    db = filled()
    assert db.delete_by_filter({"status": "archived"}) == 1
    assert list(db.ids()) == ["a", "c", "n"]
    # "$ne" also holds where the field is missing, null metadata included.
    assert db.delete_by_filter({"status": {"$ne": "archived"}}) == 3
    assert list(db.ids()) == []
    assert db.delete_by_filter({"status": "archived"}) == 0
    with pytest.raises(TypeError, match="^argument 'filter': 'NoneType' object cannot be cast"):
        db.delete_by_filter(None)
    with pytest.raises(TypeError, match=r"missing required argument 'filter'"):
        db.delete_by_filter()
    with pytest.raises(ValueError, match=r"^\$or must be an array of filters$"):
        db.delete_by_filter({"$or": {}})


# --- update ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(id="a"), ValueError, "update() requires at least one of vector, metadata, or text"),
        (dict(id="missing", metadata={"k": 1}), ValueError, "Vector with ID 'missing' not found"),
        (dict(id="missing", vector=[1.0, 1.0]), ValueError, "Vector with ID 'missing' not found"),
        (dict(id="missing", text="t"), RuntimeError, "Vector with ID 'missing' not found"),
        # A deleted id has no slot any more: not found, as for any id.
        (dict(id="gone", metadata={"k": 1}), ValueError, "Vector with ID 'gone' not found"),
        (dict(id="gone", text="t"), RuntimeError, "Vector with ID 'gone' not found"),
        (
            dict(id="a", text="t", metadata={"text": "u"}),
            ValueError,
            "Cannot provide both 'text' parameter and 'metadata.text' - use one or the other",
        ),
        (
            dict(id="a", metadata={"k": (1,)}),
            ValueError,
            "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict",
        ),
        # Without text the conversion fails before anything else ...
        (
            dict(id="missing", metadata={"k": (1,)}),
            ValueError,
            "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict",
        ),
        # ... with text only once the record is known to exist.
        (dict(id="missing", text="t", metadata={"k": (1,)}), RuntimeError, "Vector with ID 'missing' not found"),
        (
            dict(id="a", text="t", metadata={"k": (1,)}),
            ValueError,
            "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict",
        ),
        (dict(id="a", vector=[1.0]), ValueError, "Vector dimension mismatch: store expects 2, got 1"),
        (dict(id="a", vector=[float("nan"), 0.0]), ValueError, NOT_FINITE),
        (dict(id="a", text="t", vector=[float("inf"), 0.0]), ValueError, NOT_FINITE),
        (dict(id="a", vector="ab"), TypeError, "argument 'vector': 'str' object cannot be read as a sequence"),
        (dict(id="a", metadata=[1]), TypeError, "argument 'metadata': 'list' object cannot be cast as 'dict'"),
        (dict(id="a", text=1), TypeError, "argument 'text': 'int' object cannot be cast as 'str'"),
    ],
)
def test_update_errors_change_nothing(kwargs, error, message):
    db = filled()
    db.set("gone", [0.0, 0.0])
    db.delete("gone")
    before = db.items()
    with pytest.raises(error) as raised:
        db.update(**kwargs)
    assert str(raised.value) == message
    assert db.items() == before


def test_metadata_update_is_in_place_and_replaces():
    db = filled()
    order = list(db.ids())
    assert db.update("a", metadata={"k": 2}) is None
    assert db.get("a") == {"id": "a", "vector": [1.0, 0.0], "metadata": {"k": 2}}
    assert list(db.ids()) == order
    assert db.info()["deleted_count"] == 0  # no new slot
    # The metadata index follows at once.
    assert db.count({"k": 2}) == 1
    assert db.count({"keep": "yes"}) == 0
    assert [h["id"] for h in db.search([1.0, 0.0], 1, filter={"k": 2})] == ["a"]
    assert db.search([1.0, 0.0], 1, filter={"k": 1}) == []


def test_vector_update_takes_a_new_slot_and_keeps_metadata():
    db = filled()
    db.update("a", vector=[3.0, 3.0])
    assert list(db.ids()) == ["b", "c", "n", "a"]
    assert db.get("a") == {"id": "a", "vector": [3.0, 3.0], "metadata": {"k": 1, "keep": "yes"}}
    assert db.search([3.0, 3.0], 1)[0]["id"] == "a"
    db.update("a", vector=[4.0, 4.0], metadata={"new": True})
    assert db.get("a")["metadata"] == {"new": True}


def test_text_update_keeps_the_text_in_the_metadata():
    db = filled()
    db.update("a", text="t")
    assert db.get("a")["metadata"] == {"k": 1, "keep": "yes", "text": "t"}
    # The text replaces one the record already holds; given metadata replaces
    # the record's own.
    db.update("a", text="u")
    assert db.get("a")["metadata"]["text"] == "u"
    db.update("a", text="v", metadata={"only": 1})
    assert db.get("a")["metadata"] == {"only": 1, "text": "v"}
    # Null metadata is not an object: the text is not added to it.
    db.update("n", text="w")
    assert db.get("n")["metadata"] is None
    # Like any rewrite, it moves the record to the end.
    assert list(db.ids())[-1] == "n"


# --- durability ----------------------------------------------------------------------


def test_deletes_are_logged_once_and_only_when_something_went(open_path, tmp_path):
    db = filled(open_path(dimensions=2))
    db.flush()
    wal = tmp_path / "db.wal"
    assert wal_entry_kinds(wal) == []
    entries = db.info()["wal_entries"]
    assert db.delete(["nonexistent"]) == 0
    assert db.info()["wal_entries"] == entries
    assert db.delete(["a", "b", "a"]) == 2
    db.update("c", metadata={"k": 9})
    assert wal_entry_kinds(wal) == [DELETE_NODE, DELETE_NODE, INSERT_NODE]
    assert db.delete_by_filter({"k": 9}) == 1
    assert wal_entry_kinds(wal)[-1] == DELETE_NODE


def test_single_changes_survive_a_process_that_never_flushes(open_path, tmp_path):
    db = filled(open_path(dimensions=2))
    db.close()
    path = str(tmp_path / "db")
    script = textwrap.dedent(f"""
        import os, vorbix
        db = vorbix.open({path!r})
        db.delete("b")
        db.delete_by_filter({{"status": "active"}})
        db.update("a", metadata={{"k": 5}})
        db.update("n", vector=[0.25, 0.75])
        db.update("a", text="t")
        os._exit(0)
    """)
    env = {**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)}
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=60)
    assert done.returncode == 0
    db = available(vorbix.open, path)
    assert sorted(db.ids()) == ["a", "n"]
    assert db.get("a")["metadata"] == {"k": 5, "text": "t"}
    assert db.get("n")["vector"] == [0.25, 0.75]
    assert db.count({"k": 5}) == 1
