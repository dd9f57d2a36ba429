"""A child process writes single records, with and without texts, to a store on a path and is
killed with SIGKILL at a random moment; the store it leaves must hold every call the child saw
return, and the call in flight either whole or not at all. Its text index must follow the
records, flushed or not: the text of every acknowledged call (a list of items with text, an
update with text) is found by its token for exactly its id until a later call replaces or
deletes it, the call in flight changed the text exactly when it changed the record, a replaced
or deleted text is never found again, and no search returns an id twice. Seeded iterations over
one store, each reopened and checked before the next child continues on it. VORBIX_KILL_SEED and
VORBIX_KILL_ITERATIONS override the seed and the count; VORBIX_TEXT_STRESS=1 runs 2,000
iterations."""
import os
import random
import time

import vorbix
from conftest import available, kill_and_drain, read_until, start_piped_child

DIMS = 8
ITERATIONS = int(os.environ.get(
    "VORBIX_KILL_ITERATIONS", 2000 if os.environ.get("VORBIX_TEXT_STRESS") == "1" else 20))
SEED = int(os.environ.get("VORBIX_KILL_SEED", 20261215))

# The child: opens the store, reports "R" once open, then for each call an "I" line before it
# and an "A" line after it returns, written unbuffered to the pipe whose descriptor it is given.
# Every text holds the unique token "t<s>".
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


def apply(state, op):
    """The effect of one reported call on an id -> (vector, metadata) map."""
    kind, args = op[0], op[1:]
    if kind == "S":
        state[args[0]] = (vec(int(args[1])), {"s": int(args[1])})
    elif kind == "X":
        state[args[0]] = (vec(int(args[1])), {"s": int(args[1]), "text": f"note t{args[1]}"})
    elif kind == "D":
        state.pop(args[0], None)
    elif kind == "M":
        state[args[0]] = (state[args[0]][0], {"u": int(args[1])})
    elif kind == "V":
        state[args[0]] = (vec(int(args[1])), state[args[0]][1])
    elif kind == "U":
        state[args[0]] = (state[args[0]][0], dict(state[args[0]][1], text=f"note t{args[1]}"))


def text_effect(op):
    """(id, token) for a call that gives its record a text, (id, None) for a delete."""
    if op[0] in ("X", "U"):
        return op[1], int(op[2])
    if op[0] == "D":
        return op[1], None
    return None


def contents(db):
    out = {}
    for i in db.ids():
        rec = db.get(i)
        out[i] = (rec["vector"], rec["metadata"])
    return out


def run_child(path, seed, delay):
    """Starts the child, kills it `delay` seconds after it reported the store open, and returns
    the (acknowledged calls, call in flight or None)."""
    child, read_end = start_piped_child(CHILD, path, seed)
    data = read_until(child, read_end, b"", b"R\n", "open the store", timeout=30)
    time.sleep(delay)
    data = kill_and_drain(child, read_end, data)

    text = data.decode()
    lines = text.split("\n")
    if not text.endswith("\n"):
        lines = lines[:-1]  # a line torn by the kill
    acked, in_flight = [], None
    for line in lines:
        parts = line.split()
        if not parts or parts[0] == "R":
            continue
        if parts[0] == "I":
            in_flight = parts[2:]
        else:
            acked.append(in_flight)
            in_flight = None
    return acked, in_flight


class TextOracle:
    """The texts after the last reopen, and the checks of the next one."""

    def __init__(self):
        self.texts = {}  # id -> token
        self.found = 0

    def check(self, db, acked, in_flight, took_effect, where):
        want, gone = dict(self.texts), set()

        def apply(i, token):
            if i in want:
                gone.add(want[i])
            if token is None:
                want.pop(i, None)
            else:
                want[i] = token

        for op in acked:
            effect = text_effect(op)
            if effect:
                apply(*effect)
        flight = text_effect(in_flight) if in_flight else None
        if flight and took_effect:
            apply(*flight)
        elif flight and flight[1] is not None:
            gone.add(flight[1])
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
    rnd = random.Random(SEED)
    total_acked = 0
    for iteration in range(ITERATIONS):
        # Distinct per iteration, so that every token "t<s>" is written once in the whole run.
        child_seed = iteration * 10**6 + rnd.randrange(1, 10**6)
        delay = rnd.uniform(0.020, 0.300)
        acked, in_flight = run_child(path, child_seed, delay)
        total_acked += len(acked)
        without = dict(state)
        for op in acked:
            apply(without, op)
        allowed = [without]
        with_it = without
        if in_flight is not None and in_flight[0] not in ("F", "Q"):
            with_it = dict(without)
            apply(with_it, in_flight)
            allowed.append(with_it)
        where = (f"iteration {iteration} (seed {SEED}, child seed {child_seed}, "
                 f"delay {delay:.3f}s)")
        db = available(vorbix.open, path)
        got = contents(db)
        assert len(db) == len(got)
        assert got in allowed, (
            f"{where}: {len(acked)} acknowledged calls, in flight {in_flight}; "
            f"{len(got)} records, allowed {[len(a) for a in allowed]}")
        # No search returns an id that is not live.
        for rec in list(got.values())[:20]:
            for hit in db.search(rec[0], 10):
                assert hit["id"] in got
        texts.check(db, acked, in_flight, got == with_it != without, where)
        db.close()
        state = got
    # The kills must have landed among the writes, not only before them.
    assert total_acked > ITERATIONS
    print(f"kill loop: {ITERATIONS} iterations, {total_acked} acknowledged calls, "
          f"{texts.found} texts found")
