"""Damaged files of a store, each opened in a fresh process under a hard timeout: every file of
a store that holds every kind of data (records with metadata, a saved graph, texts, edges,
sparse vectors, a collection, a store whose records live in its records snapshot, and a
multi-vector store beside it), damaged in each of several
ways, must make the open (or the first call that reads it) fail with a clear error, or give
exactly the intact store's answers. Only where a file's format holds nothing that could tell
(a flipped bit of a raw vector, say) may answers differ, and the table says so, case by case.

The table is CASES: rows of (file pattern, damage kind, expected outcome). Another damage table
(of the log, say) adds its rows there; `expected_outcome` picks the first row that matches a
file and a damage. A sample runs in `make test`; VORBIX_CRASH_FULL=1 runs every file with every
damage. VORBIX_DAMAGE_REPORT=path writes each case's outcome there as JSON lines."""
import fnmatch
import json
import os
import random
import shutil
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import child_env, seed_for_test

FULL = os.environ.get("VORBIX_CRASH_FULL") == "1"
SEED = 61  # the sample's seed when VORBIX_SEED is not set
TIMEOUT = 60  # seconds a child may take; a hang fails its case
DIMS = 8

# Builds the fixture under argv[1], with the data seed argv[2]: a store "db" with records
# (metadata on every one, text on a fifth), a saved graph of several segments, edges and sparse
# vectors, flushed, then single-record changes logged after the flush; its collection "c1"; and
# a multi-vector store "mv".
BUILD = r"""
import random, sys
import numpy as np
import vorbix

root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)

def vec():
    return [rnd.uniform(-1.0, 1.0) for _ in range(8)]

db = vorbix.open(root + "/db", dimensions=8)
db.set(ids=[f"r{i}" for i in range(240)], vectors=np.array([vec() for _ in range(240)],
       dtype=np.float32), metadatas=[{"n": i, "kind": f"k{i % 3}"} for i in range(240)])
db.flush()
db.set([{"id": f"t{i}", "vector": vec(), "metadata": {"n": i},
         "text": f"note{i % 7} shared word{i % 5} t{i}"} for i in range(60)])
for i in range(0, 60, 3):
    db.add_edge(f"r{i}", f"t{i}", "cites", weight=i / 10.0)
for i in range(20):
    db.set_sparse(f"s{i}", {i % 9: 1.0 + i, 40 + i % 4: 0.5}, metadata={"sp": i})
# Replaced texts: the close's commit writes a delete file for their old documents.
db.set([{"id": f"t{i}", "vector": vec(), "metadata": {"n": i}, "text": f"replaced{i} shared"}
        for i in (1, 3)])
c1 = db.collection("c1")
c1.set(ids=[f"c{i}" for i in range(30)], vectors=np.array([vec() for _ in range(30)],
       dtype=np.float32))
db.close()

db = vorbix.open(root + "/db")
db.set("late", vec(), {"n": -1})
db.delete("r5")
db.add_edge("late", "r1", "cites")
db.update("t2", text="rewritten note9")
del db  # no flush: these live in the log alone

# A store whose records since its flush live in its records snapshot: the list's 10,000 entries
# end in the log checkpoint, which writes ck.records and empties the log.
ck = vorbix.open(root + "/ck", dimensions=8)
ck.set(ids=["p0", "p1"], vectors=np.array([vec(), vec()], dtype=np.float32))
ck.flush()
ck.set([{"id": f"q{i}", "vector": vec(), "metadata": {"n": i}, "text": f"note{i % 11}"}
        for i in range(10000)])
ck.set("after", vec(), {"n": -2})
del ck

mv = vorbix.open(root + "/mv", dimensions=16, multi_vector=True)
mv.set([{"id": f"m{i}", "vectors": np.array([[rnd.uniform(-1, 1) for _ in range(16)]
          for _ in range(2 + i % 3)], dtype=np.float32), "metadata": {"n": i}}
        for i in range(40)])
mv.close()
"""

# Opens the stores under argv[1] and prints what they answer as one JSON line; an exception
# prints {"error": its type and text}.
OBSERVE = r"""
import json, random, sys
import numpy as np
import vorbix

root = sys.argv[1]
rnd = random.Random(5)
queries = [[rnd.uniform(-1.0, 1.0) for _ in range(8)] for _ in range(4)]

def hits(rows):
    return [(h["id"], round(h.get("distance", h.get("score", 0.0)), 3)) for h in rows]

def records(db):
    out = []
    for r in db:
        out.append((r["id"], [round(x, 5) for x in r["vector"]], r["metadata"]))
    return sorted(out, key=lambda r: r[0])

try:
    seen = {}
    db = vorbix.open(root + "/db")
    seen["db.records"] = records(db)
    seen["db.search"] = [hits(db.search(q, k=5)) for q in queries]
    seen["db.filtered"] = [hits(db.search(q, k=5, filter={"kind": "k1"})) for q in queries]
    seen["db.text"] = [sorted(h["id"] for h in db.search_text(w, 100))
                       for w in ("shared", "note3", "word2 note9", "t4")]
    seen["db.edges"] = sorted((e["from_id"], e["to_id"], e["edge_type"], e["weight"])
                              for i in range(60) for e in db.get_edges(f"r{i}"))
    seen["db.late_edges"] = sorted(e["to_id"] for e in db.get_edges("late"))
    seen["db.sparse"] = hits(db.sparse_search({3: 1.0, 41: 1.0}, k=10))
    c1 = db.collection("c1")
    seen["c1.records"] = records(c1)
    seen["c1.search"] = [hits(c1.search(q, k=3)) for q in queries]
    c1.close()
    db.close()
    ck = vorbix.open(root + "/ck")
    seen["ck.records"] = records(ck)
    seen["ck.search"] = [hits(ck.search(q, k=5)) for q in queries]
    ck.close()
    mv = vorbix.open(root + "/mv")
    seen["mv.records"] = [(r[0], r[2]) for r in records(mv)]
    probe = np.array([[0.5, -0.5, 0.25, 1.0] * 4, [1.0] + [0.0] * 15], dtype=np.float32)
    seen["mv.search"] = hits(mv.search(probe, 10))
    mv.close()
    print(json.dumps({"seen": seen}))
except Exception as e:
    print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
"""


def run_child(script, *args):
    """('ok', stdout) | ('crash', stderr) | ('hang', '')."""
    try:
        child = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                               env=child_env(), capture_output=True, text=True,
                               timeout=TIMEOUT, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return "hang", ""
    if child.returncode != 0:
        return "crash", f"exit {child.returncode}: {child.stderr[-2000:]}"
    return "ok", child.stdout


def build_fixture(root, seed):
    os.makedirs(root)
    status, out = run_child(BUILD, root, seed)
    assert status == "ok", out


# --- damage kinds: each takes (root, path of the file, path of the same file in another store) --

def _missing(root, path, other):
    if os.path.isdir(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _rewrite(path, change):
    data = bytearray(open(path, "rb").read())
    data = change(data)
    with open(path, "wb") as f:
        f.write(bytes(data))


def _flip_at(fraction):
    def damage(root, path, other):
        def change(data):
            if data:
                at = min(len(data) - 1, int(len(data) * fraction))
                data[at] ^= 0x5A
            return data
        _rewrite(path, change)
    return damage


def _truncate_to(fraction, minus=0):
    def damage(root, path, other):
        _rewrite(path, lambda data: data[:max(0, int(len(data) * fraction) - minus)])
    return damage


def _zero_page(root, path, other):
    def change(data):
        start = (len(data) // 2) // 4096 * 4096
        data[start:start + 4096] = bytes(len(data[start:start + 4096]))
        return data
    _rewrite(path, change)


def _other_store(root, path, other):
    if not os.path.exists(other):
        # Text index files are named after their segment: take the other index's file of the
        # same kind.
        folder, ext = os.path.dirname(other), os.path.splitext(other)[1]
        meta = os.path.join(folder, "meta.json")
        live = open(meta).read() if os.path.exists(meta) else ""
        same_kind = sorted(f for f in os.listdir(folder) if f.endswith(ext) and ext
                           and f[:-len(ext)].replace("-", "") in live.replace("-", ""))
        if not same_kind:
            raise pytest.skip.Exception("the other store has no such file")
        other = os.path.join(folder, same_kind[0])
    shutil.copyfile(other, path)


def _directory(root, path, other):
    _missing(root, path, other)
    os.mkdir(path)


def _fifo(root, path, other):
    _missing(root, path, other)
    os.mkfifo(path)


DAMAGES = {
    "missing": _missing,
    "empty": _truncate_to(0.0),
    "half": _truncate_to(0.5),
    "last_byte_cut": _truncate_to(1.0, minus=1),
    "flip_head": _flip_at(0.01),
    "flip_middle": _flip_at(0.5),
    "flip_tail": _flip_at(0.97),
    "zero_page": _zero_page,
    "other_store": _other_store,
    "directory": _directory,
    "fifo": _fifo,
}

# --- the table --------------------------------------------------------------------------------

ERROR, SAME = "error", "same"
SAFE = {ERROR, SAME}  # a clear error naming the damaged file, or the intact store's answers
CUT = {ERROR, SAME, "differs"}  # also fewer answers: only a torn tail is cut, or nothing tells

# (file pattern relative to the fixture root, damage pattern, allowed outcomes, why). The first
# matching row decides; a file and damage no row names must be SAFE.
CASES = [
    # Lock files hold nothing; any damage to them changes nothing the stores answer.
    ("db/text_index/.quarnel-*.lock", "*", {SAME, ERROR}, "lock files are empty"),
    ("*.segments/pending_merge.meta*", "*", SAFE, ""),
    # The log: a torn tail (its last entry cut short) is cut back to the last whole entry.
    ("*.wal", "last_byte_cut", CUT, "a torn last entry is cut away"),
    ("*.wal", "half", CUT, "a tail cut at an entry boundary looks like a clean end"),
    # Damage with whole entries after it fails the open; damage inside the last entry cannot be
    # told from a torn write, and another store's log is a log of valid entries.
    ("*.wal", "flip_head", SAFE, "damage before the last entry fails the open"),
    ("*.wal", "flip_middle", SAFE, "damage before the last entry fails the open"),
    ("*.wal", "*", CUT, "a torn last entry, or nothing tells"),
    # Raw vectors carry no checksum: a changed float is a changed vector (a multi-vector
    # store's rows are its tokens' encodings, which the open compares).
    ("mv.vecs", "*", SAFE, ""),
    ("*.vecs", "flip_*", CUT, "vector rows have no checksum"),
    ("*.vecs", "zero_page", CUT, "vector rows have no checksum"),
    ("*.vecs", "other_store", CUT, "vector rows have no checksum"),
    # A collection exists exactly while its storage file does: without it, `collection()`
    # takes away what is left and starts the collection anew.
    ("db/collections/*.vorb", "missing", CUT, "the collection was deleted"),
]


def expected_outcome(relpath, damage):
    for pattern, damage_pattern, allowed, why in CASES:
        if fnmatch.fnmatch(relpath, pattern) and fnmatch.fnmatch(damage, damage_pattern):
            return allowed, why
    return SAFE, ""


def family_files(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            out.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(out)


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    base = tmp_path_factory.mktemp("damage")
    intact, other = str(base / "intact"), str(base / "other")
    build_fixture(intact, 1)
    build_fixture(other, 2)
    # The open writes (it commits logged texts, for one): the truth comes from a copy.
    copy = str(base / "truth")
    shutil.copytree(intact, copy, symlinks=True)
    status, out = run_child(OBSERVE, copy)
    shutil.rmtree(copy)
    assert status == "ok", out
    truth = json.loads(out)
    assert "seen" in truth, truth
    return base, intact, other, truth["seen"]


def names_file(message, path):
    """Whether an error names the damaged file: its path, or a folder of it and the rest of its
    path inside that folder (the text index names its files inside its folder)."""
    if path in message:
        return True
    folder = os.path.dirname(path)
    while len(folder) > 1:
        if folder in message and os.path.relpath(path, folder) in message:
            return True
        folder = os.path.dirname(folder)
    return False


def outcome_of(base, intact, other, truth, relpath, damage, n):
    work = str(base / f"case{n}")
    shutil.copytree(intact, work, symlinks=True)
    try:
        DAMAGES[damage](work, os.path.join(work, relpath), os.path.join(other, relpath))
    except pytest.skip.Exception:
        shutil.rmtree(work, ignore_errors=True)
        return "skipped", ""
    status, out = run_child(OBSERVE, work)
    shutil.rmtree(work, ignore_errors=True)
    if status != "ok":
        return status, out
    seen = json.loads(out)
    if "error" in seen:
        if not names_file(seen["error"], os.path.join(work, relpath)):
            return "unnamed", seen["error"]
        return ERROR, seen["error"]
    differing = sorted(k for k in truth if seen["seen"].get(k) != truth[k])
    return ("differs", ", ".join(differing)) if differing else (SAME, "")


def chosen_cases(files, seed):
    cases = [(f, d) for f in files for d in DAMAGES]
    if FULL:
        return cases
    # The cases this table was built for always run; a seeded sample of the rest.
    must = {("db.vorb", "missing"), ("mv.vorb", "missing"), ("db/text_index/meta.json", "missing"),
            ("db.vorb", "fifo"), ("db.segments/manifest.json", "fifo"),
            ("db/text_index/meta.json", "fifo"), ("db/collections/c1.vorb", "fifo")}
    must |= {(f, "flip_middle") for f in files if f.endswith(".store")}
    must |= {(f, d) for f in files if f.endswith(".del") for d in ("flip_head", "flip_tail")}
    must |= {(f, "zero_page") for f in files if f.startswith("db.segments/segment_")}
    must |= {("ck.records", d) for d in DAMAGES}
    rest = [c for c in cases if c not in must]
    rnd = random.Random(seed)
    return sorted(must & set(cases)) + sorted(rnd.sample(rest, min(len(rest), 24)))


def test_damaged_files_fail_clearly_or_change_nothing(fixtures):
    base, intact, other, truth = fixtures
    seed = seed_for_test(SEED)
    files = family_files(intact)
    # Every kind of file is there, so the table covers them.
    for wanted in ("db.vorb", "db.wal", "db.vecs", "db.segments/manifest.json",
                   "db/text_index/meta.json", "db/collections/c1.vorb", "mv.vorb"):
        assert wanted in files, files
    assert any(f.endswith(".store") for f in files), files
    assert any(f.endswith(".del") for f in files), files
    cases = chosen_cases(files, seed)
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(
            lambda nc: (nc[1], outcome_of(base, intact, other, truth, nc[1][0], nc[1][1], nc[0])),
            enumerate(cases)))
    report = os.environ.get("VORBIX_DAMAGE_REPORT")
    if report:
        with open(report, "w") as f:
            for (relpath, damage), (outcome, detail) in results:
                f.write(json.dumps({"file": relpath, "damage": damage, "outcome": outcome,
                                    "detail": detail}) + "\n")
    wrong = []
    for (relpath, damage), (outcome, detail) in results:
        allowed, _ = expected_outcome(relpath, damage)
        if outcome != "skipped" and outcome not in allowed:
            wrong.append(f"{relpath} / {damage}: {outcome} {detail}")
    assert not wrong, "\n".join(wrong)


# A store opened on a relative path keeps every file beside its storage file, whatever the
# working directory becomes: collections, the text index and flushes land there, and a flush
# does not take the new working directory for a moved folder.
CHDIR = r"""
import os, sys
import vorbix

home, elsewhere = sys.argv[1], sys.argv[2]
os.chdir(home)
db = vorbix.open("db", dimensions=2)
db.set("a", [1.0, 0.0])
os.chdir(elsewhere)
c = db.collection("c")
c.set("x", [0.0, 1.0])
db.enable_text_search()
db.set([{"id": "t", "vector": [0.5, 0.5], "text": "moved words"}])
assert db.collections() == ["c"], db.collections()
assert [h["id"] for h in db.search_text("moved", 5)] == ["t"]
db.flush()
db.close()
os.chdir(home)
again = vorbix.open("db")
assert sorted(again.ids()) == ["a", "t"], sorted(again.ids())
assert [h["id"] for h in again.search_text("words", 5)] == ["t"]
assert again.collection("c").get("x") is not None
print("ok")
"""


def test_files_stay_beside_the_store_after_a_change_of_working_directory(tmp_path):
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir()
    elsewhere.mkdir()
    status, out = run_child(CHDIR, home, elsewhere)
    assert (status, out.strip()) == ("ok", "ok"), out
    assert os.listdir(elsewhere) == []


# Opens, lists and deletes with a FIFO where a collection's storage file is: each call returns
# at once with an error naming the FIFO, or treats it as no collection.
FIFO_COLLECTION = r"""
import os, sys
import vorbix

root = sys.argv[1]
db = vorbix.open(root + "/db", dimensions=2)
os.makedirs(root + "/db/collections", exist_ok=True)
os.mkfifo(root + "/db/collections/f.vorb")
for call in (lambda: db.collection("f"), lambda: db.delete_collection("f")):
    try:
        call()
        print("returned")
    except (RuntimeError, ValueError) as e:
        print("raised", "f.vorb" in str(e))
print(db.collections())
"""


def test_a_fifo_in_place_of_a_collection_never_blocks(tmp_path):
    status, out = run_child(FIFO_COLLECTION, tmp_path)
    assert status == "ok", out
    lines = out.split("\n")
    assert lines[:2] == ["raised True", "raised True"], out


# One flipped bit anywhere in a text delete file: the bits of deleted documents (a replaced text
# would come back beside its successor) and of live ones (a record would drop out of text
# search), the document count, and the footer. The open fails naming the file; none opens with
# other answers.
DELETE_FILE_STORE = r"""
import sys
import vorbix

db = vorbix.open(sys.argv[1] + "/db", dimensions=2)
db.set([{"id": f"r{i}", "vector": [float(i), 1.0], "text": f"old{i} common"} for i in range(20)])
db.flush()
db.set([{"id": f"r{i}", "vector": [float(i), 1.0], "text": f"new{i} common"} for i in (3, 7, 12)])
db.delete(["r5", "r9"])
db.close()
"""

# Prints the text answers of the store under argv[1] as one JSON line, or {"error": text}.
TEXT_ANSWERS = r"""
import json, sys
import vorbix

try:
    db = vorbix.open(sys.argv[1] + "/db")
    print(json.dumps({"seen": [sorted(h["id"] for h in db.search_text(q, 100))
                               for q in ("common", "old3", "new3", "old5", "old7 new12")]}))
    db.close()
except Exception as e:
    print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
"""


def text_answers(root):
    status, out = run_child(TEXT_ANSWERS, root)
    assert status == "ok", out
    return json.loads(out)


def delete_file_flips(data):
    """(name, byte, bit) of each flip: every deleted document's bit, live ones, the count and
    the footer's fields."""
    import struct

    json_len = struct.unpack("<I", data[-8:-4])[0]
    body = len(data) - 8 - json_len
    footer = data[body:body + json_len].decode()
    max_doc = struct.unpack("<I", data[:4])[0]
    alive = [(data[4 + d // 8] >> (d % 8)) & 1 for d in range(max_doc)]
    deleted = [d for d in range(max_doc) if not alive[d]]
    live = [d for d in range(max_doc) if alive[d]][:3]
    flips = [(f"document {d}", 4 + d // 8, d % 8) for d in deleted + live]
    flips += [("document count", 0, 0),
              ("footer checksum", body + footer.index('"crc":') + 6, 0),
              ("footer version", body + footer.index('"major":') + 8, 0),
              ("footer length", len(data) - 8, 0), ("footer magic", len(data) - 4, 0)]
    return flips, len(deleted)


def delete_file_store(tmp_path):
    """The store of DELETE_FILE_STORE, made in tmp_path/intact, and its intact text answers."""
    intact = tmp_path / "intact"
    intact.mkdir()
    status, out = run_child(DELETE_FILE_STORE, intact)
    assert status == "ok", out
    return intact, text_answers(shutil.copytree(intact, tmp_path / "truth"))["seen"]


def test_a_flipped_bit_in_a_text_delete_file_fails_the_open_naming_it(tmp_path):
    intact, truth = delete_file_store(tmp_path)
    assert truth[0].count("r3") == 1 and truth[1] == [] and truth[2] == ["r3"]
    folder = intact / "db" / "text_index"
    (name,) = [n for n in os.listdir(folder) if n.endswith(".del")]
    data = open(folder / name, "rb").read()
    flips, deleted = delete_file_flips(data)
    assert deleted == 5  # three replaced texts, two deleted records
    wrong = []
    for n, (what, at, bit) in enumerate(flips):
        work = shutil.copytree(intact, tmp_path / f"flip{n}")
        damaged = work / "db" / "text_index" / name
        changed = bytearray(data)
        changed[at] ^= 1 << bit
        damaged.write_bytes(bytes(changed))
        seen = text_answers(work)
        if "error" in seen and str(damaged) not in seen["error"]:
            wrong.append(f"{what}: the error does not name {damaged}: {seen['error']}")
        elif "error" not in seen and seen["seen"] != truth:
            wrong.append(f"{what}: opened with other answers {seen['seen']}")
    assert not wrong, "\n".join(wrong)


# A whole text index file of another segment carries a valid footer and checksum: in place of
# its own segment's (each way between a segment of many documents and one of few), it fails the
# open or the search naming the file, or changes no answer.
def test_a_text_file_of_another_segment_fails_naming_it(tmp_path):
    intact, truth = delete_file_store(tmp_path)
    folder = intact / "db" / "text_index"
    meta = json.loads((folder / "meta.json").read_text())
    sizes = {s["segment_id"].replace("-", ""): s["max_doc"] for s in meta["segments"]}
    assert len(sizes) == 2 and len(set(sizes.values())) == 2, sizes
    wrong = []
    for kind in ("store", "term", "idx", "pos", "fieldnorm", "fast"):
        for source, target in (list(sizes), list(sizes)[::-1]):
            work = shutil.copytree(intact, tmp_path / f"{kind}-{target}")
            damaged = work / "db" / "text_index" / f"{target}.{kind}"
            shutil.copyfile(work / "db" / "text_index" / f"{source}.{kind}", damaged)
            seen = text_answers(work)
            if "error" in seen and not names_file(seen["error"], str(damaged)):
                wrong.append(f"{damaged.name}: the error does not name it: {seen['error']}")
            elif "error" not in seen and seen["seen"] != truth:
                wrong.append(f"{damaged.name}: opened with other answers {seen['seen']}")
    assert not wrong, "\n".join(wrong)
