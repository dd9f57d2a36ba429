"""The log's last append torn every way a crash tears it, and damage before it.

The tear table: for records of several shapes (vectors with zeros, 8-d zero vectors, sparse-only
records of a short id, a list with texts, a delete of many ids), the log is cut at every byte of
its last append, zero-filled from each page of it on, and has each of its pages but the last
missing (zeros where a later page landed); every such store must open with every acknowledged
write, and the last call in whole, not at all, or (a call that appends several times, a delete
of many ids) a first part of it. A real kill inside an append (a file-size limit stops the
child's write of a list with texts, and SIGXFSZ kills it) must leave the same. The damage
table: each byte of an entry before the last changed, and its kind byte set to every value:
the open is refused ("is damaged at offset") or gives the intact store.

`make test` checks every page state and a seeded sample of the lengths and bytes (VORBIX_SEED
replays it); VORBIX_CRASH_FULL=1 checks every byte (every 8th length of the long appends). Run as a script (python3 test_log_tears.py) it prints, for
the module on PYTHONPATH, how many of all the states each table refuses or opens as other data:
the figures to compare two builds by."""
import gc
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import pytest

import vorbix
from conftest import child_env, seed_for_test

FULL = os.environ.get("VORBIX_CRASH_FULL") == "1"
SEED = 20261218  # the sample's seed when VORBIX_SEED is not set
PAGE = 4096
SAMPLE = 24  # lengths, pages or bytes per shape in the sample


def zeros_vec(i):
    return [float(i), 1.0] + [0.0] * 98


def small(i):
    return [float(i), 1.0, 0.0, 0.0]


# Each shape: (dimensions, the acknowledged calls, the call whose append is torn, whether that
# call appends several times).
def acked_sets(make, n=5):
    def run(db):
        for i in range(n):
            db.set(f"a{i}", make(i), {"i": i})
    return run


def acked_sparse(db):
    for i in range(5):
        db.set_sparse(f"s{i}", {i: 1.0, 7: 0.5})


def list_with_texts(db):
    db.set([{"id": f"t{i}", "vector": small(i), "metadata": {"i": i}, "text": f"word{i} shared"}
            for i in range(300)])


def acked_texts(db):
    db.set([{"id": "first", "vector": small(0), "text": "first words"}])
    acked_sets(small)(db)


def acked_many(db):
    for i in range(300):
        db.set(f"d{i:03d}", small(i))


SHAPES = {
    "100-d with zeros": (100, acked_sets(zeros_vec), lambda db: db.set("last", zeros_vec(9)), False),
    "8-d zeros": (8, acked_sets(lambda i: [0.0] * 8), lambda db: db.set("z", [0.0] * 8), False),
    "sparse-only, short id": (4, acked_sparse, lambda db: db.set_sparse("ab", {3: 1.0}), False),
    "list with texts": (4, acked_texts, list_with_texts, False),
    "delete of 300 ids": (4, acked_many, lambda db: db.delete([f"d{i:03d}" for i in range(300)]),
                          True),
}


def model(db):
    return {i: (rec["vector"], rec["metadata"]) for i in db.ids() for rec in [db.get(i)]}


def build(shape, root):
    """The store of `shape` under root/src, its log before and after the last call, and the
    records before and after it."""
    dims, acked, last, _ = SHAPES[shape]
    src = os.path.join(root, "src")
    os.makedirs(src)
    path = os.path.join(src, "db")
    db = vorbix.open(path, dimensions=dims)
    acked(db)
    before_log = open(path + ".wal", "rb").read()
    before = model(db)
    last(db)
    after = model(db)
    del db  # no flush: everything lives in the log
    gc.collect()
    after_log = open(path + ".wal", "rb").read()
    assert after_log.startswith(before_log) and len(after_log) > len(before_log)
    return src, before_log, after_log, before, after


def allowed(got, before, after, several):
    if got in (before, after):
        return True
    if not several:
        return False
    # A first part of a call that appends several times (deletes in id order): the first of
    # its deletes, nothing else.
    deleted = sorted(set(before) - set(after))
    gone = set(before) - set(got)
    return (set(got) <= set(before) and all(got[i] == before[i] for i in got)
            and gone == set(deleted[:len(gone)]))


def cuts(before_log, after_log):
    """The log cut at each length inside its last append: (what, bytes)."""
    return [(f"cut at {n}", after_log[:n]) for n in range(len(before_log), len(after_log))]


def page_states(before_log, after_log):
    """The last append's pages zero-filled from each on, and each but the last missing."""
    start, end = len(before_log), len(after_log)
    pages = list(range(start // PAGE * PAGE, end, PAGE))
    out = []
    for p in pages:
        lo = max(start, p)
        out.append((f"zeros from {lo}", after_log[:lo] + bytes(end - lo)))
    for p in pages[:-1]:
        lo, hi = max(start, p), min(end, p + PAGE)
        out.append((f"page at {p} missing", after_log[:lo] + bytes(hi - lo) + after_log[hi:]))
    return out


def open_variant(src, work, log):
    shutil.copytree(src, work)
    with open(os.path.join(work, "db.wal"), "wb") as f:
        f.write(log)
    try:
        db = vorbix.open(os.path.join(work, "db"))
    except (RuntimeError, ValueError) as e:
        return None, str(e)
    got = model(db)
    del db
    gc.collect()
    return got, ""


def tear_outcomes(shape, root, pick=None):
    """(what, refused, other) for every page state of the shape's last append and the chosen
    cuts of it."""
    src, before_log, after_log, before, after = build(shape, root)
    several = SHAPES[shape][3]
    lengths = cuts(before_log, after_log)
    variants = (pick(lengths) if pick else lengths) + page_states(before_log, after_log)
    out = []
    for n, (what, log) in enumerate(variants):
        work = os.path.join(root, f"w{n}")
        got, error = open_variant(src, work, log)
        shutil.rmtree(work)
        out.append((what, error if got is None else "",
                    "" if got is None or allowed(got, before, after, several) else
                    f"{len(got)} records, want {len(before)} or {len(after)}"))
    return out


# With VORBIX_CRASH_FULL=1 every cut of an append of up to this many bytes, and every 8th of a
# longer one (each open of the list's store reads its text index); the log's own tests cut every
# byte of every shape.
FULL_EVERY_BYTE = 2048


def sample(seed, n):
    def pick(items):
        if FULL:
            return items if len(items) <= FULL_EVERY_BYTE else items[::8]
        if len(items) <= n:
            return items
        return random.Random(seed).sample(items, n)
    return pick


@pytest.mark.parametrize("shape", list(SHAPES))
def test_every_tear_of_the_last_append_opens_with_every_acknowledged_write(tmp_path, shape):
    seed = seed_for_test(SEED)
    wrong = [f"{what}: {refused or other}"
             for what, refused, other in tear_outcomes(shape, str(tmp_path), sample(seed, SAMPLE))
             if refused or other]
    assert not wrong, "\n".join(wrong[:10])


# The child: acknowledged single sets, then a list with texts written under a file-size limit
# that stops it `cut` bytes into its append; SIGXFSZ kills it there.
KILLED = r"""
import os, resource, signal, sys
import vorbix

# The interpreter ignores SIGXFSZ (a write past the limit then fails with EFBIG): the kill is
# what this child is for.
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
path, cut = sys.argv[1], int(sys.argv[2])
db = vorbix.open(path, dimensions=4)
db.enable_text_search()
for i in range(5):
    db.set(f"a{i}", [float(i), 1.0, 0.0, 0.0], {"i": i})
size = os.path.getsize(path + ".wal")
resource.setrlimit(resource.RLIMIT_FSIZE, (size + cut, resource.RLIM_INFINITY))
db.set([{"id": f"t{i}", "vector": [float(i), 1.0, 0.0, 0.0], "text": f"word{i} shared"}
        for i in range(300)])
print("returned")
"""


def killed_outcomes(root, cuts):
    out = []
    for cut in cuts:
        path = os.path.join(root, f"k{cut}", "db")
        os.makedirs(os.path.dirname(path))
        child = subprocess.run([sys.executable, "-c", KILLED, path, str(cut)], env=child_env(),
                               capture_output=True, text=True, timeout=120)
        if child.returncode != -signal.SIGXFSZ:
            assert child.returncode == 0, child.stderr
            continue  # the limit lay past the append
        try:
            db = vorbix.open(path)
        except (RuntimeError, ValueError) as e:
            out.append((cut, str(e)))
            continue
        ids = set(db.ids())
        want = {f"a{i}" for i in range(5)}
        whole = want | {f"t{i}" for i in range(300)}
        if ids != want and ids != whole:
            out.append((cut, f"{len(ids)} records"))
        del db
        gc.collect()
    return out


def test_a_kill_inside_an_append_opens_with_every_acknowledged_write(tmp_path):
    rnd = random.Random(seed_for_test(SEED))
    cuts = range(0, 24000, 97) if FULL else sorted(rnd.sample(range(0, 24000), 6))
    wrong = killed_outcomes(str(tmp_path), cuts)
    assert not wrong, wrong


def acked_log(root, n=12):
    src = os.path.join(root, "src")
    os.makedirs(src)
    path = os.path.join(src, "db")
    db = vorbix.open(path, dimensions=4)
    offsets = []
    for i in range(n):
        offsets.append(os.path.getsize(path + ".wal"))
        if i % 4 == 3:
            db.delete(f"a{i - 2}")
        else:
            db.set(f"a{i}", small(i), {"i": i})
    truth = model(db)
    del db
    gc.collect()
    return src, open(path + ".wal", "rb").read(), offsets, truth


def damages(log, offsets, entry):
    """Each byte of the entry's append changed, and the entry's kind byte set to every value."""
    start, end = offsets[entry], offsets[entry + 1]
    for at in range(start, end):
        changed = bytearray(log)
        changed[at] ^= 0x41
        yield f"byte {at - start} of append {entry}", bytes(changed)
    kind_at = start + FRAME_KIND if log[start:start + 4] == b"\xf1vxA" else start
    for kind in range(256):
        if kind != log[kind_at]:
            changed = bytearray(log)
            changed[kind_at] = kind
            yield f"kind {kind} of append {entry}", bytes(changed)


FRAME_KIND = 36  # the first entry's kind byte, after the append's header


def damage_outcomes(root, pick=None):
    """(what, outcome) for each chosen damage of an entry before the last: "refused", "same" or
    what differs."""
    src, log, offsets, truth = acked_log(root)
    cases = [c for entry in (1, 5, len(offsets) - 2) for c in damages(log, offsets, entry)]
    if pick:
        cases = pick(cases)
    out = []
    for n, (what, changed) in enumerate(cases):
        work = os.path.join(root, f"d{n}")
        got, error = open_variant(src, work, changed)
        shutil.rmtree(work)
        if got is None:
            out.append((what, "refused" if "is damaged at offset" in error else error))
        else:
            out.append((what, "same" if got == truth else f"{len(got)} records"))
    return out


def test_damage_before_the_last_entry_is_refused_or_changes_nothing(tmp_path):
    seed = seed_for_test(SEED)
    wrong = [f"{what}: {outcome}"
             for what, outcome in damage_outcomes(str(tmp_path), sample(seed, 4 * SAMPLE))
             if outcome not in ("refused", "same")]
    assert not wrong, "\n".join(wrong[:10])


def figures():
    """The counts of the tables over every state, for the module on PYTHONPATH."""
    out = {}
    with tempfile.TemporaryDirectory() as root:
        for shape in SHAPES:
            rows = tear_outcomes(shape, os.path.join(root, shape.replace(" ", "_")),
                                 lambda items: items if len(items) <= FULL_EVERY_BYTE else items[::8])
            cuts = [r for r in rows if r[0].startswith("cut")]
            pages = [r for r in rows if not r[0].startswith("cut")]
            out[shape] = {
                "cuts refused": f"{sum(1 for r in cuts if r[1])} of {len(cuts)}",
                "cuts opened as other data": sum(1 for r in cuts if r[2]),
                "page states refused": f"{sum(1 for r in pages if r[1])} of {len(pages)}",
                "page states opened as other data": sum(1 for r in pages if r[2]),
            }
        killed = os.path.join(root, "killed")
        os.makedirs(killed)
        cuts = list(range(0, 24000, 97))
        bad = killed_outcomes(killed, cuts)
        out["kill inside a list append"] = f"{len(bad)} of {len(cuts)} refused or wrong"
        rows = damage_outcomes(os.path.join(root, "damage"))
        kinds = [o for w, o in rows if w.startswith("kind")]
        out["kind byte changed before the last entry: opened as other data"] = (
            f"{sum(1 for o in kinds if o not in ('refused', 'same'))} of {len(kinds)}")
        out["byte changed before the last entry: opened as other data"] = (
            f"{sum(1 for w, o in rows if w.startswith('byte') and o not in ('refused', 'same'))}"
            f" of {sum(1 for w, _ in rows if w.startswith('byte'))}")
    return out


if __name__ == "__main__":
    print(json.dumps(figures(), indent=1))
