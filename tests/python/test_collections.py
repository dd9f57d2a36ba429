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


def test_a_name_whose_files_would_not_fit_a_file_name_is_refused(parent, tmp_path):
    # Its longest file, N.vorb.records.tmp, takes 17 bytes more than the name; a file name
    # takes at most 255. Two-byte letters count by their bytes.
    longest = "a" * 238
    for name in (longest, "é" * 119):
        child = parent.collection(name)
        child.set("x", [1.0, 0.0])
        child.flush()
    parent.delete_collection(longest)
    assert parent.collections() == ["é" * 119]
    for name, size in (("a" * 239, 239), ("é" * 120, 240), ("a" * 300, 300)):
        for call in (parent.collection, parent.delete_collection):
            with pytest.raises(ValueError) as raised:
                call(name)
            assert str(raised.value) == (
                f"Collection name is too long: {size} bytes, at most 238 (the files of a "
                "collection are named after it)")
    assert parent.collections() == ["é" * 119]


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


def test_both_spellings_of_the_path_share_the_collections(tmp_path):
    # "x.vorb" names the storage file itself; its collections lie under x, as
    # those of "x" do.
    db = available(vorbix.open, str(tmp_path / "x.vorb"), dimensions=2)
    db.collection("c").set("z", [0.0, 1.0])
    db.collection("c").close()
    db.close()
    assert (tmp_path / "x" / "collections" / "c.vorb").is_file()
    other = vorbix.open(str(tmp_path / "x"))
    assert other.collections() == ["c"]
    assert other.collection("c").get("z")["vector"] == [0.0, 1.0]
    other.collection("c").close()
    other.delete_collection("c")
    other.close()
    assert vorbix.open(str(tmp_path / "x.vorb")).collections() == []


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


# --- collections under their parent's flush and close --------------------------------

# Writes of every kind into collections (one kind per collection, a batch two levels down), ends
# the parent as told and ends the process at once, so that nothing but the ending writes.
WRITER = textwrap.dedent("""
    import os, signal, sys, vorbix

    def write(db):
        db.collection("single").set("s1", [1.0, 0.0], {"k": 1})
        db.collection("batch").set(ids=[f"b{i}" for i in range(21)],
                                   vectors=[[float(i), 1.0] for i in range(21)])
        db.collection("texts").set([{"id": f"n{i}", "vector": [1.0, float(i)],
                                     "text": f"buy oat milk {i}"} for i in range(5)])
        edges = db.collection("edges")
        edges.set("a", [1.0, 0.0])
        edges.set("b", [0.0, 1.0])
        edges.add_edge("a", "b", "knows")
        sparse = db.collection("sparse")
        sparse.enable_sparse()
        sparse.set_hybrid_sparse("h", [1.0, 1.0], {7: 2.0})
        db.collection("outer").collection("inner").set(ids=["i0", "i1"],
                                                       vectors=[[1.0, 2.0], [2.0, 1.0]])
        db.set("p", [0.5, 0.5])

    path, ending = sys.argv[1], sys.argv[2]
    if ending == "with":
        with vorbix.open(path, dimensions=2) as db:
            write(db)
    else:
        db = vorbix.open(path, dimensions=2)
        write(db)
        if "flush" in ending:
            db.flush()
        if "close" in ending:
            db.close()
        if "kill" in ending:
            os.kill(os.getpid(), signal.SIGKILL)
    os._exit(0)
""")


@pytest.mark.parametrize("ending", ["close", "with", "flush, close", "flush, kill", "kill"])
def test_a_new_process_finds_what_the_parents_ending_made_durable(tmp_path, ending):
    path = str(tmp_path / "p")
    env = {**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)}
    run = subprocess.run([sys.executable, "-c", WRITER, path, ending], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == (-9 if "kill" in ending else 0), run.stderr
    # A kill before any flush keeps what is logged per call: single records, lists of items with
    # text (their texts too) and edges; batches and sparse vectors wait for a flush.
    flushed = ending != "kill"
    db = vorbix.open(path)
    assert db.get("p") is not None
    assert db.collection("single").get("s1")["metadata"] == {"k": 1}
    assert len(db.collection("batch")) == (21 if flushed else 0)
    texts = db.collection("texts")
    assert len(texts) == 5
    assert sorted(h["id"] for h in texts.search_text("milk", 10)) == [f"n{i}" for i in range(5)]
    assert texts.get("n3")["metadata"] == {"text": "buy oat milk 3"}
    assert db.collection("edges").get_edge("a", "b", "knows") is not None
    sparse = db.collection("sparse")
    assert sparse.get("h") is not None
    assert sparse.has_sparse() is flushed
    if flushed:
        assert [r["id"] for r in sparse.sparse_search({7: 1.0}, k=5)] == ["h"]
    assert sorted(db.collection("outer").collection("inner").ids()) == (
        ["i0", "i1"] if flushed else [])
    db.close()


def test_a_closed_parent_leaves_no_collection_open(tmp_path):
    path = str(tmp_path / "p")
    parent = available(vorbix.open, path, dimensions=2)
    child = parent.collection("c1")
    inner = child.collection("inner")
    child.set(ids=["a", "b"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    inner.set(ids=["x"], vectors=[[1.0, 1.0]])
    parent.close()
    # The cache stays; its handles behave as closed databases: empty, and never saved again.
    assert parent.collection("c1") is child and child.collection("inner") is inner
    for handle in (child, inner):
        assert len(handle) == 0
        handle.set("late", [1.0, 1.0])
        handle.flush()
    again = vorbix.open(path)
    reopened = again.collection("c1")  # no lock is left behind
    assert sorted(reopened.ids()) == ["a", "b"]
    assert list(reopened.collection("inner").ids()) == ["x"]
    again.close()


def copy_of_family(directory, name, into):
    """A copy of the files of the store `name` in `directory`: what a crash now would leave."""
    import shutil

    into.mkdir()
    for entry in os.listdir(directory):
        if entry.startswith(name + "."):
            source = os.path.join(directory, entry)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, into / entry)
    return str(into / name)


def test_a_failing_collection_fails_the_parent_after_every_other_was_tried(tmp_path):
    parent = available(vorbix.open, str(tmp_path / "p"), dimensions=2)
    a = parent.collection("a")
    inner = a.collection("inner")
    b = parent.collection("b")
    inner.set("x", [1.0, 0.0])
    b.set(ids=[f"r{i}" for i in range(30)], vectors=[[float(i), 1.0] for i in range(30)])
    parent.set(ids=["q0", "q1"], vectors=[[1.0, 0.0], [0.0, 1.0]])
    # A file takes the place of the folder of a's collections: inner's flush cannot write there.
    held = collections_dir(tmp_path) / "a" / "collections"
    away = collections_dir(tmp_path) / "a" / "away"
    os.rename(held, away)
    held.write_bytes(b"")

    for ending in ("flush", "close"):
        # The folder inner's storage file lives in was replaced: its flush refuses to write.
        with pytest.raises(RuntimeError, match="was moved or replaced while the database was open"):
            getattr(parent, ending)()
        # The parent before the failing collection and b after it were written all the same.
        copied = vorbix.open(copy_of_family(tmp_path, "p", tmp_path / f"parent_{ending}"))
        assert sorted(copied.ids()) == ["q0", "q1"]
        copied.close()
        copied = vorbix.open(copy_of_family(collections_dir(tmp_path), "b", tmp_path / f"b_{ending}"))
        assert len(copied) == 30
        copied.close()
    # The close closed every store whose flush succeeded; the failing one stays open and whole.
    assert (len(parent), len(a), len(b), len(inner)) == (0, 0, 0, 1)
    held.unlink()
    os.rename(away, held)
    inner.close()
    again = vorbix.open(str(tmp_path / "p"))
    assert list(again.collection("a").collection("inner").ids()) == ["x"]
    assert len(again.collection("b")) == 30
    again.close()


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
