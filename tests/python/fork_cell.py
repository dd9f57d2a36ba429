"""One cell of the fork table, run as its own process: `python fork_cell.py PARENT CHILD EXIT DIR`.

The process sets up PARENT (what it did with the module before the fork), forks, and the child
does CHILD with stores of its own and leaves by EXIT ("return": the end of the script, "sys_exit":
sys.exit(0), "os_exit": os._exit(0)). The parent waits for the child and exits with 0 when the
child's exit status was 0; otherwise it prints the status (a negative number is the signal) and
any failure the child wrote, and exits with 1.
"""
import os
import sys
import threading
import traceback
import warnings

import numpy as np

import vorbix

warnings.filterwarnings("ignore", category=DeprecationWarning)  # fork with threads running

PARENTS = ["nothing", "memory", "memory_parallel", "memory_text", "path", "path_text",
           "path_merging", "thread_search_batch", "thread_set_text", "thread_search_text",
           "thread_flush"]
CHILDREN = ["nothing", "memory", "path", "text", "build_text"]
EXITS = ["return", "sys_exit", "os_exit"]

D = 8


def vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, D), dtype=np.float32)


def text_items(prefix, vecs):
    return [{"id": f"{prefix}{i}", "vector": v, "text": f"word{i % 50} common"}
            for i, v in enumerate(vecs)]


class Looper:
    """A parent thread that repeats one call until told to stop; `running` is set once the first
    call has returned, so that the fork meets the loop between or inside calls."""

    def __init__(self, call):
        self.call, self.stop, self.running = call, threading.Event(), threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        self.running.wait(120)

    def loop(self):
        while not self.stop.is_set():
            self.call()
            self.running.set()


def set_up_parent(kind, work):
    """What the parent does before the fork; returns what must stay alive across it."""
    if kind == "nothing":
        return []
    if kind.startswith("memory"):
        db = vorbix.open(":memory:", dimensions=D)
        if kind == "memory_parallel":
            db.set(ids=[f"p{i}" for i in range(5000)], vectors=vectors(5000, 1))
            db.search_batch(vectors(300, 2), 5)
        elif kind == "memory_text":
            db.set(text_items("p", vectors(200, 3)))
            db.search_text("common", 5)
        else:
            db.set("p", vectors(1, 4)[0])
        return [db]
    if kind.startswith("path"):
        db = vorbix.open(os.path.join(work, "parent"), dimensions=D)
        if kind == "path_text":
            db.set(text_items("p", vectors(200, 5)))
            db.flush()
        elif kind == "path_merging":
            # Each batch beside a graph adds a frozen segment; the second may start a merge.
            for b in range(6):
                db.set(ids=[f"b{b}_{i}" for i in range(3000)], vectors=vectors(3000, 10 + b))
        else:
            db.set("p", vectors(1, 6)[0])
            db.flush()
        return [db]
    db = vorbix.open(os.path.join(work, "parent"), dimensions=D)
    db.set(text_items("p", vectors(500, 7)))
    db.set(ids=[f"q{i}" for i in range(5000)], vectors=vectors(5000, 8))
    queries = vectors(200, 9)
    counter = [0]

    def set_text():
        counter[0] += 1
        db.set(text_items(f"t{counter[0]}_", vectors(50, counter[0])))

    calls = {
        "thread_search_batch": lambda: db.search_batch(queries, 5),
        "thread_set_text": set_text,
        "thread_search_text": lambda: db.search_text("common word3", 5),
        "thread_flush": lambda: (db.set("f", queries[0]), db.flush()),
    }
    return [db, Looper(calls[kind])]


def child_work(kind, work):
    if kind == "nothing":
        return
    if kind == "memory":
        db = vorbix.open(":memory:", dimensions=D)
        db.set(ids=[f"c{i}" for i in range(2000)], vectors=vectors(2000, 20))
        assert db.search(vectors(2000, 20)[7], 1)[0]["id"] == "c7"
        db.close()
        return
    if kind == "path":
        path = os.path.join(work, "child")
        db = vorbix.open(path, dimensions=D)
        db.set(ids=[f"c{i}" for i in range(2000)], vectors=vectors(2000, 21))
        db.set("one", vectors(1, 22)[0])
        db.flush()
        db.close()
        db = vorbix.open(path)
        assert len(db) == 2001
        db.close()
        return
    if kind == "text":
        db = vorbix.open(":memory:", dimensions=D)
        db.enable_text_search()
        db.set([{"id": "a", "vector": vectors(1, 23)[0], "text": "hello forked world"}])
        assert [h["id"] for h in db.search_text("forked", 1)] == ["a"]
        db.close()
        return
    # build_text: a batch big enough for the parallel build, texts, searches, flush, reopen.
    path = os.path.join(work, "child")
    db = vorbix.open(path, dimensions=D)
    vecs = vectors(20000, 24)
    db.set(ids=[f"c{i}" for i in range(20000)], vectors=vecs)
    db.set(text_items("t", vectors(200, 25)))
    assert len(db.search_batch(vecs[:200], 5)) == 200
    assert db.search(vecs[11], 1)[0]["id"] == "c11"
    assert len(db.search_text("common", 5)) == 5
    db.flush()
    db.close()
    db = vorbix.open(path)
    assert len(db) == 20200
    db.close()


def main():
    parent_kind, child_kind, exit_kind, work = sys.argv[1:5]
    keep = set_up_parent(parent_kind, work)
    report = os.path.join(work, "child_failure.txt")
    pid = os.fork()
    if pid == 0:
        try:
            child_work(child_kind, work)
        except BaseException:
            with open(report, "w") as f:
                f.write(traceback.format_exc())
            os._exit(3)
        if exit_kind == "os_exit":
            os._exit(0)
        if exit_kind == "sys_exit":
            sys.exit(0)
        return  # "return": the child leaves by the end of the script
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    for item in keep:
        if isinstance(item, Looper):
            item.stop.set()
            item.thread.join(120)
    if code != 0:
        failure = open(report).read() if os.path.exists(report) else ""
        print(f"child exit status {code}\n{failure}", flush=True)
    sys.exit(0 if code == 0 else 1)


if __name__ == "__main__":
    main()
