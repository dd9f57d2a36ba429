"""Text written through the Python layer: the engine-backed index behind set and update, and
the life of its folder, threads and writer lock."""
import gc
import os
import traceback

import pytest

import vorbix
from test_concurrency import wait_child


def engine_threads():
    """Names of this process's text indexing workers."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    # The kernel keeps the first 15 bytes of a thread name.
    return [n for n in names if n.startswith("thrd-quarnel-in")]


def test_update_with_text_keeps_the_text_in_the_metadata_with_and_without_an_index(tmp_path):
    db = vorbix.open(str(tmp_path / "db"), dimensions=2)
    db.set("a", [1.0, 0.0], {"k": 1})
    db.update("a", text="plain")
    assert not (tmp_path / "db" / "text_index").exists()
    db.set([{"id": "b", "vector": [0.0, 1.0], "text": "first"}])
    db.update("a", text="second")
    db.flush()
    assert (tmp_path / "db" / "text_index" / "meta.json").is_file()
    assert db.get("a")["metadata"] == {"k": 1, "text": "second"}


def test_close_releases_the_text_index_for_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = vorbix.open(path, dimensions=2)
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "kept"}])
    db.close()
    # A writer lock still held would make this open fail.
    again = vorbix.open(path)
    again.set([{"id": "b", "vector": [0.0, 1.0], "text": "more"}])
    again.flush()


def test_deleting_a_collection_stops_its_text_index_and_removes_its_folder(tmp_path):
    gc.collect()
    before = len(engine_threads())
    parent = vorbix.open(str(tmp_path / "p"), dimensions=2)
    child = parent.collection("c")
    child.set([{"id": "a", "vector": [1.0, 0.0], "text": "child text"}])
    child.flush()
    folder = tmp_path / "p" / "collections" / "c" / "text_index"
    assert folder.is_dir()
    assert len(engine_threads()) > before
    parent.delete_collection("c")
    assert not folder.exists()
    assert len(engine_threads()) == before


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_cannot_hold_back_the_parents_text_index(tmp_path):
    path = str(tmp_path / "db")
    db = vorbix.open(path, dimensions=2)
    db.set([{"id": "a", "vector": [1.0, 0.0], "text": "parent"}])
    db.flush()
    read, write = os.pipe()
    report = tmp_path / "child.txt"
    pid = os.fork()
    if pid == 0:
        os.close(write)
        code = 0
        try:
            try:
                db.set([{"id": "b", "vector": [0.0, 1.0], "text": "child"}])
                raise AssertionError("an inherited database was used")
            except RuntimeError as e:
                assert "inherited across fork" in str(e), str(e)
            os.read(read, 1)  # holds the inherited descriptors until the parent is done
        except BaseException:
            report.write_text(traceback.format_exc())
            code = 1
        os._exit(code)
    os.close(read)
    try:
        db.close()
        # The writer lock went with the parent's close, although the child shares its descriptor.
        again = vorbix.open(path)
        again.set([{"id": "c", "vector": [0.0, 1.0], "text": "reopened"}])
        again.flush()
    finally:
        os.write(write, b"x")
        os.close(write)
        assert wait_child(pid) == 0, report.read_text() if report.exists() else ""


# One flushed text, then a list of 100 items with text (and an update with text), and the
# process ends as told without a flush: every text whose set returned is found after the reopen.
CRASH_WRITER = """
import os, signal, sys, vorbix
db = vorbix.open(sys.argv[1], dimensions=2)
db.set([{"id": "old", "vector": [1.0, 0.0], "text": "old milk"}])
db.flush()
db.set([{"id": f"n{i}", "vector": [1.0, float(i)], "text": f"fresh milk {i}"}
        for i in range(100)])
db.update("old", text="oat milk")
if sys.argv[2] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("ending", ["kill", "interpreter exit"])
def test_texts_of_acknowledged_sets_survive_a_crash(tmp_path, ending):
    import subprocess
    import sys

    path = str(tmp_path / "db")
    env = {**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)}
    run = subprocess.run([sys.executable, "-c", CRASH_WRITER, path, ending], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == (-9 if ending == "kill" else 0), run.stderr
    for _ in range(2):  # the searches flush: the second open finds the texts written back
        db = vorbix.open(path)
        assert len(db) == 101
        assert db.get("n7")["metadata"] == {"text": "fresh milk 7"}
        found = {h["id"] for h in db.search_text("milk", 200)}
        assert found == {"old"} | {f"n{i}" for i in range(100)}
        assert [h["id"] for h in db.search_text("oat", 10)] == ["old"]
        assert db.search_text("old", 10) == []
        del db
