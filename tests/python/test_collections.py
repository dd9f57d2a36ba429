"""Collections: the name rule, the cache, the listing, nesting, deleting a
collection with everything it owns, and threads that never hang on the store
or cache locks."""
import faulthandler
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vorbix
from conftest import available

MEM = ":memory:"
NAME_MESSAGE = "Collection name must contain only alphanumeric characters and underscores"
PERSISTENCE_MESSAGE = "Collections require persistent storage"

# Characters whose properties are stable across Unicode versions: Latin with a
# precomposed accent, Han, an Arabic-Indic digit (Nd), a Roman numeral (Nl), a
# vulgar fraction (No), a Devanagari letter with a spacing vowel sign (the
# sign is Alphabetic although not alphanumeric to str.isalnum).
ACCEPTED = ["café", "中文", "٣", "Ⅻ", "½", "का", "_", "Mixed_Case_9"]
REFUSED = ["a-b", "a.b", "a b", "cafe\u0301", "a/b", "..", "a\0b", "tab\t"]


@pytest.fixture
def parent(tmp_path):
    return available(vorbix.open, str(tmp_path / "p"), dimensions=2)


def collections_dir(tmp_path):
    return tmp_path / "p" / "collections"


def test_the_name_rule_on_both_kinds_of_database(parent):
    memory = vorbix.open(MEM, dimensions=2)
    assert "का".isalnum() is False
    for name in ACCEPTED:
        assert parent.collection(name).stats()["path"].endswith(name)
        with pytest.raises(ValueError, match=f"^{PERSISTENCE_MESSAGE}$"):
            memory.collection(name)
    assert parent.collections() == sorted(ACCEPTED, key=lambda n: n.encode())
    for name in REFUSED:
        for db in (parent, memory):
            with pytest.raises(ValueError) as raised:
                db.collection(name)
            assert str(raised.value) == NAME_MESSAGE
        with pytest.raises(ValueError) as raised:
            parent.delete_collection(name)
        assert str(raised.value) == NAME_MESSAGE
    # Persistence is tested first by delete_collection, last by collection.
    with pytest.raises(ValueError, match="^Collection name cannot be empty$"):
        memory.collection("")
    with pytest.raises(ValueError, match=f"^{PERSISTENCE_MESSAGE}$"):
        memory.delete_collection("")
    with pytest.raises(ValueError, match=f"^{PERSISTENCE_MESSAGE}$"):
        memory.delete_collection("a-b")
    with pytest.raises(ValueError, match="^Collection name cannot be empty$"):
        parent.delete_collection("")
    assert memory.collections() == []
    with pytest.raises(TypeError, match="^argument 'name': "):
        parent.collection(5)


def test_the_cache_returns_one_handle(tmp_path):
    def fn(texts):
        return [[1.0, 0.0] for _ in texts]

    parent = available(vorbix.open, str(tmp_path / "p"), dimensions=2, embedding_fn=fn)
    child = parent.collection("docs")
    assert parent.collection("docs", embedding_fn=len) is child
    assert child.embedding_fn is parent.embedding_fn is fn
    own = parent.collection("own", embedding_fn=len)
    assert own.embedding_fn is len
    stats = child.stats()
    assert stats == {"dimensions": 2, "count": 0, "path": str(collections_dir(tmp_path) / "docs")}
    assert (child.is_multi_vector, child.dimensions) == (False, 2)
    assert child.info()["is_persistent"] is True
    # The child embeds with the inherited function.
    child.set("d", document="text")
    assert child.get("d")["vector"] == [1.0, 0.0]
    # Closing either leaves the cache as it was.
    child.close()
    parent.close()
    assert parent.collection("docs") is child
    assert len(child) == 0


def test_a_multi_vector_parent_has_single_vector_children(tmp_path):
    parent = available(vorbix.open, str(tmp_path / "p"), dimensions=32, multi_vector=True)
    child = parent.collection("c")
    assert (child.is_multi_vector, child.dimensions) == (False, 32)
    child.set("a", [0.5] * 32)
    assert child.get("a")["vector"] == [0.5] * 32


def test_collections_lists_the_disk(parent, tmp_path):
    parent.collection("b").set("x", [1.0, 0.0])
    parent.collection("B")
    d = collections_dir(tmp_path)
    (d / "foreign.vorb").write_bytes(b"not a store")
    (d / ".vorb").write_bytes(b"")
    (d / "a.wal").write_bytes(b"")
    (d / "dir.vorb").mkdir()
    os.symlink(d / "b.vorb", d / "link.vorb")
    assert parent.collections() == ["", "B", "b", "foreign"]
    # A cached handle whose storage file went is not listed, and deleting it
    # is refused without touching the cache.
    cached = parent.collection("B")
    os.remove(d / "B.vorb")
    assert "B" not in parent.collections()
    with pytest.raises(ValueError, match="^Collection 'B' not found$"):
        parent.delete_collection("B")
    assert parent.collection("B") is cached


def test_a_database_on_the_storage_file_itself_has_no_collections(tmp_path):
    db = available(vorbix.open, str(tmp_path / "x.vorb"), dimensions=2)
    with pytest.raises(RuntimeError, match="^Failed to create collections directory: "):
        db.collection("c")
    assert db.collections() == []


def test_listing_errors(parent, tmp_path):
    collections_dir(tmp_path).parent.mkdir()
    collections_dir(tmp_path).write_bytes(b"a file where the directory belongs")
    with pytest.raises(RuntimeError, match="^Failed to read collections: "):
        parent.collections()


def test_nested_collections(parent, tmp_path):
    child = parent.collection("outer")
    inner = child.collection("inner")
    inner.set("x", [0.0, 1.0])
    assert inner.stats()["path"] == str(collections_dir(tmp_path) / "outer" / "collections" / "inner")
    assert parent.collections() == ["outer"]
    assert child.collections() == ["inner"]
    assert child.collection("inner") is inner


# --- deleting a collection ------------------------------------------------------------


def family_entries(tmp_path, name):
    d = collections_dir(tmp_path)
    return sorted(e for e in os.listdir(d) if e == name or e.startswith(name + "."))


def test_delete_removes_the_whole_tree_and_empties_open_handles(parent, tmp_path):
    child = parent.collection("n")
    child.set(ids=[f"r{i}" for i in range(150)], vectors=[[float(i), 1.0] for i in range(150)])
    child.set("single", [0.5, 0.5], {"k": 1})
    assert len(child.search([1.0, 1.0], 5)) == 5
    child.flush()
    inner = child.collection("inner")
    inner.set("x", [0.0, 1.0])
    os.makedirs(collections_dir(tmp_path) / "n" / "text_index")
    (collections_dir(tmp_path) / "n" / "text_index" / "meta.json").write_text("{}")
    parent.collection("other").set("o", [1.0, 0.0])
    assert "n.segments" in family_entries(tmp_path, "n")

    assert parent.delete_collection("n") is None
    assert family_entries(tmp_path, "n") == []
    assert parent.collections() == ["other"]
    # The old handles hold empty in-memory stores: nothing comes back to disk.
    for handle in (child, inner):
        assert len(handle) == 0
        assert handle.info()["is_persistent"] is False
        handle.set("late", [1.0, 1.0])
        handle.flush()
    assert family_entries(tmp_path, "n") == []

    fresh = parent.collection("n")
    assert fresh is not child
    assert len(fresh) == 0 and fresh.collections() == []
    fresh.set(ids=[f"new{i}" for i in range(120)], vectors=[[float(i), 2.0] for i in range(120)])
    hits = fresh.search([1.0, 1.0], 200)
    assert {h["id"] for h in hits} == {f"new{i}" for i in range(120)}
    fresh.close()
    reopened = parent.collection("other")
    assert reopened.get("o") is not None


def test_delete_of_a_collection_this_object_never_opened(parent, tmp_path):
    child = parent.collection("n")
    child.set("a", [1.0, 0.0])
    child.close()
    parent.close()
    again = vorbix.open(str(tmp_path / "p"))
    assert again.collections() == ["n"]
    assert again.delete_collection("n") is None
    assert family_entries(tmp_path, "n") == []
    with pytest.raises(ValueError, match="^Collection 'n' not found$"):
        again.delete_collection("n")


def test_a_store_held_elsewhere_keeps_every_file(parent, tmp_path):
    child = parent.collection("n")
    child.set("a", [1.0, 0.0])
    child.close()  # the cached handle lets go of its files
    before = family_entries(tmp_path, "n")
    path = str(collections_dir(tmp_path) / "n")

    # Another handle of this process.
    holder = vorbix.open(path)
    with pytest.raises(RuntimeError,
                       match="^Database is already open in this process: close it first$"):
        parent.delete_collection("n")
    holder.close()
    assert family_entries(tmp_path, "n") == before

    # Another process.
    script = textwrap.dedent(f"""
        import sys, vorbix
        db = vorbix.open({path!r})
        print("ready", flush=True)
        sys.stdin.readline()
    """)
    env = {**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)}
    other = subprocess.Popen([sys.executable, "-c", script], env=env, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert other.stdout.readline().strip() == "ready"
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            parent.delete_collection("n")
        assert family_entries(tmp_path, "n") == before
        assert parent.collection("n") is child
    finally:
        other.stdin.close()
        other.wait(30)


# --- threads -------------------------------------------------------------------------


class Yielding:
    """A number whose conversion lets other threads run."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return float(self.value)

    def __index__(self):
        time.sleep(0)
        return int(self.value)


def run_all(workers, seconds=1.0, timeout=60):
    stop = threading.Event()
    errors = []

    def loop(work):
        try:
            while not stop.is_set():
                work()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=loop, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join(timeout)
    if any(t.is_alive() for t in threads):
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        pytest.fail("threads did not finish")
    assert errors == []


def test_user_conversions_never_run_under_a_store_lock(parent):
    parent.set(ids=[f"r{i}" for i in range(50)], vectors=[[float(i), 0.0] for i in range(50)])
    names = iter(range(10**9))
    workers = [
        lambda: parent.count({"k": {"$gte": Yielding(1)}}),
        lambda: parent.update("r1", metadata={"k": Yielding(2)}),
        lambda: parent.set("s", [1.0, 1.0], {"k": Yielding(3)}),
        lambda: parent.delete("s"),
        lambda: parent.flush(),
        lambda: parent.collection(f"c{next(names) % 5}"),
        lambda: list(parent.ids())[:1],
    ]
    run_all(workers)
    assert parent.get("r1")["metadata"] == {"k": 2}


def test_one_new_name_is_opened_once():
    for round_ in range(5):
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            parent = available(vorbix.open, os.path.join(tmp, "p"), dimensions=2)
            got, barrier = [], threading.Barrier(4)

            def ask():
                barrier.wait()
                got.append(parent.collection("same"))

            threads = [threading.Thread(target=ask) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            assert len(got) == 4 and all(g is got[0] for g in got), round_
