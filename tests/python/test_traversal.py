"""Breadth-first walks over the edges: traverse, traverse_edges, expand,
has_path, shortest_path and subgraph, on small graphs and on a store that
never had an edge."""
import random
from collections import deque

import pytest

import vorbix
from conftest import seed_for_test

MEM = ":memory:"


def graph(*edges):
    db = vorbix.open(MEM, dimensions=2)
    for e in edges:
        db.add_edge(*e)
    return db


def edge(f, t, ty="t", weight=1.0, metadata=None):
    return {"from_id": f, "to_id": t, "edge_type": ty, "weight": weight, "metadata": metadata}


def triples(edges):
    return sorted((e["from_id"], e["to_id"], e["edge_type"]) for e in edges)


TREE = [("a", "b", "t"), ("a", "c", "t"), ("b", "d", "t")]
CHAIN = [("a", "b", "t"), ("b", "c", "t")]
CYCLE = [("a", "b", "t"), ("b", "a", "t")]
DIAMOND = [("a", "b", "t"), ("a", "c", "t"), ("b", "d", "t"), ("c", "d", "t")]


@pytest.mark.parametrize(
    "edges, call, expected",
    [
        (TREE, lambda db: db.traverse("a"), ["b", "c"]),
        (TREE, lambda db: db.traverse("a", max_depth=2), ["b", "c", "d"]),
        (TREE, lambda db: db.traverse("a", max_depth=0), []),
        (TREE, lambda db: db.traverse("d"), []),
        (TREE, lambda db: db.traverse("d", "incoming", 5), ["b", "a"]),
        (TREE, lambda db: db.traverse("a", edge_type="u"), []),
        (CYCLE, lambda db: db.traverse("a", max_depth=5), ["b"]),
        (CYCLE, lambda db: db.traverse("a", "both", 5), ["b"]),
        (TREE, lambda db: db.traverse("c", "both", 2), ["a", "b"]),
        # Reachability within max_depth, along the direction.
        (CHAIN, lambda db: db.has_path("a", "c", max_depth=2), True),
        (CHAIN, lambda db: db.has_path("a", "c", max_depth=1), False),
        (CHAIN, lambda db: db.has_path("c", "a"), False),
        (CHAIN, lambda db: db.has_path("c", "a", "incoming"), True),
        (CHAIN, lambda db: db.has_path("a", "c", "both", 2, "u"), False),
        (CHAIN, lambda db: db.has_path("a", "a", max_depth=0), True),
        (CHAIN, lambda db: db.has_path("zz", "zz", max_depth=0), True),
        (CHAIN, lambda db: db.has_path("a", "zz"), False),
        # Fewest edges; among equals the first discovered.
        (DIAMOND, lambda db: db.shortest_path("a", "d"), ["a", "b", "d"]),
        (DIAMOND, lambda db: db.shortest_path("d", "a", "incoming"), ["d", "b", "a"]),
        (DIAMOND, lambda db: db.shortest_path("a", "d", max_depth=1), None),
        (DIAMOND, lambda db: db.shortest_path("d", "a"), None),
        (DIAMOND, lambda db: db.shortest_path("b", "c", "both"), ["b", "d", "c"]),
        (DIAMOND, lambda db: db.shortest_path("x", "x", max_depth=0), ["x"]),
        (CHAIN, lambda db: db.shortest_path("a", "c"), ["a", "b", "c"]),
    ],
)
def test_walks(edges, call, expected):
    assert call(graph(*edges)) == expected


def test_traverse_edges_reports_depth_and_the_first_edge():
    db = graph(("a", "b", "t", 2.0), ("b", "c", "t", 3.0, {"k": 1}))
    assert db.traverse_edges("a", max_depth=2) == [
        {"id": "b", "depth": 1, "edge": edge("a", "b", "t", 2.0)},
        {"id": "c", "depth": 2, "edge": edge("b", "c", "t", 3.0, {"k": 1})},
    ]
    assert [list(h) for h in db.traverse_edges("a", max_depth=2)] == [["id", "depth", "edge"]] * 2
    # Edges are reported as stored, whatever the direction of the walk.
    assert db.traverse_edges("c", "incoming", 2) == [
        {"id": "b", "depth": 1, "edge": edge("b", "c", "t", 3.0, {"k": 1})},
        {"id": "a", "depth": 2, "edge": edge("a", "b", "t", 2.0)},
    ]
    assert db.traverse_edges("b", "both") == [
        {"id": "c", "depth": 1, "edge": edge("b", "c", "t", 3.0, {"k": 1})},
        {"id": "a", "depth": 1, "edge": edge("a", "b", "t", 2.0)},
    ]
    assert db.traverse_edges("a", max_depth=0) == []


def test_traverse_edges_reaches_what_traverse_reaches():
    rnd = random.Random(5)
    db = vorbix.open(MEM, dimensions=2)
    for _ in range(300):
        db.add_edge(f"n{rnd.randrange(60)}", f"n{rnd.randrange(60)}", rnd.choice("xy"))
    for start in ("n0", "n7", "n33"):
        for direction in ("outgoing", "incoming", "both"):
            for depth in (1, 2, 4):
                for ty in (None, "x"):
                    hits = db.traverse_edges(start, direction, depth, ty)
                    assert [h["id"] for h in hits] == db.traverse(start, direction, depth, ty)
                    for h in hits:
                        e = h["edge"]
                        assert h["id"] in (e["from_id"], e["to_id"]) and 1 <= h["depth"] <= depth


def test_traverse_matches_a_breadth_first_oracle():
    seed = seed_for_test()
    rnd = random.Random(seed)
    db = vorbix.open(MEM, dimensions=2)
    adjacency = {}
    for _ in range(250):
        f, t = f"n{rnd.randrange(80)}", f"n{rnd.randrange(80)}"
        if (f, t) not in adjacency.get(f, []):
            db.add_edge(f, t, "e")
            adjacency.setdefault(f, []).append((f, t))
    for start in [f"n{i}" for i in range(0, 80, 9)]:
        for depth in (1, 2, 3, 6):
            seen, queue, order = {start}, deque([(start, 0)]), []
            while queue:
                node, d = queue.popleft()
                if d >= depth:
                    continue
                for _, peer in adjacency.get(node, []):
                    if peer not in seen:
                        seen.add(peer)
                        order.append(peer)
                        queue.append((peer, d + 1))
            assert db.traverse(start, max_depth=depth) == order, seed
            for target in ("n1", "n50"):
                path = db.shortest_path(start, target, max_depth=depth)
                reachable = target == start or target in order
                assert db.has_path(start, target, max_depth=depth) == reachable, seed
                assert (path is not None) == reachable, seed
                if path and target != start:
                    assert path[0] == start and path[-1] == target
                    assert all((a, b) in adjacency.get(a, []) for a, b in zip(path, path[1:]))
                    assert len(path) - 1 <= depth


def test_expand():
    bare = vorbix.open(MEM, dimensions=2)
    assert bare.expand(["a", "a", "b"]) == ["a", "a", "b"]
    assert bare.expand([]) == []
    db = graph(*TREE, ("d", "a", "u"))
    assert sorted(db.expand(["a", "a"])) == ["a", "b", "c"]
    assert sorted(db.expand(("b", "a"), "incoming")) == ["a", "b", "d"]
    assert sorted(db.expand(["a"], "incoming", "t")) == ["a"]
    assert db.expand([]) == []


def test_subgraph():
    bare = vorbix.open(MEM, dimensions=2)
    assert bare.subgraph("a") == {"node_ids": ["a"], "edges": []}
    db = graph(("a", "b", "t"), ("b", "a", "t"), ("a", "b", "u"), ("b", "c", "t"), ("a", "a", "t"))
    result = db.subgraph("a")
    assert list(result) == ["node_ids", "edges"]
    assert sorted(result["node_ids"]) == ["a", "b"]
    # The edge b -> a points against the walk and is listed too.
    assert triples(result["edges"]) == [("a", "a", "t"), ("a", "b", "t"), ("a", "b", "u"), ("b", "a", "t")]
    typed = db.subgraph("a", edge_type="u")
    assert sorted(typed["node_ids"]) == ["a", "b"] and triples(typed["edges"]) == [("a", "b", "u")]
    # max_depth 0: the id alone with its self-loops.
    assert db.subgraph("a", 0) == {"node_ids": ["a"], "edges": [edge("a", "a", "t")]}
    deep = db.subgraph("c", 2, "incoming", "t")
    assert sorted(deep["node_ids"]) == ["a", "b", "c"]
    assert triples(deep["edges"]) == [("a", "a", "t"), ("a", "b", "t"), ("b", "a", "t"), ("b", "c", "t")]
    # Every edge once, whatever the direction.
    for direction in ("outgoing", "incoming", "both"):
        both = db.subgraph("b", 1, direction)
        assert len(triples(both["edges"])) == len(set(triples(both["edges"])))
