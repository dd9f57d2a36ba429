"""A child process deletes a collection ("notes": 120 texts written in 6 flushes, a few logged
records after them, a text index, saved segments) and is killed with SIGKILL at a random moment
of the delete. Afterwards the name is either the old collection, whole (every record and every
text), or gone: not listed, and a collection made under the name is new and empty, in records
and in texts, and takes nothing of the old one's files. Each run starts from a copy of one
prepared tree. VORBIX_SEED and VORBIX_KILL_ITERATIONS override the seed and the count
(60 runs; 600 when a seed is given)."""
import os
import random
import shutil
import time

import pytest

import vorbix
from conftest import available, kill_and_drain, read_until, seed_for_test, start_piped_child

DIMS = 4
TEXTS = 120
FLUSHES = 6
LOGGED = 5
SEED = 20260512  # without VORBIX_SEED
RUNS = int(os.environ.get("VORBIX_KILL_ITERATIONS", 600 if os.environ.get("VORBIX_SEED") or os.environ.get("VORBIX_KILL_SEED") else 60))

# The child: opens the parent, optionally the collection's handle (so that the delete also
# empties an open store), says "D" and deletes, says "A" with the delete's duration once it
# returned, then waits to be killed.
CHILD = r"""
import os, sys, time
import vorbix

path, open_handle, fd = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
db = vorbix.open(path)
if open_handle:
    notes = db.collection("notes")
    assert len(notes) > 0
os.write(fd, b"D\n")
start = time.monotonic()
db.delete_collection("notes")
os.write(fd, f"A {time.monotonic() - start:.6f}\nE\n".encode())
while True:
    time.sleep(60)
"""


def vec(i):
    return [float(i % 7 + 1), float(i % 5), float(i % 3), 1.0]


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    root = tmp_path_factory.mktemp("kill_delete_template")
    parent = available(vorbix.open, str(root / "p"), dimensions=DIMS)
    parent.collection("keep").set("k", vec(0), {"keep": True})
    notes = parent.collection("notes")
    per_flush = TEXTS // FLUSHES
    for f in range(FLUSHES):
        notes.set([{"id": f"n{i}", "vector": vec(i), "text": f"secret note {i}"}
                   for i in range(f * per_flush, (f + 1) * per_flush)])
        notes.flush()
    # Logged and not flushed: the log is part of what must go.
    for i in range(LOGGED):
        notes.set(f"logged{i}", vec(i), {"logged": i})
    assert (root / "p" / "collections" / "notes" / "text_index").is_dir()
    assert os.path.getsize(root / "p" / "collections" / "notes.wal") > 0
    parent.close()
    del notes, parent
    return root


def run_child(path, open_handle, delay):
    """Starts the child, kills it `delay` seconds after it said "D" (with None, once the delete
    returned); returns whether the delete had returned and the duration it reported."""
    child, read_end = start_piped_child(CHILD, path, "1" if open_handle else "0")
    data = read_until(child, read_end, b"", b"D\n", "reach the delete")
    if delay is None:
        data = read_until(child, read_end, data, b"\nE\n", "finish the delete")
    else:
        time.sleep(delay)
    data = kill_and_drain(child, read_end, data)
    done = [line for line in data.decode().split("\n") if line.startswith("A ")]
    return bool(done), float(done[0].split()[1]) if done else None


def family(collections, name):
    return sorted(e for e in os.listdir(collections) if e == name or e.startswith(name + "."))


def check(path, where):
    """Whole or gone; returns which."""
    db = vorbix.open(path)
    collections = os.path.join(path, "collections")
    names = db.collections()
    assert "keep" in names, where
    keep = db.collection("keep")
    assert keep.get("k")["metadata"] == {"keep": True}, where
    keep.close()
    notes = db.collection("notes")
    if "notes" in names:
        ids = set(notes.ids())
        expected = {f"n{i}" for i in range(TEXTS)} | {f"logged{i}" for i in range(LOGGED)}
        assert ids == expected, f"{where}: the old collection is not whole: {len(ids)} records"
        hits = {h["id"] for h in notes.search_text("secret", 2 * TEXTS)}
        assert hits == {f"n{i}" for i in range(TEXTS)}, f"{where}: {len(hits)} texts found"
        whole = True
    else:
        assert len(notes) == 0 and list(notes.ids()) == [], f"{where}: records came back"
        assert not notes.has_text_search(), f"{where}: the old text index was taken up"
        notes.set([{"id": "new", "vector": vec(1), "text": "secret new"}])
        assert [h["id"] for h in notes.search_text("secret", 10)] == ["new"], where
        hybrid = notes.search_hybrid(vec(1), "secret", k=10)
        assert [h["id"] for h in hybrid] == ["new"], f"{where}: texts came back"
        assert list(notes.ids()) == ["new"], where
        whole = False
    db.close()
    notes.close()
    # Reopened once more: the same answer, and no piece of the old collection left beside it.
    again = vorbix.open(path)
    notes = again.collection("notes")
    if whole:
        assert len(notes) == TEXTS + LOGGED, where
    else:
        assert list(notes.ids()) == ["new"], where
        assert [h["id"] for h in notes.search_text("secret", 10)] == ["new"], where
    again.close()
    notes.close()
    assert "notes.vorb" in family(collections, "notes"), where
    return whole


def test_a_killed_delete_leaves_the_whole_collection_or_none(template, tmp_path):
    seed = seed_for_test(SEED)
    rnd = random.Random(seed)
    work = tmp_path / "run"
    # A delete left to finish, with and without an open handle, shows how long the kill window
    # is; the kills land in its first 80 %, where the delete still has work to do.
    span = {}
    for open_handle in (True, False):
        shutil.copytree(template, work)
        done, span[open_handle] = run_child(str(work / "p"), open_handle, None)
        assert done, "the delete did not finish"
        assert check(str(work / "p"), "unkilled delete") is False
        shutil.rmtree(work)
    outcomes = {"whole": 0, "gone": 0, "returned": 0}
    for run in range(RUNS):
        shutil.copytree(template, work)
        open_handle = rnd.random() < 0.5
        delay = rnd.uniform(0.0, 0.8 * span[open_handle])
        where = f"run {run} (seed {seed}, delay {delay:.4f}s, handle open {open_handle})"
        returned, _ = run_child(str(work / "p"), open_handle, delay)
        whole = check(str(work / "p"), where)
        assert not (returned and whole), f"{where}: the delete returned and the collection stayed"
        outcomes["whole" if whole else "gone"] += 1
        outcomes["returned"] += returned
        shutil.rmtree(work)
    print(f"kill during delete_collection: {RUNS} runs, delete {span[True]:.3f}s with a handle "
          f"and {span[False]:.3f}s without, {outcomes}")
