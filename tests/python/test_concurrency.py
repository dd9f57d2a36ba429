"""Threads and processes: the interpreter lock is released during searches and
batch writes, a thread waiting for the store lock lets other Python threads
run, exclusive borrowers meet running methods, and a forked child neither
uses nor tears down what it inherited."""
import gc
import os
import threading
import time
import traceback

import numpy as np
import pytest

import vorbix
from conftest import UNAVAILABLE

N, D = 20000, 64


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(11)
    db = vorbix.open(":memory:", dimensions=D)
    db.set(ids=[f"id{i}" for i in range(N)], vectors=rng.standard_normal((N, D), dtype=np.float32))
    return db, rng.standard_normal((3000, D), dtype=np.float32)


def start(fn, *args):
    thread = threading.Thread(target=fn, args=args, daemon=True)
    thread.start()
    return thread


def largest_gap_during(call):
    """Runs call() while a recorder thread appends timestamps; returns the
    call's duration and the largest gap between stamps within it."""
    stamps, stop = [], threading.Event()

    def record():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0002)

    recorder = start(record)
    while not stamps:
        time.sleep(0.001)
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    stop.set()
    recorder.join()
    inside = [t0] + [s for s in stamps if t0 <= s <= t1] + [t1]
    return t1 - t0, max(b - a for a, b in zip(inside, inside[1:]))


@pytest.mark.parametrize("kind", ["search_batch", "search"])
def test_searches_release_the_interpreter_lock(big, kind):
    db, queries = big
    if kind == "search_batch":
        call = lambda: db.search_batch(queries, 10, ef=1000)  # noqa: E731
    else:
        call = lambda: db.search(queries[0], 10, ef=N)  # noqa: E731
    # The scheduler may stall the recorder on its own; a held interpreter
    # lock would stall it for the whole call every time.
    results = [largest_gap_during(call) for _ in range(3)]
    assert any(gap < duration / 2 for duration, gap in results), results


def test_a_thread_waiting_for_the_store_lock_lets_python_run():
    rng = np.random.default_rng(5)
    db = vorbix.open(":memory:", dimensions=D)
    vectors = rng.standard_normal((8000, D), dtype=np.float32)
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    writer = start(lambda: db.set(ids=[f"b{i}" for i in range(len(vectors))], vectors=vectors))
    time.sleep(0.1)
    single = start(lambda: db.set("one", vectors[0].tolist()))
    counting = start(count)
    time.sleep(0.05)
    first = (counter[0], writer.is_alive(), single.is_alive())
    time.sleep(0.1)
    second = (counter[0], writer.is_alive(), single.is_alive())
    stop.set()
    for t in (writer, single, counting):
        t.join(60)
        assert not t.is_alive()
    assert first[1:] == (True, True) and second[1:] == (True, True), (first, second)
    assert second[0] > first[0]
    assert {h["id"] for h in db.search(vectors[0], 2)} == {"one", "b0"}


def test_exclusive_borrowers_meet_a_running_search(big):
    db, queries = big
    done = threading.Event()
    searcher = start(lambda: (db.search_batch(np.concatenate([queries] * 3), 10, ef=1000), done.set()))
    time.sleep(0.1)
    assert not done.is_set()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.optimize()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.ef_search = 50
    # Ordinary methods still run beside it.
    assert db.ef_search == 100
    assert len(db.search(queries[1], 3)) == 3
    searcher.join(60)
    assert done.is_set()
    db.ef_search = 100


def wait_child(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the forked child did not finish")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_refuses_inherited_stores(tmp_path):
    rng = np.random.default_rng(3)
    db = vorbix.open(":memory:", dimensions=8)
    vectors = rng.standard_normal((2000, 8), dtype=np.float32)
    db.set(ids=[f"p{i}" for i in range(2000)], vectors=vectors)  # the pool has started
    report = tmp_path / "child.txt"
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            for call in (lambda: db.search(vectors[0], 1), lambda: db.set("x", vectors[0]),
                         lambda: db.search_batch(vectors[:2], 1), db.flush, db.close,
                         lambda: db.ef_search):
                try:
                    call()
                    raise AssertionError("an inherited store was used")
                except RuntimeError as e:
                    assert "inherited across fork" in str(e), str(e)
            fresh = vorbix.open(":memory:", dimensions=8)
            fresh.set(ids=[f"c{i}" for i in range(2000)], vectors=vectors)
            assert len(fresh.search_batch(vectors[:100], 5)) == 100
            assert fresh.search(vectors[7], 1)[0]["id"] == "c7"
            # Dropping the inherited database neither joins nor flushes.
            del db
            gc.collect()
        except BaseException:
            report.write_text(traceback.format_exc())
            code = 1
        os._exit(code)
    assert wait_child(pid) == 0, report.read_text() if report.exists() else ""
    assert db.search(vectors[5], 1)[0]["id"] == "p5"


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_the_parent_reopens_its_path_while_a_child_lives(tmp_path):
    path = str(tmp_path / "db")
    try:
        db = vorbix.open(path, dimensions=2)
    except RuntimeError as e:
        if UNAVAILABLE in str(e):
            pytest.skip(str(e))
        raise
    db.set("a", [1.0, 0.0])
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(write)
        os.read(read, 1)  # lives until the parent is done
        os._exit(0)
    os.close(read)
    try:
        db.close()
        again = vorbix.open(path)
        assert {h["id"] for h in again.search([0.0, 0.0], 5)} == {"a"}
    finally:
        os.write(write, b"x")
        os.close(write)
        assert wait_child(pid) == 0
