"""Threads and processes: the interpreter lock is released during searches and
batch writes, a thread waiting for the store lock lets other Python threads
run, exclusive borrowers meet running methods, and a forked child neither
uses nor tears down what it inherited; and eight threads making every kind
of call on one store on a path agree with a model of their acknowledged
writes, before and after a reopen; and threads writing texts, searching text
and hybrid, writing and walking edges and writing and searching sparse
vectors on one store, after which every live record's last token finds it."""
import faulthandler
import gc
import os
import threading
import time
import traceback

import numpy as np
import pytest

import vorbix
from conftest import UNAVAILABLE, largest_gap_during, seed_for_test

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


def waiting_single_write_lets_python_run(vectors):
    """One round: a batch holds the store lock, a single write waits for it,
    and a counting thread runs meanwhile. Returns None when the batch ended
    before both samples were taken (inconclusive), else whether the counter
    moved while both writes were still running."""
    db = vorbix.open(":memory:", dimensions=D)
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
        t.join(120)
        assert not t.is_alive()
    assert {h["id"] for h in db.search(vectors[0], 2)} == {"one", "b0"}
    if first[1:] != (True, True) or second[1:] != (True, True):
        return None
    return second[0] > first[0]


def test_a_thread_waiting_for_the_store_lock_lets_python_run():
    # A fast machine can finish a batch before the samples are taken; a
    # longer batch then decides. A waiter holding the interpreter lock stalls
    # the sampling thread until the batch is over, so it never decides.
    rng = np.random.default_rng(5)
    for size in (8000, 32000, 96000):
        verdict = waiting_single_write_lets_python_run(
            rng.standard_normal((size, D), dtype=np.float32))
        if verdict is not None:
            assert verdict, "the counting thread stood still while the single write waited"
            return
    pytest.fail("no batch outlasted the samples: the waiting write may hold the interpreter lock")


class GatedBatch:
    """Queries read through the sequence protocol: reading the first row sets `entered` and waits
    for `go`, so the test knows that search_batch is inside its body (its borrow held) and keeps
    it there while it looks."""

    def __init__(self, rows):
        self.rows, self.entered, self.go = rows, threading.Event(), threading.Event()

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        if i == 0 and not self.entered.is_set():
            self.entered.set()
            assert self.go.wait(60)
        return self.rows[i].tolist()


def test_exclusive_borrowers_meet_a_running_search(big):
    db, queries = big
    batch = GatedBatch(queries[:200])
    found = []
    searcher = start(lambda: found.append(db.search_batch(batch, 10, ef=1000)))
    assert batch.entered.wait(60)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        db.ef_search = 50
    # Ordinary methods still run beside it, and optimize waits for the store as compact does.
    assert db.ef_search == 100
    assert len(db.search(queries[1], 3)) == 3
    batch.go.set()
    assert db.optimize() >= 0
    searcher.join(60)
    assert len(found) == 1 and len(found[0]) == 200
    db.ef_search = 100


@pytest.mark.parametrize("where", ["memory", "path"])
def test_two_batch_writers_do_not_starve_a_reader(tmp_path, where):
    # Two threads loop batch writes; every get beside them must get in within a few writer turns
    # (the lock admits waiting readers whenever a writer leaves), never only once the writers
    # stop. The writers stop at a cap of turns that only a starved reader would let them reach.
    reads, turn_cap, bound = 10, 300, 8
    db = vorbix.open(":memory:" if where == "memory" else str(tmp_path / "db"), dimensions=8)
    db.set("a", [0.5] * 8)
    vectors = np.random.default_rng(17).standard_normal((2000, 8), dtype=np.float32)
    turns = []  # one entry per finished writer call; list.append is atomic
    reader_done = threading.Event()
    # The reads start once both writers are under way.
    both_writing = threading.Barrier(3)

    def write(w):
        def batch():  # new ids: each call builds a graph of its own
            return [f"w{w}_{len(turns)}_{i}" for i in range(len(vectors))]

        db.set(ids=batch(), vectors=vectors)
        both_writing.wait()
        while not reader_done.is_set() and len(turns) < turn_cap:
            db.set(ids=batch(), vectors=vectors)
            turns.append(w)

    writers = [start(write, w) for w in range(2)]
    both_writing.wait()
    worst, beside_writers = 0, 0
    for _ in range(reads):
        before = len(turns)
        assert db.get("a")["vector"] == [0.5] * 8
        worst = max(worst, len(turns) - before)
        beside_writers += len(turns) < turn_cap
    reader_done.set()
    for w in writers:
        w.join(120)
    assert beside_writers == reads, "the writers reached their cap: the reader starved"
    assert worst <= bound, f"a get waited through {worst} writer turns"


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


# ---------------------------------------------------------------------------
# Eight threads on one store on a path, each owning its own ids, so that the
# final state follows from the acknowledged calls alone.

STRESS_DIMS = 16
STRESS_MAX_OPS = 2000
WATCHDOG_SECONDS = 60


class SlowFloat:
    """A number whose conversion lets other threads run in the middle of it."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return float(self.value)


class SlowInt:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


class StressFailure(Exception):
    pass


class Shared:
    """What the threads know about each other: every version of every record
    that any thread was about to write, so a read can be checked against the
    values it could legitimately see."""

    def __init__(self, stop_at):
        self.stop_at = stop_at
        self.stop = threading.Event()
        self.versions = {}  # id -> list of (vector bytes, metadata)
        self.errors = []
        self.ops = {}  # thread name -> operations done, for the failure report

    def intend(self, rid, vector, metadata):
        # list.append and dict.setdefault are atomic under the interpreter lock.
        self.versions.setdefault(rid, []).append((vector.tobytes(), metadata))

    def running(self, ops):
        self.ops[threading.current_thread().name] = ops
        return ops < STRESS_MAX_OPS and not self.stop.is_set() and time.monotonic() < self.stop_at


def f32(values):
    return np.asarray(values, dtype=np.float32)


def check_record(shared, rid, record, where):
    """A record read while others write: one of the versions written for it."""
    if record is None:
        return
    if record["id"] != rid:
        raise StressFailure(f"{where}: asked for {rid!r}, got {record['id']!r}")
    seen = (f32(record["vector"]).tobytes(), record["metadata"])
    if seen not in shared.versions.get(rid, ()):
        raise StressFailure(f"{where}: {rid!r} reads as a version never written: {record}")


def check_hits(all_versions, hits, k, query, where, need_g=None):
    if len(hits) > k:
        raise StressFailure(f"{where}: {len(hits)} hits for k={k}")
    ids = [h["id"] for h in hits]
    if len(set(ids)) != len(ids):
        raise StressFailure(f"{where}: duplicate ids {ids}")
    distances = [h["distance"] for h in hits]
    if any(b < a for a, b in zip(distances, distances[1:])):
        raise StressFailure(f"{where}: distances out of order {distances}")
    for h in hits:
        versions = all_versions.get(h["id"])
        if versions is None:
            raise StressFailure(f"{where}: id {h['id']!r} was never written")
        if need_g is not None and not h["metadata"]["g"] >= need_g:
            raise StressFailure(f"{where}: {h} does not pass g >= {need_g}")
        # Distance and metadata belong to one version of the record.
        exact = [float(np.linalg.norm(np.frombuffer(v, np.float32).astype(np.float64) - query))
                 for v, m in versions if m == h["metadata"]]
        if not any(abs(e - h["distance"]) <= 1e-4 * (1.0 + e) for e in exact):
            raise StressFailure(f"{where}: {h} matches no version written (distances {exact})")


def stress_thread(shared, name, seed, body):
    def run():
        try:
            body(np.random.default_rng(seed))
        except BaseException:
            shared.errors.append(f"thread {name} (seed {seed}):\n{traceback.format_exc()}")
            shared.stop.set()

    return threading.Thread(target=run, name=name, daemon=True)


def expect_model(db, model, when, rng):
    """The store holds exactly the model, and its searches find only the
    model's records at their own distances."""
    assert set(db.ids()) == set(model), when
    assert db.count() == len(model), when
    assert len(db) == len(model), when
    for rid, (vector, metadata) in model.items():
        record = db.get(rid)
        assert record is not None, (when, rid)
        assert f32(record["vector"]).tobytes() == vector.tobytes(), (when, rid, record)
        assert record["metadata"] == metadata, (when, rid, record)
    versions = {rid: [(v.tobytes(), m)] for rid, (v, m) in model.items()}
    queries = rng.standard_normal((20, STRESS_DIMS), dtype=np.float32)
    ids = list(model)
    matrix = np.stack([model[rid][0] for rid in ids]).astype(np.float64)
    found = 0
    for q in queries:
        # Tombstoned nodes stay in the graph and may take places among the k
        # nearest, so the true ten are looked for among fifty hits.
        hits = db.search(q, 50)
        check_hits(versions, hits, 50, q, when)
        nearest = np.argsort(np.linalg.norm(matrix - q, axis=1), kind="stable")[:10]
        found += len({ids[i] for i in nearest} & {h["id"] for h in hits})
    # Records missing from the graph show up as lost recall.
    assert found >= 0.95 * 10 * len(queries), (when, found)
    for q in queries:
        check_hits(versions, db.search(q, 10, filter={"g": {"$gte": 3}}), 10, q, when, need_g=3)
    for q, hits in zip(queries, db.search_batch(queries, 10)):
        check_hits(versions, hits, 10, q, when)


def test_threads_against_a_model(tmp_path, request):
    stress_seconds = request.config.getoption("--stress-seconds")
    base_seed = seed_for_test()
    path = str(tmp_path / "stress")
    db = vorbix.open(path, dimensions=STRESS_DIMS)

    setup_rng = np.random.default_rng(base_seed)
    n_each = 1000
    setup_ids, setup_vectors, setup_meta = [], [], []
    static, deleter_model, updater_model = {}, {}, {}
    for owner, prefix, model in (("static", "s", static), ("deleter", "d", deleter_model),
                                 ("updater", "u", updater_model)):
        vectors = setup_rng.standard_normal((n_each, STRESS_DIMS), dtype=np.float32)
        for i in range(n_each):
            rid = f"{prefix}{i}"
            meta = {"g": i % 7, "owner": owner}
            if owner == "deleter":
                meta["dtag"] = f"d{i % 20}"
            setup_ids.append(rid)
            setup_vectors.append(vectors[i])
            setup_meta.append(meta)
            model[rid] = (vectors[i], meta)
    assert db.set(ids=setup_ids, vectors=np.stack(setup_vectors), metadatas=setup_meta) == 3000
    db.flush()
    assert db.info()["frozen_segment_count"] + db.info()["mutable_segment_vectors"] > 0

    shared = Shared(time.monotonic() + stress_seconds)
    for rid, (vector, meta) in {**static, **deleter_model, **updater_model}.items():
        shared.intend(rid, vector, meta)
    writer_models = [{}, {}]
    static_g3 = sum(1 for _, m in static.values() if m["g"] >= 3)

    def query(rng):
        return rng.standard_normal(STRESS_DIMS).astype(np.float32)

    def searcher(rng):
        ops = 0
        while shared.running(ops):
            ops += 1
            q = query(rng)
            k = int(rng.integers(1, 31))
            ef = None if rng.random() < 0.5 else k + int(rng.integers(0, 100))
            if rng.random() < 0.5:
                hits = db.search(q, k, ef=ef, filter={"g": {"$gte": SlowFloat(3)}})
                check_hits(shared.versions, hits, k, q, "filtered search", need_g=3)
            else:
                hits = db.search(q.tolist(), k, ef=ef)
                check_hits(shared.versions, hits, k, q, "search")

    def batch_reader(rng):
        ops = 0
        while shared.running(ops):
            ops += 1
            if rng.random() < 0.5:
                queries = rng.standard_normal((int(rng.integers(1, 9)), STRESS_DIMS),
                                              dtype=np.float32)
                k = int(rng.integers(1, 21))
                results = db.search_batch(queries, k)
                if len(results) != len(queries):
                    raise StressFailure(f"search_batch: {len(results)} lists for {len(queries)}")
                for q, hits in zip(queries, results):
                    check_hits(shared.versions, hits, k, q, "search_batch")
            else:
                known = list(shared.versions)
                wanted = [known[int(i)] for i in rng.integers(0, len(known), 20)] + ["never"]
                records = db.get_batch(wanted)
                if len(records) != len(wanted) or records[-1] is not None:
                    raise StressFailure(f"get_batch: {records}")
                for rid, record in zip(wanted, records):
                    check_record(shared, rid, record, "get_batch")
                    if rid in static and record is None:
                        raise StressFailure(f"get_batch: static {rid!r} missing")

    def writer(w):
        def body(rng):
            model = writer_models[w]
            fresh = 0
            ops = 0
            while shared.running(ops):
                ops += 1
                if rng.random() < 0.1:
                    ids = [f"w{w}-{fresh + j}" for j in range(50)]
                    fresh += 50
                    vectors = rng.standard_normal((50, STRESS_DIMS), dtype=np.float32)
                    metas = [{"g": int(g), "owner": f"w{w}"} for g in rng.integers(0, 7, 50)]
                    for rid, v, m in zip(ids, vectors, metas):
                        shared.intend(rid, v, m)
                    slow = [{"g": SlowInt(m["g"]), "owner": m["owner"]} for m in metas]
                    if db.set(ids=ids, vectors=vectors, metadatas=slow) != 50:
                        raise StressFailure("batch set did not store 50")
                    model.update((rid, (v, m)) for rid, v, m in zip(ids, vectors, metas))
                else:
                    if model and rng.random() < 0.3:
                        rid = list(model)[int(rng.integers(0, len(model)))]
                    else:
                        rid = f"w{w}-{fresh}"
                        fresh += 1
                    v = rng.standard_normal(STRESS_DIMS).astype(np.float32)
                    g = int(rng.integers(0, 7))
                    meta = {"g": g, "owner": f"w{w}"}
                    shared.intend(rid, v, meta)
                    if db.set(rid, v.tolist(), {"g": SlowInt(g), "owner": f"w{w}"}) != 1:
                        raise StressFailure("single set did not store 1")
                    model[rid] = (v, meta)

        return body

    def deleter(rng):
        ops = 0
        while shared.running(ops):
            ops += 1
            if rng.random() < 0.04:
                tag = f"d{int(rng.integers(0, 20))}"
                expected = [rid for rid, (_, m) in deleter_model.items() if m["dtag"] == tag]
                got = db.delete_by_filter({"dtag": tag})
                if got != len(expected):
                    raise StressFailure(f"delete_by_filter {tag}: {got}, model {len(expected)}")
                for rid in expected:
                    del deleter_model[rid]
            elif rng.random() < 0.5:
                rid = f"d{int(rng.integers(0, n_each))}"
                got = db.delete(rid)
                if got != (1 if rid in deleter_model else 0):
                    raise StressFailure(f"delete {rid!r}: {got}")
                deleter_model.pop(rid, None)
            else:
                ids = [f"d{int(i)}" for i in rng.integers(0, n_each, int(rng.integers(1, 6)))]
                ids.append(f"d-missing-{ops}")
                live = {rid for rid in ids if rid in deleter_model}
                got = db.delete(ids)
                if got != len(live):
                    raise StressFailure(f"delete {ids}: {got}, model {len(live)}")
                for rid in live:
                    del deleter_model[rid]

    def updater(rng):
        ops = 0
        while shared.running(ops):
            ops += 1
            rid = f"u{int(rng.integers(0, n_each))}"
            vector, meta = updater_model[rid]
            if rng.random() < 0.5:
                g = int(rng.integers(0, 7))
                new_meta = {"g": g, "owner": "updater", "n": ops}
                shared.intend(rid, vector, new_meta)
                db.update(rid, metadata={"g": SlowInt(g), "owner": "updater", "n": SlowInt(ops)})
                updater_model[rid] = (vector, new_meta)
            else:
                new_vector = rng.standard_normal(STRESS_DIMS).astype(np.float32)
                shared.intend(rid, new_vector, meta)
                db.update(rid, vector=new_vector.tolist())
                updater_model[rid] = (new_vector, meta)

    def maintainer(rng):
        ops = 0
        while shared.running(ops):
            ops += 1
            if ops % 20 == 0:
                db.flush()
                continue
            choice = rng.random()
            if choice < 0.35:
                counted = db.count({"g": {"$gte": SlowFloat(3)}})
                if not static_g3 <= counted <= len(shared.versions):
                    raise StressFailure(f"count: {counted}")
            elif choice < 0.55:
                info = db.info()
                if info["vector_count"] < len(static) or info["dimensions"] != STRESS_DIMS:
                    raise StressFailure(f"info: {info}")
            elif choice < 0.9:
                seen = list(db.ids())
                seen_set = set(seen)
                if len(seen_set) != len(seen):
                    raise StressFailure("ids() yielded an id twice")
                unknown = [rid for rid in seen if rid not in shared.versions]
                missing = [rid for rid in static if rid not in seen_set]
                if unknown or missing:
                    raise StressFailure(f"ids(): unknown {unknown[:5]}, missing {missing[:5]}")
            elif choice < 0.94:
                # A compaction rebuilds the graph with the interpreter lock held.
                if db.compact() < 0:
                    raise StressFailure("compact returned a negative count")
            else:
                # Waits for the store like compact, whatever the other threads are doing.
                if db.optimize() < 0:
                    raise StressFailure("optimize returned a negative count")
                shared.ops["optimized"] = shared.ops.get("optimized", 0) + 1

    bodies = [("searcher-0", searcher), ("searcher-1", searcher), ("batch-reader", batch_reader),
              ("writer-0", writer(0)), ("writer-1", writer(1)), ("deleter", deleter),
              ("updater", updater), ("maintainer", maintainer)]
    threads = [stress_thread(shared, name, base_seed + 1 + i, body)
               for i, (name, body) in enumerate(bodies)]
    # A thread stuck while holding the interpreter lock would stop the joins
    # below as well: this watchdog thread of the interpreter's own needs no
    # lock, dumps every thread and ends the process.
    faulthandler.dump_traceback_later(stress_seconds + 2 * WATCHDOG_SECONDS, exit=True)
    for t in threads:
        t.start()
    deadline = time.monotonic() + stress_seconds + WATCHDOG_SECONDS
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    faulthandler.cancel_dump_traceback_later()
    if any(t.is_alive() for t in threads):
        shared.stop.set()
        faulthandler.dump_traceback(all_threads=True)
        pytest.fail(f"possible deadlock (base seed {base_seed}): "
                    f"{[t.name for t in threads if t.is_alive()]} still running")
    print(f"base seed {base_seed}, operations per thread: {shared.ops}")
    assert not shared.errors, f"base seed {base_seed}\n" + "\n".join(shared.errors)

    # Every borrow was given back: the exclusive one succeeds now.
    assert db.optimize() >= 0
    db.ef_search = 100

    model = {**static, **deleter_model, **updater_model, **writer_models[0], **writer_models[1]}
    expect_model(db, model, f"before reopen (base seed {base_seed})", setup_rng)
    db.close()
    expect_model(vorbix.open(path), model, f"after reopen (base seed {base_seed})", setup_rng)


# ---------------------------------------------------------------------------
# Text, hybrid, edge and sparse calls from several threads on one store on a
# path. Each text writer owns its ids and gives every write a token of its
# own, so every search can be checked against the one id that wrote the token,
# and after the final flush each live record's last token must find exactly
# that record. The edges join records that are never deleted, so no delete
# removes them.

TEXT_WRITER_OPS = 60
TEXT_IDS_PER_WRITER = 25


def test_text_edge_and_sparse_threads(tmp_path):
    base_seed = seed_for_test()
    path = str(tmp_path / "text")
    db = vorbix.open(path, dimensions=4)
    db.enable_text_search()
    nodes = [f"n{i}" for i in range(12)]
    db.set(ids=nodes, vectors=np.ones((len(nodes), 4), dtype=np.float32))
    shared = Shared(time.monotonic() + 120)
    written = set(nodes)  # every id any thread wrote or was about to write
    writer_of = {}  # token -> the id that wrote it (set before the write)
    owners = [{}, {}]  # per text writer: id -> its last token, or None once deleted
    edge_model = set()
    sparse_ids = set()
    writers_done = threading.Event()
    # The other threads make one call round per write at most: the store lock is not fair, and
    # a thread retaking it at once would starve the rest.
    progress = threading.Condition()
    writes = [0]

    def paced():
        seen = 0
        while not shared.stop.is_set():
            with progress:
                progress.wait_for(lambda: writes[0] > seen or writers_done.is_set(),
                                  WATCHDOG_SECONDS)
                if writes[0] == seen:
                    return
                seen = writes[0]
            shared.ops[threading.current_thread().name] = seen
            yield seen

    def vector(rng):
        return rng.standard_normal(4).astype(np.float32).tolist()

    def text_writer(w):
        def body(rng):
            model = owners[w]
            for n in range(TEXT_WRITER_OPS):
                if shared.stop.is_set():
                    return
                shared.ops[threading.current_thread().name] = n
                rid = f"t{w}-{int(rng.integers(0, TEXT_IDS_PER_WRITER))}"
                token = f"k{w}x{n}"
                writer_of[token] = rid
                written.add(rid)
                choice = rng.random()
                if choice < 0.15:
                    removed = db.delete(rid)
                    if removed != (1 if model.get(rid) is not None else 0):
                        raise StressFailure(f"delete {rid!r}: {removed}")
                    model[rid] = None
                elif choice < 0.3 and model.get(rid) is not None:
                    db.update(rid, text=f"common {token}")
                    model[rid] = token
                else:
                    db.set([{"id": rid, "vector": vector(rng), "text": f"common {token}",
                             "metadata": {"w": w}}])
                    model[rid] = token
                with progress:
                    writes[0] += 1
                    progress.notify_all()

        return body

    def check_ids(hits, k, where):
        ids = [h["id"] for h in hits]
        if len(ids) > k or len(set(ids)) != len(ids):
            raise StressFailure(f"{where}: {ids} for k={k}")
        return ids

    def text_reader(rng):
        for ops in paced():
            tokens = list(writer_of)
            if tokens:
                token = tokens[int(rng.integers(0, len(tokens)))]
                ids = check_ids(db.search_text(token, 5), 5, f"search_text {token}")
                if ids not in ([], [writer_of[token]]):
                    raise StressFailure(f"search_text {token}: {ids}, written by {writer_of[token]}")
            hits = db.search_hybrid(vector(rng), "common", k=5,
                                    filter={"w": int(rng.integers(0, 2))} if ops % 2 else None)
            for rid in check_ids(hits, 5, "search_hybrid"):
                if rid not in written:
                    raise StressFailure(f"search_hybrid: {rid!r} was never written")

    def edge_walker(rng):
        for ops in paced():
            a, b = (nodes[int(i)] for i in rng.integers(0, len(nodes), 2))
            if rng.random() < 0.3 and edge_model:
                a, b = sorted(edge_model)[int(rng.integers(0, len(edge_model)))]
                db.remove_edge(a, b, "link")
                edge_model.discard((a, b))
            else:
                db.add_edge(a, b, "link", weight=1.0)
                edge_model.add((a, b))
            reached = db.traverse("n0", "outgoing", 3, "link")
            if len(set(reached)) != len(reached) or not set(reached) <= set(nodes):
                raise StressFailure(f"traverse: {reached}")
            if sorted(db.neighbors(a, "outgoing", "link")) != sorted(
                    {t for f, t in edge_model if f == a}):
                raise StressFailure(f"neighbors {a!r}: {db.neighbors(a, 'outgoing', 'link')}")

    def sparse_thread(rng):
        for ops in paced():
            rid = f"s{ops % 40}"
            written.add(rid)
            db.set_sparse(rid, {ops % 40: 1.0, 1000: float(rng.random())})
            sparse_ids.add(rid)
            hits = db.sparse_search({1000: 1.0}, k=10)
            for sid in check_ids(hits, 10, "sparse_search"):
                if sid not in sparse_ids:
                    raise StressFailure(f"sparse_search: {sid!r} was never written")

    bodies = [("text-writer-0", text_writer(0)), ("text-writer-1", text_writer(1)),
              ("text-reader-0", text_reader), ("text-reader-1", text_reader),
              ("edge-walker", edge_walker), ("sparse", sparse_thread)]
    threads = [stress_thread(shared, name, base_seed + i, body)
               for i, (name, body) in enumerate(bodies)]
    faulthandler.dump_traceback_later(4 * WATCHDOG_SECONDS, exit=True)
    for t in threads:
        t.start()
    # The readers, the edge walker and the sparse thread stop once both writers are done.
    for t in threads[:2]:
        t.join(2 * WATCHDOG_SECONDS)
    with progress:
        writers_done.set()
        progress.notify_all()
    for t in threads[2:]:
        t.join(WATCHDOG_SECONDS)
    faulthandler.cancel_dump_traceback_later()
    assert not any(t.is_alive() for t in threads), f"possible deadlock (base seed {base_seed})"
    print(f"base seed {base_seed}, operations per thread: {shared.ops}")
    assert not shared.errors, f"base seed {base_seed}\n" + "\n".join(shared.errors)

    def expect_last_tokens(db, when):
        for model in owners:
            for rid, token in model.items():
                if token is not None:
                    found = [h["id"] for h in db.search_text(token, 10)]
                    assert found == [rid], (when, base_seed, token, rid, found)
        assert db.edge_count() == len(edge_model), (when, base_seed)

    db.flush()
    expect_last_tokens(db, "before reopen")
    db.close()
    expect_last_tokens(vorbix.open(path), "after reopen")
