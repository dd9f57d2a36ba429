"""A child process writes single records and lists, with and without texts, to a store on a path
and is killed with SIGKILL at a random moment; the store it leaves must hold every call the child
saw return, and the call in flight whole or not at all (a list: any first part of it). Its text
index must follow the records, flushed or not: the text of every acknowledged call (an item of a
list with text, an update with text) is found by its token for exactly its id until a later call
replaces or deletes it, the call in flight changed the text exactly when it changed the record, a
replaced or deleted text is never found again, and no search returns an id twice. Seeded
iterations over one store, each reopened and checked before the next child continues on it.
VORBIX_SEED and VORBIX_KILL_ITERATIONS override the seed and the count;
VORBIX_TEXT_STRESS=1 runs 2,000 iterations."""
import os
import random

import vorbix
from conftest import available, run_killed_child, seed_for_test

DIMS = 8
ITERATIONS = int(os.environ.get(
    "VORBIX_KILL_ITERATIONS", 2000 if os.environ.get("VORBIX_TEXT_STRESS") == "1" else 20))
SEED = 20261215  # without VORBIX_SEED

# The child: opens the store, reports "R" once open, then for each call an "I" line before it
# and an "A" line after it returns, written unbuffered to the pipe whose descriptor it is given.
# Every text holds the unique token "t<s>"; item j of a list ("L", distinct ids, every third
# item without text) has "t<s>l<j>".
CHILD = r"""
import os, random, sys
import vorbix

DIMS = 8

def vec(seed):
    v = [((seed * 31 + d * 7) % 2001 - 1000) / 16.0 for d in range(DIMS)]
    v[0] = float(seed % 1000 + 1)
    return v

path, seed, fd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def say(line):
    os.write(fd, (line + "\n").encode())

rnd = random.Random(seed)
db = vorbix.open(path, dimensions=DIMS)
live = set(db.ids())
say("R")
n = 0
while True:
    n += 1
    s = seed * 100000 + n
    roll = rnd.random()
    if roll < 0.04:
        say(f"I {n} F")
        db.flush()
    elif roll < 0.07:
        say(f"I {n} Q")
        db.search_text(f"t{seed * 100000 + rnd.randrange(1, n + 1)}", 10)
    elif roll < 0.22 and live:
        i = rnd.choice(sorted(live))
        say(f"I {n} D {i}")
        db.delete(i)
        live.discard(i)
    elif roll < 0.30 and live:
        i = rnd.choice(sorted(live))
        say(f"I {n} M {i} {s}")
        db.update(i, metadata={"u": s})
    elif roll < 0.35 and live:
        i = rnd.choice(sorted(live))
        say(f"I {n} V {i} {s}")
        db.update(i, vector=vec(s))
    elif roll < 0.45 and live and db.has_text_search():
        i = rnd.choice(sorted(live))
        say(f"I {n} U {i} {s}")
        db.update(i, text=f"note t{s}")
    elif roll < 0.55:
        ids = list(dict.fromkeys(f"k{rnd.randrange(300)}" for _ in range(rnd.randrange(2, 6))))
        say(f"I {n} L {s} " + " ".join(ids))
        items = []
        for j, i in enumerate(ids):
            item = {"id": i, "vector": vec(s * 10 + j), "metadata": {"s": s * 10 + j}}
            if j % 3 != 2:
                item["text"] = f"note t{s}l{j}"
            items.append(item)
        db.set(items)
        live.update(ids)
    elif roll < 0.75:
        i = f"k{rnd.randrange(300)}"
        say(f"I {n} X {i} {s}")
        db.set([{"id": i, "vector": vec(s), "metadata": {"s": s}, "text": f"note t{s}"}])
        live.add(i)
    else:
        i = f"k{rnd.randrange(300)}"
        say(f"I {n} S {i} {s}")
        db.set(i, vec(s), {"s": s})
        live.add(i)
    say(f"A {n}")
"""


def vec(seed):
    v = [((seed * 31 + d * 7) % 2001 - 1000) / 16.0 for d in range(DIMS)]
    v[0] = float(seed % 1000 + 1)
    return v


def list_items(op):
    """(id, vector seed, metadata) of each item of a list call "L s id..."."""
    s = int(op[1])
    out = []
    for j, i in enumerate(op[2:]):
        meta = {"s": s * 10 + j}
        if j % 3 != 2:
            meta["text"] = f"note t{s}l{j}"
        out.append((i, s * 10 + j, meta))
    return out


def apply(state, op):
    """The effect of one reported call on an id -> (vector, metadata) map."""
    kind, args = op[0], op[1:]
    if kind == "S":
        state[args[0]] = (vec(int(args[1])), {"s": int(args[1])})
    elif kind == "X":
        state[args[0]] = (vec(int(args[1])), {"s": int(args[1]), "text": f"note t{args[1]}"})
    elif kind == "L":
        for i, seed, meta in list_items(op):
            state[i] = (vec(seed), meta)
    elif kind == "D":
        state.pop(args[0], None)
    elif kind == "M":
        state[args[0]] = (state[args[0]][0], {"u": int(args[1])})
    elif kind == "V":
        state[args[0]] = (vec(int(args[1])), state[args[0]][1])
    elif kind == "U":
        state[args[0]] = (state[args[0]][0], dict(state[args[0]][1], text=f"note t{args[1]}"))


def in_flight_outcomes(op):
    """What a kill may have kept of the call in flight: all of it, or, for a list, whose entries
    are written together and may be cut short, any first part."""
    if op[0] == "L":
        return [op[:2 + j] for j in range(1, len(op) - 1)]
    return [op]


def text_effects(op):
    """(id, token) for each text a call gives a record, (id, None) for a delete."""
    if op[0] in ("X", "U"):
        return [(op[1], op[2])]
    if op[0] == "L":
        return [(i, f"{op[1]}l{j}") for j, (i, _, meta) in enumerate(list_items(op))
                if "text" in meta]
    if op[0] == "D":
        return [(op[1], None)]
    return []


def contents(db):
    out = {}
    for i in db.ids():
        rec = db.get(i)
        out[i] = (rec["vector"], rec["metadata"])
    return out


class TextOracle:
    """The texts after the last reopen, and the checks of the next one."""

    def __init__(self):
        self.texts = {}  # id -> token
        self.found = 0

    def check(self, db, acked, in_flight, kept, where):
        """`kept`: the part of the call in flight that took effect, or None."""
        want, gone = dict(self.texts), set()

        def apply(i, token):
            if i in want:
                gone.add(want[i])
            if token is None:
                want.pop(i, None)
            else:
                want[i] = token

        for op in acked:
            for effect in text_effects(op):
                apply(*effect)
        taken = text_effects(kept) if kept else []
        for effect in taken:
            apply(*effect)
        if in_flight:
            gone.update(token for _, token in text_effects(in_flight)[len(taken):]
                        if token is not None)
        if not db.has_text_search():
            assert not want, f"{where}: the text index is gone"
            self.texts = want
            return
        for i, token in want.items():
            hits = [h["id"] for h in db.search_text(f"t{token}", 10)]
            assert hits == [i], f"{where}: acknowledged text t{token} of {i} found for {hits}"
        for token in gone:
            hits = [h["id"] for h in db.search_text(f"t{token}", 10)]
            assert hits == [], f"{where}: t{token} outlived its replacement, found for {hits}"
        self.found += len(want)
        self.texts = want


def test_killed_writer_keeps_every_acknowledged_change_and_text(tmp_path):
    path = str(tmp_path / "db")
    available(vorbix.open, path, dimensions=DIMS).close()
    state = {}
    texts = TextOracle()
    seed = seed_for_test(SEED)
    rnd = random.Random(seed)
    total_acked = 0
    for iteration in range(ITERATIONS):
        # Distinct per iteration, so that every token "t<s>" is written once in the whole run.
        child_seed = iteration * 10**6 + rnd.randrange(1, 10**6)
        delay = rnd.uniform(0.020, 0.300)
        acked, in_flight = run_killed_child(CHILD, path, child_seed, delay, timeout=30)
        total_acked += len(acked)
        without = dict(state)
        for op in acked:
            apply(without, op)
        allowed = [(without, None)]
        if in_flight is not None and in_flight[0] not in ("F", "Q"):
            for part in in_flight_outcomes(in_flight):
                with_it = dict(without)
                apply(with_it, part)
                allowed.append((with_it, part))
        where = (f"iteration {iteration} (seed {seed}, child seed {child_seed}, "
                 f"delay {delay:.3f}s)")
        db = available(vorbix.open, path)
        got = contents(db)
        assert len(db) == len(got)
        kept = [part for state_, part in allowed if state_ == got]
        assert kept, (
            f"{where}: {len(acked)} acknowledged calls, in flight {in_flight}; "
            f"{len(got)} records, allowed {[len(a) for a, _ in allowed]}")
        # No search returns an id that is not live.
        for rec in list(got.values())[:20]:
            for hit in db.search(rec[0], 10):
                assert hit["id"] in got
        # A call that changed no record (a set of what was there) counts as not taken.
        texts.check(db, acked, in_flight, kept[0] if got != without else None, where)
        db.close()
        state = got
    # The kills must have landed among the writes, not only before them.
    assert total_acked > ITERATIONS
    print(f"kill loop: {ITERATIONS} iterations, {total_acked} acknowledged calls, "
          f"{texts.found} texts found")
