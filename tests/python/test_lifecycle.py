"""flush, close, the context manager, compact, optimize and merge_from, and a store whose folder
moved while it was open."""
import gc
import os

import pytest

import vorbix
from conftest import available, random_vectors

MEM = ":memory:"


def ids_of(db, dims=2):
    return {h["id"] for h in db.search([0.0] * dims, 1000)}


def test_close_replaces_the_store_by_an_empty_one():
    db = vorbix.open(MEM, dimensions=2, metric="cosine", ef_search=33)
    db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    assert db.close() is None
    assert ids_of(db) == set()
    assert db.dimensions == 2
    # The replacement has default settings and the same dimensions.
    assert db.ef_search == 100
    with pytest.raises(ValueError, match="dimension mismatch"):
        db.set("c", [1.0, 2.0, 3.0])
    # Writes after close go to the empty store; closing again empties it again.
    db.set("c", [1.0, 1.0])
    assert ids_of(db) == {"c"}
    db.close()
    assert ids_of(db) == set()


def test_context_manager_flushes_and_lets_exceptions_through():
    db = vorbix.open(MEM, dimensions=2)
    with db as entered:
        assert entered is db
        db.set("a", [1.0, 0.0])
    assert db.__exit__(None, None, None) is False
    with pytest.raises(KeyError):
        with db:
            raise KeyError("inside")
    assert ids_of(db) == {"a"}


def test_compact_and_optimize_on_fresh_stores():
    db = vorbix.open(MEM, dimensions=2)
    assert db.compact() == 0
    assert db.optimize() == 0
    # Records in the mutable segment only: frozen, nothing to merge.
    db.set(ids=[f"a{i}" for i in range(10)], vectors=random_vectors(10, 2))
    assert db.optimize() == 0
    # A batch adds a second frozen segment (the first is no fair share of it, so
    # no background merge starts); the two are merged into one.
    db.set(ids=[f"b{i}" for i in range(50)], vectors=random_vectors(50, 2, seed=8))
    assert db.optimize() == 60
    assert db.optimize() == 0
    assert len(ids_of(db)) == 60


def test_compact_removes_tombstones():
    db = vorbix.open(MEM, dimensions=2)
    db.set("a", [1.0, 0.0])
    db.set("a", [0.0, 1.0])
    assert available(db.compact) == 1
    assert ids_of(db) == {"a"}


def test_merge_from_itself_is_refused_before_any_lock():
    db = vorbix.open(MEM, dimensions=2)
    with pytest.raises(ValueError, match="^cannot merge a database into itself$"):
        db.merge_from(db)


def test_merge_from():
    target = vorbix.open(MEM, dimensions=2)
    target.set("p:a", [9.0, 9.0], {"kept": True})
    source = vorbix.open(MEM, dimensions=2)
    source.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]], metadatas=[{"n": 1}, {"n": 2}])
    assert available(target.merge_from, source, "p:") == 1
    hits = {h["id"]: h["metadata"] for h in target.search([0.0, 0.0], 10)}
    assert hits == {"p:a": {"kept": True}, "p:b": {"n": 2}}
    assert ids_of(source) == {"a", "b"}
    assert target.merge_from(vorbix.open(MEM, dimensions=2)) == 0
    with pytest.raises(RuntimeError, match=r"^Dimension mismatch: self=8, other=4$"):
        e8 = vorbix.open(MEM, dimensions=8)
        e8.set("x", [0.0] * 8)
        e4 = vorbix.open(MEM, dimensions=4)
        e4.set("y", [0.0] * 4)
        e8.merge_from(e4)


# --- On disk ---------------------------------------------------------------------------


def test_close_releases_the_path(open_path, tmp_path):
    db = open_path(dimensions=2)
    db.set(ids=["a"], vectors=[[1.0, 0.0]])
    db.close()
    assert ids_of(db) == set()
    again = vorbix.open(str(tmp_path / "db"))
    assert ids_of(again) == {"a"}


def test_a_with_block_that_raises_still_flushes(open_path, tmp_path):
    db = open_path(dimensions=2)
    with pytest.raises(ZeroDivisionError):
        with db:
            db.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
            1 / 0
    db.close()
    assert ids_of(vorbix.open(str(tmp_path / "db"))) == {"a", "b"}


MOVED = ("^The folder '.*' of the storage file was moved or replaced while the database was "
         "open: nothing was written and the log was kept$")


@pytest.mark.parametrize("text", [False, True])
def test_a_moved_store_folder_keeps_its_log_and_is_never_made_again(tmp_path, text):
    home, moved = tmp_path / "dir", tmp_path / "moved"
    home.mkdir()
    db = available(vorbix.open, str(home / "db"), dimensions=2)
    if text:
        db.set([{"id": "a", "vector": [1.0, 0.0], "text": "apple"}])
    else:
        db.set("a", [1.0, 0.0])
    db.flush()
    os.rename(home, moved)
    db.set("b", [0.0, 1.0], {"k": 1})  # logged and synced through the open log
    assert db.delete("a") == 1
    for call in (db.flush, db.close, lambda: db.search_text("apple", 1) if text else db.flush()):
        with pytest.raises(RuntimeError, match=MOVED):
            call()
    assert not home.exists(), "the old folder was made again"
    # The failed close left the store open and whole: still usable, and once the folder is
    # back (text) or the object is gone (no text), everything acknowledged is there.
    assert sorted(db.ids()) == ["b"]
    if text:
        os.rename(moved, home)
        db.close()
        again = vorbix.open(str(home / "db"))
        assert again.search_text("apple", 5) == []
    else:
        del db
        gc.collect()
        again = vorbix.open(str(moved / "db"))
    assert sorted(again.ids()) == ["b"] and again.get("b")["metadata"] == {"k": 1}
    again.close()


def tree_of(root):
    """Every entry under root with its bytes (None for a folder or link)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = (
                None if os.path.isdir(path) or os.path.islink(path) else open(path, "rb").read())
    return out


# Every call that makes or removes files of a store checks its folder first, as flush does.
FILE_MAKERS = {
    "collection": lambda db: db.collection("cc"),
    "enable_text_search": lambda db: db.enable_text_search(),
    "set with text": lambda db: db.set([{"id": "t", "vector": [1.0, 1.0], "text": "apple"}]),
    "delete_collection": lambda db: db.delete_collection("c0"),
    "flush": lambda db: db.flush(),
}


@pytest.mark.parametrize("call", FILE_MAKERS)
@pytest.mark.parametrize("how", ["moved", "link re-pointed"])
def test_a_call_that_makes_files_refuses_a_moved_folder_and_makes_nothing(tmp_path, how, call):
    real, moved, link, other = (tmp_path / n for n in ("real", "moved", "link", "other"))
    real.mkdir()
    other.mkdir()
    # The link's new target holds a store of the same name, with a collection of the name the
    # deletion asks for: none of it may change.
    decoy = vorbix.open(str(other / "db"), dimensions=2)
    decoy.collection("c0").set("mine", [1.0, 0.0])
    decoy.close()
    if how == "link re-pointed":
        os.symlink(real, link)
    home = link if how == "link re-pointed" else real
    db = available(vorbix.open, str(home / "db"), dimensions=2)
    db.set("a", [1.0, 0.0])
    db.collection("c0").set("z", [0.0, 1.0])
    db.flush()
    untouched = tree_of(other)
    if how == "moved":
        os.rename(real, moved)
    else:
        os.unlink(link)
        os.symlink(other, link)
    db.set("b", [0.0, 1.0])  # logged and synced through the open log
    with pytest.raises(RuntimeError, match=MOVED):
        FILE_MAKERS[call](db)
    assert tree_of(other) == untouched
    if how == "moved":
        assert not real.exists(), "the old folder was made again"
        assert db.has_text_search() is False
        del db
        gc.collect()
        again = vorbix.open(str(moved / "db"))
    else:
        os.unlink(link)
        os.symlink(real, link)
        db.close()
        again = vorbix.open(str(home / "db"))
    assert sorted(again.ids()) == ["a", "b"]
    assert again.collections() == ["c0"]
    assert sorted(again.collection("c0").ids()) == ["z"]
    again.close()
