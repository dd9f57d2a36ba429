"""A child process gives records sparse vectors and works on them with everything that renumbers
or moves slots: writes that replace records (single sets, batches, lists with text, text and
vector updates), metadata updates, deletes and deletes by filter, compact, optimize, flushes and
text searches, closes followed by opens; it is killed with SIGKILL at a random moment, also in
the middle of any of these. Each record rN only ever gets the sparse vector {N: w, 0: w}. The
store it leaves must give every live record the sparse vector that the model allows: the one it
had when the last flush the child saw return wrote it (or at the last reopen), or one that a
set_sparse acknowledged (or in flight) since then gave it; none after a delete, and a search over
dimension 0 finds every live one. A vector lost (or found for the wrong record) fails the loop.
Seeded iterations over one store, each reopened and checked before the next child continues on
it. VORBIX_SEED and VORBIX_KILL_ITERATIONS override the seed and the count."""
import os
import random

import vorbix
from conftest import available, run_killed_child, seed_for_test

DIMS = 8
IDS = 3000
GROUPS = 40
ITERATIONS = int(os.environ.get("VORBIX_KILL_ITERATIONS", 12))
SEED = 20261217  # without VORBIX_SEED

# The child reports "R" once open, then an "I" line before each call and an "A" line after it.
# A set_sparse keeps the record's metadata (so that deletes by filter keep finding it); every
# other write gives the record a new group.
CHILD = r"""
import os, random, sys
import vorbix

DIMS, IDS, GROUPS = 8, 3000, 40

def vec(s):
    return [float((s * 31 + d * 7) % 97 + 1) for d in range(DIMS)]

path, seed, fd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def say(line):
    os.write(fd, (line + "\n").encode())

def open_store():
    db = vorbix.open(path, dimensions=DIMS)
    if not db.has_sparse():
        db.enable_sparse()
    return db

rnd = random.Random(seed)
db = open_store()
group = {}
for i in db.ids():
    group[i] = (db.get(i)["metadata"] or {}).get("g")
say("R")
n = 0

def rid():
    return f"r{rnd.randrange(1, IDS + 1)}"

while True:
    n += 1
    s = seed * 100000 + n
    roll = rnd.random()
    if roll < 0.03:
        say(f"I {n} F")
        db.flush()
    elif roll < 0.05:
        say(f"I {n} C")
        db.compact()
    elif roll < 0.07:
        say(f"I {n} O")
        db.optimize()
    elif roll < 0.10:
        say(f"I {n} R")
        db.close()
        db = open_store()
    elif roll < 0.12 and db.has_text_search():
        say(f"I {n} Q")
        db.search_text(f"t{s}", 3)
    elif roll < 0.16:
        g = rnd.randrange(GROUPS)
        ids = sorted(i for i, gg in group.items() if gg == g)
        say(f"I {n} G " + " ".join(ids))
        db.delete_by_filter({"g": g})
        for i in ids:
            group.pop(i, None)
    elif roll < 0.24 and group:
        i = rnd.choice(sorted(group))
        say(f"I {n} D {i}")
        db.delete(i)
        group.pop(i, None)
    elif roll < 0.46:
        i = rid()
        w = round(rnd.uniform(0.01, 1.0), 2)
        say(f"I {n} P {i} {w}")
        meta = (db.get(i) or {}).get("metadata") or {"g": rnd.randrange(GROUPS)}
        db.set_sparse(i, {int(i[1:]): w, 0: w}, metadata=meta)
        group[i] = meta.get("g")
    elif roll < 0.52:
        ids = list(dict.fromkeys(rid() for _ in range(rnd.randrange(2, 400))))
        say(f"I {n} B " + " ".join(ids))
        items = []
        for j, i in enumerate(ids):
            group[i] = rnd.randrange(GROUPS)
            items.append({"id": i, "vector": vec(s + j), "metadata": {"g": group[i]}})
        db.set(items)
    elif roll < 0.60:
        ids = list(dict.fromkeys(rid() for _ in range(rnd.randrange(2, 12))))
        say(f"I {n} L " + " ".join(ids))
        items = []
        for j, i in enumerate(ids):
            group[i] = rnd.randrange(GROUPS)
            items.append({"id": i, "vector": vec(s + j), "metadata": {"g": group[i]},
                          "text": f"note t{s}x{j}"})
        db.set(items)
    elif roll < 0.68 and group:
        i = rnd.choice(sorted(group))
        group[i] = rnd.randrange(GROUPS)
        say(f"I {n} M {i}")
        db.update(i, metadata={"g": group[i]})
    elif roll < 0.74 and group and db.has_text_search():
        i = rnd.choice(sorted(group))
        say(f"I {n} U {i}")
        db.update(i, text=f"note t{s}")
    elif roll < 0.78 and group:
        i = rnd.choice(sorted(group))
        say(f"I {n} V {i}")
        db.update(i, vector=vec(s))
    elif roll < 0.81 and group:
        say(f"I {n} E")
        db.add_edge(rnd.choice(sorted(group)), rnd.choice(sorted(group)), "x", 1.0)
    else:
        i = rid()
        group[i] = rnd.randrange(GROUPS)
        say(f"I {n} S {i}")
        db.set(i, vec(s), {"g": group[i]})
    say(f"A {n}")
"""


def sparse_weights(db):
    """id -> the weight of its sparse vector {N: w, 0: w}, for every live record that has one
    (fails on a hit for another record), and the ones among them that a search over the shared
    dimension 0 misses: a vector left behind by a deleted record takes a place among the top k
    and the search then drops it."""
    out = {}
    for i in db.ids():
        n = int(i[1:])
        for hit in db.sparse_search({n: 1.0}, k=3):
            assert hit["id"] == i, f"the sparse vector of {i} is found for {hit['id']}"
            out[i] = round(hit["score"], 2)
    every = {hit["id"] for hit in db.sparse_search({0: 1.0}, k=len(out))} if out else set()
    missed = sorted(set(out) - every)
    return out, missed


class SparseModel:
    """Per id, the sparse weights (None: no vector) the store may hold after the next kill."""

    def __init__(self, weights):
        self.current = dict(weights)
        self.allowed = {i: {w} for i, w in weights.items()}

    def may(self, i, w):
        self.allowed.setdefault(i, {self.current.get(i)}).add(w)

    def apply(self, op, acked):
        kind = op[0]
        if kind in ("F", "Q", "R"):
            if acked:  # everything in memory is on disk now
                self.allowed = {i: {w} for i, w in self.current.items()}
        elif kind == "P":
            w = float(op[2])
            self.may(op[1], w)
            if acked:
                self.current[op[1]] = w
        elif kind in ("D", "G"):
            for i in op[1:]:
                if acked:
                    self.current.pop(i, None)
                    self.allowed[i] = {None}
                else:
                    self.may(i, None)

    def check(self, got, where):
        """`got`: id -> weight of every live record with a vector."""
        lost = []
        for i, w in got.items():
            if w not in self.allowed.get(i, {None}):
                lost.append((i, "has", w, "allowed", sorted(self.allowed.get(i, {None}), key=str)))
        for i, allowed in self.allowed.items():
            if None not in allowed and i not in got:
                lost.append((i, "lost", sorted(allowed)))
        return lost


def test_killed_writer_keeps_every_flushed_sparse_vector(tmp_path):
    path = str(tmp_path / "db")
    seed = seed_for_test(SEED)
    rnd = random.Random(seed)
    db = vorbix.open(path, dimensions=DIMS)
    db.enable_sparse()
    db.set([{"id": f"r{i}", "vector": [float((i * 7 + d) % 50 + 1) for d in range(DIMS)],
             "metadata": {"g": rnd.randrange(GROUPS)}} for i in range(1, IDS + 1)])
    for i in range(1, IDS + 1, 5):
        db.set_sparse(f"r{i}", {i: 0.5, 0: 0.5}, metadata={"g": rnd.randrange(GROUPS)})
    available(db.enable_text_search)
    db.close()
    db = vorbix.open(path)
    weights, missed = sparse_weights(db)
    assert not missed
    model = SparseModel(weights)
    db.close()
    losing = []
    total_acked = 0
    for iteration in range(ITERATIONS):
        child_seed = iteration * 10**6 + rnd.randrange(1, 10**6)
        delay = rnd.uniform(0.05, 1.5)
        acked, in_flight = run_killed_child(CHILD, path, child_seed, delay)
        total_acked += len(acked)
        for op in acked:
            model.apply(op, True)
        if in_flight:
            model.apply(in_flight, False)
        where = f"iteration {iteration} (seed {seed}, child seed {child_seed}, delay {delay:.3f}s)"
        db = vorbix.open(path)
        got, missed = sparse_weights(db)
        db.close()
        lost = model.check(got, where)
        if missed:
            lost.append(("a search over dimension 0 misses", missed[:5], len(missed)))
        if lost:
            losing.append((where, in_flight[:1] if in_flight else None, lost[:5]))
        model = SparseModel(got)
    print(f"sparse kill loop: {ITERATIONS} kills, {total_acked} acknowledged calls, "
          f"{len(losing)} kills losing sparse vectors")
    assert not losing, losing
    assert total_acked > ITERATIONS
