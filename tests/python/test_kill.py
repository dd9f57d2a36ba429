"""A child process writes single records to a store on a path and is killed with SIGKILL at a
random moment; the store it leaves must hold every call the child saw return, and the call in
flight either whole or not at all. 20 seeded iterations over one store, each reopened and
checked before the next child continues on it."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import vorbix
from conftest import available

DIMS = 8
ITERATIONS = 20
SEED = 20261215

# The child: opens the store, reports "R" once open, then for each call an "I" line before it
# and an "A" line after it returns, written unbuffered to the pipe whose descriptor it is given.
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
    elif roll < 0.24 and live:
        i = rnd.choice(sorted(live))
        say(f"I {n} D {i}")
        db.delete(i)
        live.discard(i)
    elif roll < 0.38 and live:
        i = rnd.choice(sorted(live))
        say(f"I {n} M {i} {s}")
        db.update(i, metadata={"u": s})
    elif roll < 0.45 and live:
        i = rnd.choice(sorted(live))
        say(f"I {n} V {i} {s}")
        db.update(i, vector=vec(s))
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
    elif kind == "D":
        state.pop(args[0], None)
    elif kind == "M":
        state[args[0]] = (state[args[0]][0], {"u": int(args[1])})
    elif kind == "V":
        state[args[0]] = (vec(int(args[1])), state[args[0]][1])


def contents(db):
    out = {}
    for i in db.ids():
        rec = db.get(i)
        out[i] = (rec["vector"], rec["metadata"])
    return out


def run_child(path, seed, delay):
    """Starts the child, kills it `delay` seconds after it reported the store open, and returns
    the (acknowledged calls, call in flight or None)."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(vorbix.__file__)))
    env = dict(os.environ)
    # The module the parent imported, first on the child's path.
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(vorbix.__file__)), here] + sys.path)
    read_end, write_end = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(seed), str(write_end)],
                             pass_fds=(write_end,), env=env, stderr=subprocess.PIPE)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + 30
    while b"R\n" not in data:
        chunk = os.read(read_end, 65536)
        if not chunk or time.monotonic() > deadline:
            child.kill()
            child.wait()
            pytest.fail("child did not open the store: " + child.stderr.read().decode())
        data += chunk
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait()
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    child.stderr.close()
    assert child.returncode == -signal.SIGKILL, "the child ended before it was killed"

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


def test_killed_writer_keeps_every_acknowledged_single_change(tmp_path):
    path = str(tmp_path / "db")
    available(vorbix.open, path, dimensions=DIMS).close()
    state = {}
    rnd = random.Random(SEED)
    total_acked = 0
    for iteration in range(ITERATIONS):
        child_seed = rnd.randrange(1, 10**6)
        delay = rnd.uniform(0.020, 0.300)
        acked, in_flight = run_child(path, child_seed, delay)
        total_acked += len(acked)
        without = dict(state)
        for op in acked:
            apply(without, op)
        allowed = [without]
        if in_flight is not None and in_flight[0] != "F":
            with_it = dict(without)
            apply(with_it, in_flight)
            allowed.append(with_it)
        db = available(vorbix.open, path)
        got = contents(db)
        assert len(db) == len(got)
        assert got in allowed, (
            f"iteration {iteration} (seed {SEED}, child seed {child_seed}, delay {delay:.3f}s): "
            f"{len(acked)} acknowledged calls, in flight {in_flight}; "
            f"{len(got)} records, allowed {[len(a) for a in allowed]}")
        # No search returns an id that is not live.
        for rec in list(got.values())[:20]:
            for hit in db.search(rec[0], 10):
                assert hit["id"] in got
        db.close()
        state = got
    # The kills must have landed among the writes, not only before them.
    assert total_acked > ITERATIONS
