"""What a store on a path writes must read back: every write road refuses, with a ValueError
naming the limit and before anything changes, an id, metadata, vector or edge string that the
log could not read back, and takes one at the limit, which a reopen after the object went away
unflushed (as after a crash) finds again. A log damaged before its last entry fails the open and
stays as it is; a damaged last entry is a torn append, cut at the open."""
import gc
import json
import os

import pytest

import vorbix
from conftest import FRAME_HEADER, available, wal_appends

ID_LIMIT = 65_536
METADATA_LIMIT = 16_777_216
DIMENSION_LIMIT = 1_048_576


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def metadata_of(size, added=None):
    """A metadata dict whose stored compact text, once the write adds `added`, is `size` bytes."""
    base = dict(added or {}, p="")
    return {"p": "x" * (size - len(compact(base)))}


# (road, limit, at_limit_call, past_limit_call): each call gets the database and a size and
# writes the record "r" (or an edge) of that size; "r0" exists before it.
def set_single(db, size, kind):
    if kind == "id":
        db.set("r" * size, [1.0, 2.0], {"k": 1})
    else:
        db.set("r", [1.0, 2.0], metadata_of(size))


def set_list_with_text(db, size, kind):
    db.set([{"id": "r", "vector": [1.0, 2.0], "text": "hello",
             "metadata": metadata_of(size, {"text": "hello"})}])


def set_batch(db, size, kind):
    if kind == "id":
        db.set([{"id": "r" * size, "vector": [1.0, 2.0]}, {"id": "b", "vector": [0.0, 1.0]}])
    else:
        db.set([{"id": "r", "vector": [1.0, 2.0], "metadata": metadata_of(size)},
                {"id": "b", "vector": [0.0, 1.0]}])


def update_metadata(db, size, kind):
    db.update("r0", metadata=metadata_of(size))


def update_text(db, size, kind):
    db.update("r0", text="t" * (size - len(compact({"k": 0, "text": ""}))))


def set_sparse(db, size, kind):
    if kind == "id":
        db.set_sparse("r" * size, {1: 1.0})
    else:
        db.set_sparse("r", {1: 1.0}, metadata=metadata_of(size))


def add_edge(db, size, kind):
    if kind == "id":
        db.add_edge("r" * size, "r0", "e")
    elif kind == "type":
        db.add_edge("r0", "r0", "e" * size)
    else:
        db.add_edge("r0", "r0", "e", 1.0, metadata_of(size))


CASES = [
    ("set id", set_single, "id", ID_LIMIT),
    ("set metadata", set_single, "metadata", METADATA_LIMIT),
    ("list with text metadata", set_list_with_text, "metadata", METADATA_LIMIT),
    ("batch id", set_batch, "id", ID_LIMIT),
    ("batch metadata", set_batch, "metadata", METADATA_LIMIT),
    ("update metadata", update_metadata, "metadata", METADATA_LIMIT),
    ("update text", update_text, "metadata", METADATA_LIMIT),
    ("set_sparse id", set_sparse, "id", ID_LIMIT),
    ("set_sparse metadata", set_sparse, "metadata", METADATA_LIMIT),
    ("edge id", add_edge, "id", ID_LIMIT),
    ("edge type", add_edge, "type", ID_LIMIT),
    ("edge metadata", add_edge, "metadata", METADATA_LIMIT),
]


def snapshot(db):
    return ({i: db.get(i) for i in db.ids()}, db.get_edges("r0", "both"))


@pytest.mark.parametrize("name,write,kind,limit", CASES, ids=[c[0] for c in CASES])
def test_each_write_road_takes_its_limit_and_refuses_one_byte_more(
        tmp_path, name, write, kind, limit):
    path = str(tmp_path / "db")
    db = available(vorbix.open, path, dimensions=2)
    db.set([{"id": "r0", "vector": [0.5, 0.5], "metadata": {"k": 0}, "text": "seed"}])
    db.flush()
    before = snapshot(db)
    with pytest.raises(ValueError, match=f"exceeds the limit of {limit} bytes"):
        write(db, limit + 1, kind)
    assert snapshot(db) == before, "a refused write changed the store"

    write(db, limit, kind)
    after = snapshot(db)
    if write is set_batch:
        db.flush()  # a batch is durable at the next flush
    # The object goes without a flush: only what is logged survives, as after a crash.
    del db
    gc.collect()
    db = vorbix.open(path)
    assert snapshot(db) == after
    db.close()


def test_vectors_longer_than_the_log_reads_are_refused(tmp_path):
    db = available(vorbix.open, str(tmp_path / "over"), dimensions=DIMENSION_LIMIT + 1)
    with pytest.raises(ValueError, match=f"Vector dimension {DIMENSION_LIMIT + 1} exceeds the "
                                         f"limit of {DIMENSION_LIMIT}"):
        db.set("a", [0.0] * (DIMENSION_LIMIT + 1))
    assert len(db) == 0
    db.close()

    path = str(tmp_path / "at")
    db = vorbix.open(path, dimensions=DIMENSION_LIMIT)
    db.set("a", [1.0] * DIMENSION_LIMIT)
    del db
    gc.collect()
    db = vorbix.open(path)
    assert db.get("a")["vector"][-1] == 1.0
    db.close()


def logged_store(path, n):
    """A store whose n records live in its log alone; returns the offsets of its appends."""
    db = available(vorbix.open, path, dimensions=2)
    for i in range(n):
        db.set(f"r{i}", [float(i), 1.0], {"i": i})
    del db
    gc.collect()
    offsets = [at for at, _, _ in wal_appends(path + ".wal")]
    assert len(offsets) == n
    return offsets


# Offsets from the start of an append: its header's own offset, synced length and body length,
# then its entry's length, checksum and payload.
@pytest.mark.parametrize("field,offset", [
    ("append offset", 4), ("append synced", 12), ("append length", 20),
    ("entry length", FRAME_HEADER + 12), ("entry checksum", FRAME_HEADER + 16),
    ("payload", FRAME_HEADER + 25)])
@pytest.mark.parametrize("entry", [1, 10, 19])
def test_a_damaged_log_fails_the_open_unless_only_its_last_entry_is_torn(
        tmp_path, field, offset, entry):
    path = str(tmp_path / "db")
    offsets = logged_store(path, 20)
    wal = path + ".wal"
    data = bytearray(open(wal, "rb").read())
    data[offsets[entry] + offset] ^= 0x04
    open(wal, "wb").write(data)
    if entry < 19:
        with pytest.raises(RuntimeError, match="is damaged at offset"):
            vorbix.open(path)
        assert open(wal, "rb").read() == bytes(data), "the damaged log was changed"
        return
    db = vorbix.open(path)
    assert sorted(db.ids()) == sorted(f"r{i}" for i in range(19))
    db.close()
    assert os.path.getsize(wal) <= offsets[19]
