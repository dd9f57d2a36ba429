"""Two spellings of one store's path ("shop" and "shop.vorb"): both reach the
same records, texts, collections and lock; files of both spellings refuse the
open and change nothing; a path that names no store of its own (empty, ending
in "/", or whose last name is "." or "..") is refused before anything is
written."""
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

import vorbix

# The files of a store named after the path as given (the storage file is shared).
FAMILY_SUFFIXES = [".wal", ".wal.meta", ".vecs", ".records", ".segments"]
ENV = {**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)}

# Writes single records (logged and synced before they return) and ends
# without a flush, close or garbage collection.
WRITER = textwrap.dedent("""
    import os, sys, vorbix
    path, variant = sys.argv[1], sys.argv[2]
    db = vorbix.open(path, dimensions=2)
    if variant == "text":
        db.set([{"id": "t", "vector": [0.5, 0.5], "text": "fresh milk"}])
        db.flush()
    db.set("a", [1.0, 0.0], {"n": 1})
    if variant == "flushed":
        db.flush()
    db.set("b", [0.0, 1.0])
    os._exit(0)
""")


def tree_checksums(root):
    """Every entry under root: a file's SHA-256, or "dir"."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            out[os.path.relpath(os.path.join(folder, name), root)] = "dir"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def family_files(tmp_path, spelling):
    return [spelling + s for s in FAMILY_SUFFIXES if (tmp_path / (spelling + s)).exists()]


@pytest.mark.parametrize("variant", ["logged", "flushed", "text"])
@pytest.mark.parametrize("created, reopened", [("shop.vorb", "shop"), ("shop", "shop.vorb")])
def test_the_other_spelling_opens_the_same_store(tmp_path, created, reopened, variant):
    subprocess.run([sys.executable, "-c", WRITER, str(tmp_path / created), variant],
                   env=ENV, check=True, timeout=120)
    expected = ["a", "b"] + (["t"] if variant == "text" else [])

    db = vorbix.open(str(tmp_path / reopened))
    assert sorted(db.ids()) == expected
    assert db.get("a")["metadata"] == {"n": 1}
    assert db.get("b")["vector"] == [0.0, 1.0]
    if variant == "text":
        assert [hit["id"] for hit in db.search_text("milk", 5)] == ["t"]
        db.update("t", text="oat milk")
    db.set("c", [1.0, 1.0])
    db.close()
    assert family_files(tmp_path, reopened) == []

    again = vorbix.open(str(tmp_path / created))
    assert sorted(again.ids()) == sorted(expected + ["c"])
    if variant == "text":
        assert [hit["id"] for hit in again.search_text("oat", 5)] == ["t"]
    again.close()
    assert family_files(tmp_path, reopened) == []
    assert family_files(tmp_path, created)[:2] == [created + ".wal", created + ".wal.meta"]


@pytest.mark.parametrize("storage_file", [True, False])
def test_files_of_both_spellings_refuse_the_open_and_change_nothing(tmp_path, storage_file):
    db = vorbix.open(str(tmp_path / "shop"), dimensions=2)
    db.set([{"id": "t", "vector": [0.5, 0.5], "text": "fresh milk"}])
    db.flush()
    db.set("a", [1.0, 0.0])
    del db
    # A second family, as an open that took the other spelling for a new store left it.
    for suffix in [".wal", ".wal.meta"]:
        (tmp_path / ("shop.vorb" + suffix)).write_bytes((tmp_path / ("shop" + suffix)).read_bytes())
    if not storage_file:
        os.remove(tmp_path / "shop.vorb")
    before = tree_checksums(tmp_path)
    own = ", ".join(str(tmp_path / name) for name in family_files(tmp_path, "shop"))
    other = ", ".join(str(tmp_path / name) for name in family_files(tmp_path, "shop.vorb"))

    for path in ["shop", "shop.vorb"]:
        with pytest.raises(RuntimeError) as info:
            vorbix.open(str(tmp_path / path), dimensions=2)
        sets = ([own, "shop", other, "shop.vorb"] if path == "shop"
                else [other, "shop.vorb", own, "shop"])
        assert str(info.value) == (
            f"The storage file {tmp_path / 'shop.vorb'} has the files of two stores beside it: "
            f"{sets[0]} (of the path {tmp_path / sets[1]}) and "
            f"{sets[2]} (of the path {tmp_path / sets[3]}). Move one set away and open again")
        assert tree_checksums(tmp_path) == before

    # Once one set is moved away, the store opens with every acknowledged write.
    if storage_file:
        for suffix in [".wal", ".wal.meta"]:
            os.remove(tmp_path / ("shop.vorb" + suffix))
        reopened = vorbix.open(str(tmp_path / "shop.vorb"))
        assert sorted(reopened.ids()) == ["a", "t"]
        assert [hit["id"] for hit in reopened.search_text("milk", 5)] == ["t"]
        reopened.close()


@pytest.mark.parametrize("held, opened", [("shop.vorb", "shop"), ("shop", "shop.vorb")])
def test_two_processes_on_the_two_spellings_exclude_each_other(tmp_path, held, opened):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, vorbix
            db = vorbix.open({str(tmp_path / held)!r}, dimensions=2)
            db.set("a", [1.0, 0.0])
            print("ready", flush=True)
            sys.stdin.read()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=ENV)
    try:
        assert holder.stdout.readline().strip() == "ready"
        before = tree_checksums(tmp_path)
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            vorbix.open(str(tmp_path / opened), dimensions=2)
        assert tree_checksums(tmp_path) == before
    finally:
        holder.communicate("", timeout=60)
    assert holder.returncode == 0
    db = vorbix.open(str(tmp_path / opened))
    assert list(db.ids()) == ["a"]
    db.close()
    assert family_files(tmp_path, opened) == []


SLASH = ": it ends with '/'; name the store without the trailing slash"
EMPTY = ": it is empty; name the store"


def last_name(name):
    return f": its last name '{name}' names a folder; name the store inside it"


def test_a_path_that_names_no_store_is_refused_and_writes_nothing(tmp_path, monkeypatch):
    books = tmp_path / "x" / "books"
    books.parent.mkdir()
    db = vorbix.open(str(books), dimensions=2)
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "milk"}])
    child = db.collection("c")
    child.set("z", [0.0, 1.0])
    child.close()
    db.close()
    before = tree_checksums(tmp_path)

    # Relative paths run in x/books: the empty path would name x/books.vorb beside it, "." and
    # ".." the hidden families x/books/..vorb and x/books/...vorb.
    monkeypatch.chdir(books)
    for path, why in [(f"{books}/", SLASH), (f"{books}//", SLASH), (f"{tmp_path / 'new'}/", SLASH),
                      (f"{tmp_path / 'x'}/", SLASH), ("", EMPTY), (".", last_name(".")),
                      ("..", last_name("..")), ("c/..", last_name("..")),
                      (f"{books}/.", last_name(".")), (f"{tmp_path / 'x'}/..", last_name(".."))]:
        with pytest.raises(ValueError) as info:
            vorbix.open(path, dimensions=2)
        assert str(info.value) == f"Invalid store path {path}{why}"
    assert tree_checksums(tmp_path) == before

    again = vorbix.open(str(books))
    assert again.get("a")["metadata"] == {"text": "milk"}
    assert again.collections() == ["c"]
    again.close()
