"""Graph edges: the signatures of the extension methods, edge writes with
their upsert and count rules, the plain edge reads, durability through the
log, and edges used from several threads and from a forked child."""
import inspect
import os
import random
import signal
import threading
import time
import traceback

import pytest

import vorbix
from conftest import seed_for_test

MEM = ":memory:"
DIRECTION_ERROR = "Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'."

SIGNATURES = {
    "enable_sparse": "()",
    "has_sparse": "()",
    "set_sparse": "(id, indices_or_dict, values=None, metadata=None)",
    "set_hybrid_sparse": "(id, vector, indices_or_dict, values=None, metadata=None)",
    "sparse_search": "(indices_or_dict, values=None, k=10, filter=None)",
    "hybrid_sparse_search": "(query_vector, sparse_indices_or_dict, sparse_values=None, k=10, alpha=0.5, filter=None)",
    "add_edge": "(from_id, to_id, edge_type, weight=1.0, metadata=None)",
    "add_edges": "(edges)",
    "remove_edge": "(from_id, to_id, edge_type)",
    "get_edge": "(from_id, to_id, edge_type)",
    "get_edges": "(id, direction='both', edge_type=None)",
    "neighbors": "(id, direction='outgoing', edge_type=None)",
    "node_degree": "(id, direction='both', edge_type=None)",
    "node_ids": "()",
    "edge_count": "()",
    "edge_types": "()",
    "traverse": "(start_id, direction='outgoing', max_depth=1, edge_type=None)",
    "traverse_edges": "(start_id, direction='outgoing', max_depth=1, edge_type=None)",
    "expand": "(ids, direction='outgoing', edge_type=None)",
    "has_path": "(from_id, to_id, direction='outgoing', max_depth=10, edge_type=None)",
    "shortest_path": "(from_id, to_id, direction='outgoing', max_depth=10, edge_type=None)",
    "subgraph": "(id, max_depth=1, direction='outgoing', edge_type=None)",
}
NO_ARGUMENTS = [name for name, sig in SIGNATURES.items() if sig == "()"]


def edge(f, t, ty="t", weight=1.0, metadata=None):
    return {"from_id": f, "to_id": t, "edge_type": ty, "weight": weight, "metadata": metadata}


def test_signatures():
    db = vorbix.open(MEM, dimensions=2)
    for name, expected in SIGNATURES.items():
        method = getattr(db, name)
        assert str(inspect.signature(method)) == expected, name
        header = method.__text_signature__.replace('"', "'")
        assert header == "($self" + ("" if expected == "()" else ", ") + expected[1:]
        assert inspect.getdoc(method), name
    for name in NO_ARGUMENTS:
        with pytest.raises(TypeError):
            getattr(db, name)(1)
    with pytest.raises(TypeError):
        db.add_edge("a", "b")
    with pytest.raises(TypeError):
        db.traverse("a", depth=2)
    with pytest.raises(TypeError):
        db.subgraph("a", 1, "outgoing", None, 5)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda db: db.add_edge("a", "b", "t", weight=None), "weight"),
        (lambda db: db.add_edge("a", "b", "t", weight="1"), "weight"),
        (lambda db: db.add_edge("a", 2, "t"), "to_id"),
        (lambda db: db.add_edges("ab"), "edges"),
        (lambda db: db.add_edges(5), "edges"),
        (lambda db: db.add_edges([edge("a", "b"), ["a", "b", "t"]]), "edges"),
        (lambda db: db.expand("ab"), "ids"),
        (lambda db: db.expand(["a", 1]), "ids"),
        (lambda db: db.get_edges("a", direction=None), "direction"),
        (lambda db: db.neighbors("a", edge_type=3), "edge_type"),
        (lambda db: db.traverse("a", max_depth=1.5), "max_depth"),
        (lambda db: db.get_edge("a", "b", None), "edge_type"),
    ],
)
def test_argument_conversions_name_their_argument(call, name):
    db = vorbix.open(MEM, dimensions=2)
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        call(db)
    assert db.edge_count() == 0


def test_negative_integers_overflow():
    db = vorbix.open(MEM, dimensions=2)
    for call in (lambda: db.traverse("a", max_depth=-1), lambda: db.subgraph("a", -1),
                 lambda: db.has_path("a", "b", max_depth=-1), lambda: db.sparse_search({1: 1.0}, k=-1)):
        with pytest.raises(OverflowError):
            call()


@pytest.mark.parametrize("text", ["Both", "outgoing ", "sideways", ""])
def test_direction_is_compared_exactly(text):
    db = vorbix.open(MEM, dimensions=2)  # no edge store at all
    calls = [
        lambda: db.get_edges("a", text), lambda: db.neighbors("a", text),
        lambda: db.node_degree("a", direction=text), lambda: db.traverse("a", text),
        lambda: db.traverse_edges("a", text), lambda: db.expand(["a"], text),
        lambda: db.has_path("a", "a", text), lambda: db.shortest_path("a", "a", text),
        lambda: db.subgraph("a", 1, text),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == DIRECTION_ERROR.format(text)


def test_upserts_weights_and_metadata():
    db = vorbix.open(MEM, dimensions=2)
    assert db.add_edge("a", "b", "t", 1.0, {"v": 1}) is None
    db.add_edge("a", "b", "t", weight=0.5, metadata={"v": 2, "a": [1, None]})
    assert db.edge_count() == 1
    assert db.get_edge("a", "b", "t") == edge("a", "b", "t", 0.5, {"a": [1, None], "v": 2})
    # Another type is another edge; a self-loop is one edge.
    db.add_edge("a", "b", "u")
    db.add_edge("s", "s", "t")
    assert db.edge_count() == 3
    # Weights through the float protocol, rounded to float32.
    for weight, stored in ((2, 2.0), (1e39, float("inf")), (-1e39, float("-inf")), (0.1, 0.10000000149011612)):
        db.add_edge("w", "x", "t", weight)
        got = db.get_edge("w", "x", "t")["weight"]
        assert type(got) is float and got == stored
    db.add_edge("w", "x", "t", float("nan"))
    assert db.get_edge("w", "x", "t")["weight"] != db.get_edge("w", "x", "t")["weight"]
    # Any JSON-able metadata; None means none.
    for metadata in ([1, "two", {"z": 0}], "text", 7, 2.5, True, None):
        db.add_edge("m", "n", "t", metadata=metadata)
        assert db.get_edge("m", "n", "t")["metadata"] == metadata
    with pytest.raises(ValueError, match=r"^Unsupported type 'tuple' for metadata\. Supported: str, int, float, bool, None, list, dict$"):
        db.add_edge("m", "n", "t", 9.0, metadata=(1, 2))
    assert db.get_edge("m", "n", "t")["weight"] == 1.0
    # Ids need not be records.
    assert len(db) == 0


def test_add_edges():
    db = vorbix.open(MEM, dimensions=2)
    assert db.add_edges([]) == 0
    assert db.node_ids() == [] and db.edge_count() == 0
    assert db.add_edges([
        {"from_id": "a", "to_id": "b", "edge_type": "t", "extra": object()},
        {"from_id": "a", "to_id": "b", "edge_type": "t", "weight": 3},
        {"from_id": "a", "to_id": "c", "edge_type": "t", "metadata": None},
        {"from_id": "a", "to_id": "d", "edge_type": "t", "metadata": {"k": [1]}},
    ]) == 3
    assert db.get_edge("a", "b", "t") == edge("a", "b", "t", 3.0)
    # A present None is JSON null, which reads back as None.
    assert db.get_edge("a", "c", "t")["metadata"] is None
    assert db.get_edge("a", "d", "t")["metadata"] == {"k": [1]}
    # Existing triples count 0 and take the later values.
    assert db.add_edges((edge("a", "b", weight=4.0), edge("x", "y"))) == 1
    assert db.get_edge("a", "b", "t")["weight"] == 4.0

    good = edge("p", "q")
    for bad, error, message in [
        ({"from_id": "p", "edge_type": "t"}, ValueError, "Edge dict missing 'to_id'"),
        ({"to_id": "q", "edge_type": "t"}, ValueError, "Edge dict missing 'from_id'"),
        ({"from_id": "p", "to_id": "q"}, ValueError, "Edge dict missing 'edge_type'"),
        ({"from_id": "p", "to_id": 1, "edge_type": "t"}, TypeError, None),
        (dict(good, weight=None), TypeError, None),
        (dict(good, weight="2"), TypeError, None),
        (dict(good, metadata={1, 2}), ValueError, "Unsupported type 'set' for metadata. Supported: str, int, float, bool, None, list, dict"),
    ]:
        with pytest.raises(error) as info:
            db.add_edges([good, bad])
        if message:
            assert str(info.value) == message
        assert not str(info.value).startswith("argument")
        assert db.get_edge("p", "q", "t") is None
    assert db.edge_count() == 4


def test_remove_edge():
    db = vorbix.open(MEM, dimensions=2)
    assert db.remove_edge("a", "b", "t") is False
    for t in ("b", "c", "d"):
        db.add_edge("a", t, "t")
    assert db.remove_edge("a", "x", "t") is False
    assert db.remove_edge("a", "b", "u") is False
    assert db.remove_edge("a", "b", "t") is True
    assert db.remove_edge("a", "b", "t") is False
    # The last record took the removed one's place.
    assert db.neighbors("a") == ["d", "c"]
    assert db.edge_count() == 2


def test_a_store_without_edges():
    db = vorbix.open(MEM, dimensions=2)
    assert db.get_edge("a", "b", "t") is None
    for direction in ("outgoing", "incoming", "both"):
        assert db.get_edges("a", direction) == []
        assert db.neighbors("a", direction) == []
        assert db.node_degree("a", direction) == 0
    assert (db.node_ids(), db.edge_types(), db.edge_count()) == ([], [], 0)


@pytest.fixture
def small():
    db = vorbix.open(MEM, dimensions=2)
    db.add_edge("a", "b", "t", 1.0, {"n": 1})
    db.add_edge("b", "a", "t", 2)
    db.add_edge("a", "b", "u", 3.0)
    db.add_edge("a", "a", "t", 4.0)
    db.add_edge("c", "a", "v", 5.0)
    return db


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda db: db.get_edge("a", "b", "t"), edge("a", "b", "t", 1.0, {"n": 1})),
        (lambda db: db.get_edge("b", "a", "t"), edge("b", "a", "t", 2.0)),
        (lambda db: db.get_edge("a", "b", "v"), None),
        (lambda db: db.get_edge("b", "c", "t"), None),
        # Both: outgoing first, then incoming without the self-loop.
        (lambda db: db.get_edges("a"), [edge("a", "b", "t", 1.0, {"n": 1}), edge("a", "b", "u", 3.0),
                                        edge("a", "a", "t", 4.0), edge("b", "a", "t", 2.0),
                                        edge("c", "a", "v", 5.0)]),
        (lambda db: db.get_edges("a", "incoming", "t"), [edge("b", "a", "t", 2.0), edge("a", "a", "t", 4.0)]),
        (lambda db: db.get_edges("a", edge_type="t", direction="outgoing"),
         [edge("a", "b", "t", 1.0, {"n": 1}), edge("a", "a", "t", 4.0)]),
        (lambda db: db.get_edges("nobody"), []),
        # No deduplication: one entry per edge.
        (lambda db: db.neighbors("a"), ["b", "b", "a"]),
        (lambda db: db.neighbors("a", edge_type="t"), ["b", "a"]),
        (lambda db: db.neighbors("a", "both"), ["b", "b", "a", "b", "a", "c"]),
        (lambda db: db.neighbors("a", "incoming", "v"), ["c"]),
        (lambda db: db.node_degree("a"), 5),
        (lambda db: db.node_degree("a", "outgoing"), 3),
        (lambda db: db.node_degree("a", "incoming"), 3),
        (lambda db: db.node_degree("a", "both", "t"), 3),
        (lambda db: db.node_degree("b", "both", "u"), 1),
        (lambda db: sorted(db.node_ids()), ["a", "b", "c"]),
        (lambda db: sorted(db.edge_types()), ["t", "u", "v"]),
        (lambda db: db.edge_count(), 5),
    ],
)
def test_reads(small, call, expected):
    assert call(small) == expected


def test_removed_edges_leave_their_ids():
    db = vorbix.open(MEM, dimensions=2)
    db.add_edge("a", "b", "t")
    db.remove_edge("a", "b", "t")
    assert (db.edge_count(), db.edge_types()) == (0, [])
    assert sorted(db.node_ids()) == ["a", "b"]
    assert db.get_edges("a") == [] and db.node_degree("a") == 0


def test_node_degree_equals_the_edge_list_length():
    seed = seed_for_test()
    rnd = random.Random(seed)
    db = vorbix.open(MEM, dimensions=2)
    ids, types = [f"n{i}" for i in range(12)], ["x", "y", "z"]
    for _ in range(400):
        f, t, ty = rnd.choice(ids), rnd.choice(ids), rnd.choice(types)
        if rnd.random() < 0.3:
            db.remove_edge(f, t, ty)
        else:
            db.add_edge(f, t, ty, rnd.random())
    for node in ids + ["absent"]:
        for direction in ("outgoing", "incoming", "both"):
            for ty in types + [None, "w"]:
                assert db.node_degree(node, direction, ty) == len(db.get_edges(node, direction, ty)), (seed, node, direction, ty)


# ---- durability ---------------------------------------------------------------------


def test_logged_edges_come_back_after_a_dropped_object(open_path):
    db = open_path(dimensions=2)
    db.add_edge("a", "b", "t", 0.5, {"m": [1]})
    db.add_edges([edge("a", "c"), edge("c", "d", "u", 2.0)])
    db.add_edge("x", "y", "t")
    assert db.remove_edge("x", "y", "t")
    del db  # neither flushed nor closed
    again = open_path()
    assert again.get_edge("a", "b", "t") == edge("a", "b", "t", 0.5, {"m": [1]})
    assert again.edge_count() == 3
    assert again.get_edge("x", "y", "t") is None
    assert again.traverse("a", max_depth=2) == ["b", "c", "d"]
    # A flush writes the edge store; the log is emptied and nothing is lost.
    again.flush()
    del again
    third = open_path()
    assert third.edge_count() == 3 and third.get_edge("c", "d", "u")["weight"] == 2.0


def test_edges_outlive_compaction_and_go_only_with_a_logged_delete(open_path):
    # Ids with and without records: alice and bob have none, doc1 and r1 have one, r0 is
    # deleted below. Every call is logged; none but the delete of r0 removes an edge.
    db = open_path(dimensions=2)
    db.add_edge("alice", "bob", "knows")
    db.add_edge("bob", "doc1", "wrote")
    db.add_edge("r0", "r1", "next")
    db.set("doc1", [1.0, 0.0])
    for i in range(10):
        db.set(f"r{i}", [float(i), 1.0])
    assert db.delete([f"r{i}" for i in (0, 2, 4, 6, 8)]) == 5  # over a quarter tombstoned
    kept = {("alice", "bob", "knows"), ("bob", "doc1", "wrote")}

    def edges(d):
        return {(e["from_id"], e["to_id"], e["edge_type"])
                for n in d.node_ids() for e in d.get_edges(n, "outgoing")}

    assert edges(db) == kept
    del db  # a crash: only the log holds the delete's removal of r0's edge

    def check(d, step):
        assert (d.edge_count(), edges(d)) == (2, kept), step
        assert set(d.node_ids()) >= {"alice", "bob", "doc1"}, step

    db = open_path()
    check(db, "reopen")
    db.flush()  # compacts: 5 of 11 slots are tombstones
    check(db, "compacting flush")
    db.delete(["r1"])
    assert db.compact() == 1
    check(db, "compact")
    db.delete(["r3"])
    assert db.optimize() >= 0
    check(db, "optimize")
    db.close()
    check(open_path(), "flushed reopen")


def test_a_hub_reads_the_same_before_and_after_reopening(open_path):
    # A hub with hundreds of neighbours of three types, re-adds with new
    # weights, removed edges, deleted neighbour records and, once, the hub's
    # own record; every read is checked against a model of the triples, in
    # memory, after a reopen from the log and after one from a flush.
    seed = 4803
    rnd = random.Random(seed)
    db = open_path(dimensions=2)
    peers, types = [f"p{i}" for i in range(150)], ["a", "b", "c"]
    db.set(ids=["hub"] + peers, vectors=[[1.0, 0.0]] * (len(peers) + 1))
    db.flush()
    # Edges only ever touch ids with a live record, so no flush has orphans to drop.
    live = list(peers)
    model = {}  # (from, to, type) -> weight
    for step in range(3000):
        peer, ty, w = rnd.choice(live), rnd.choice(types), float(rnd.randrange(1, 9))
        f, t = ("hub", peer) if rnd.random() < 0.7 else (peer, "hub")
        r = rnd.random()
        if r < 0.6:
            db.add_edge(f, t, ty, w)
            model[(f, t, ty)] = w
        elif r < 0.85:
            assert db.remove_edge(f, t, ty) == ((f, t, ty) in model), seed
            model.pop((f, t, ty), None)
        elif r < 0.87:
            if len(live) > 20:
                assert db.delete(peer) == 1
                live.remove(peer)
                model = {k: v for k, v in model.items() if peer not in (k[0], k[1])}
        elif model:
            key = rnd.choice(sorted(model))  # a re-add with a new weight
            db.add_edge(*key, w + 10.0)
            model[key] = w + 10.0
        if step == 2000:
            assert db.delete("hub") == 1
            model = {k: v for k, v in model.items() if "hub" not in (k[0], k[1])}
            db.set("hub", [0.0, 1.0])

    def check(d):
        assert d.edge_count() == len(model), seed
        for (f, t, ty), w in model.items():
            assert d.get_edge(f, t, ty)["weight"] == w, (seed, f, t, ty)
        for node in ["hub"] + peers[:20]:
            for direction in ("outgoing", "incoming", "both"):
                got = sorted((e["from_id"], e["to_id"], e["edge_type"], e["weight"])
                             for e in d.get_edges(node, direction))
                want = sorted((f, t, ty, w) for (f, t, ty), w in model.items()
                              if (direction != "incoming" and f == node)
                              or (direction != "outgoing" and t == node and f != node))
                assert got == want, (seed, node, direction)
                assert d.node_degree(node, direction, "a") == len(d.get_edges(node, direction, "a"))
        near = {t for (f, t, _) in model if f == "hub"}
        assert set(d.traverse("hub")) == near, seed
        if near:
            far = sorted(near)[0]
            assert d.shortest_path("hub", far) == ["hub", far]
            assert d.has_path("hub", far, max_depth=1)
        assert d.get_edge("hub", "nobody", "a") is None

    check(db)
    del db  # neither flushed nor closed: the log brings the edges back
    again = open_path()
    check(again)
    again.flush()
    del again
    check(open_path())


def wait_child(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the child did not finish")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_killed_writer_keeps_its_acknowledged_edges(open_path, tmp_path):
    open_path(dimensions=2).close()
    path = str(tmp_path / "db")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            db = vorbix.open(path)
            for i in range(100000):
                db.add_edge(f"n{i}", f"n{i + 1}", "next", float(i))
                os.write(write, i.to_bytes(4, "little"))
        finally:
            os._exit(1)
    os.close(write)
    data = b""
    while len(data) < 4 * 200:
        chunk = os.read(read, 4096)
        assert chunk, "the writer stopped before it was killed"
        data += chunk
    os.kill(pid, signal.SIGKILL)
    wait_child(pid)
    data += b"".join(iter(lambda: os.read(read, 4096), b""))
    os.close(read)
    acknowledged = int.from_bytes(data[len(data) // 4 * 4 - 4:len(data) // 4 * 4], "little")
    db = vorbix.open(path)
    assert db.edge_count() >= acknowledged + 1
    for i in range(acknowledged + 1):
        assert db.get_edge(f"n{i}", f"n{i + 1}", "next")["weight"] == float(i)


# ---- threads and processes -----------------------------------------------------------


def test_walks_and_edge_writes_from_four_threads():
    db = vorbix.open(MEM, dimensions=2)
    for i in range(200):
        db.add_edge(f"n{i}", f"n{(i + 1) % 200}", "ring")
    errors = []

    def writer(k):
        try:
            for i in range(300):
                db.add_edge(f"w{k}-{i}", f"n{i % 200}", "spoke", float(i))
                if i % 3 == 0:
                    db.add_edges([edge(f"n{i % 200}", f"w{k}-{i}", "back")])
                if i % 5 == 0:
                    db.remove_edge(f"w{k}-{i}", f"n{i % 200}", "spoke")
        except BaseException:
            errors.append(traceback.format_exc())

    def walker(k):
        try:
            for i in range(300):
                start = f"n{(i * 7 + k) % 200}"
                assert len(db.traverse(start, "outgoing", 3, "ring")) == 3
                db.subgraph(start, 2, "both")
                assert db.has_path(start, f"n{(i * 7 + k + 5) % 200}", max_depth=5, edge_type="ring")
                db.node_degree(start)
        except BaseException:
            errors.append(traceback.format_exc())

    threads = [threading.Thread(target=f, args=(k,), daemon=True)
               for k, f in enumerate((writer, writer, walker, walker))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, errors[0]
    assert db.edge_count() == 200 + 2 * (300 - 60 + 100)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_refuses_inherited_databases(tmp_path):
    db = vorbix.open(MEM, dimensions=2)
    db.add_edge("a", "b", "t")
    db.set_sparse("a", {1: 1.0})
    db.set([{"id": "t", "vector": [0.0, 1.0], "text": "parent text"}])
    report = tmp_path / "child.txt"
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            for call in (db.edge_count, lambda: db.add_edge("c", "d", "t"), lambda: db.traverse("a"),
                         lambda: db.get_edge("a", "b", "t"), lambda: db.sparse_search({1: 1.0}),
                         lambda: db.hybrid_sparse_search([0.0, 0.0], {1: 1.0}), db.has_sparse,
                         lambda: db.set_sparse("b", {1: 1.0}), lambda: db.shortest_path("a", "b"),
                         db.enable_text_search, db.has_text_search, lambda: db.search_text("t", 1),
                         lambda: db.search_hybrid([0.0, 0.0], "t")):
                try:
                    call()
                    raise AssertionError("an inherited database was used")
                except RuntimeError as e:
                    assert "inherited across fork" in str(e), str(e)
        except BaseException:
            report.write_text(traceback.format_exc())
            code = 1
        os._exit(code)
    status = wait_child(pid)
    assert os.waitstatus_to_exitcode(status) == 0, report.read_text() if report.exists() else ""
    assert db.edge_count() == 1
    assert [r["id"] for r in db.search_text("parent", 5)] == ["t"]
