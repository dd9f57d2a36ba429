"""Reading records: get, get_batch, ids, items, count, exists and is_empty."""
import pytest

import vorbix
from conftest import store_with_a_record_without_metadata

MEM = ":memory:"


@pytest.fixture
def db():
    d = vorbix.open(MEM, dimensions=2)
    d.set("a", [1.0, 2.0])
    d.set("b", [3.0, 4.0], {"k": 1, "tag": "x"})
    d.set([{"id": "n", "vector": [5.0, 6.0], "metadata": None}])
    return d


def test_get_reports_live_records_and_none_otherwise(db):
    assert db.get("a") == {"id": "a", "vector": [1.0, 2.0], "metadata": {}}
    assert db.get("b")["metadata"] == {"k": 1, "tag": "x"}
    # A record whose metadata is JSON null reports None in both views.
    assert db.get("n")["metadata"] is None
    assert db.get("missing") is None
    assert db.delete("a") == 1
    assert db.get("a") is None
    assert not db.exists("a")
    with pytest.raises(TypeError, match="argument 'id': "):
        db.get(1)


def test_a_record_without_metadata(tmp_path):
    path = str(tmp_path / "db")
    store_with_a_record_without_metadata(path)
    db = vorbix.open(path)
    assert db.get("m") == {"id": "m", "vector": [0.0, 1.0], "metadata": {}}
    assert db.get_batch(["m"])[0]["metadata"] == {}
    assert next(iter(db.ids())) == "a"
    assert [r["metadata"] for r in db] == [{"k": 1}, {}]
    assert [r["metadata"] for r in db.items()] == [{"k": 1}, None]
    # Filters never see it, not even an empty one.
    assert (db.count(), db.count({}), db.count({"$not": {"k": 1}})) == (2, 1, 0)
    assert db.delete_by_filter({"k": {"$ne": 1}}) == 0
    assert "m" in db


def test_get_batch_in_request_order_with_repeats(db):
    got = db.get_batch(["a", "missing", "a"])
    assert got[1] is None
    assert got[0] == got[2] == db.get("a")
    assert got[0] is not got[2]
    assert db.get_batch([]) == []
    assert db.get_batch(("b",))[0]["id"] == "b"
    for bad in ("a", 5, ["a", 1]):
        with pytest.raises(TypeError, match="argument 'ids': "):
            db.get_batch(bad)


def test_slot_order_follows_the_latest_write(db):
    db.set("a", [9.0, 9.0])  # the replacement takes a new slot
    assert list(db.ids()) == ["b", "n", "a"]
    items = db.items()
    assert [r["id"] for r in items] == ["b", "n", "a"]
    assert items[-1] == {"id": "a", "vector": [9.0, 9.0], "metadata": {}}
    assert items[1]["metadata"] is None


def test_vectors_come_back_as_stored_float32():
    db = vorbix.open(MEM, dimensions=1)
    db.set("x", [0.1])
    (value,) = db.get("x")["vector"]
    assert value != 0.1 and abs(value - 0.1) < 1e-7
    assert type(value) is float


@pytest.mark.parametrize(
    "flt, expected",
    [
        (None, 3),
        # Null metadata is metadata too: an empty And accepts every record.
        ({}, 3),
        ({"k": 1}, 1),
        ({"k": {"$gte": 0}}, 1),
        ({"tag": {"$in": ["x", 1]}}, 1),
        ({"$not": {"k": 1}}, 2),
        ({"k": 2}, 0),
    ],
)
def test_count_scans_the_metadata(db, flt, expected):
    assert db.count(flt) == expected
    assert db.count(filter=flt) == expected


def test_count_refusals(db):
    assert db.count() == len(db) == 3
    with pytest.raises(TypeError, match="argument 'filter': "):
        db.count("k")
    with pytest.raises(ValueError, match=r"^Unknown filter operator: \$bad$"):
        db.count({"k": {"$bad": 1}})


def test_is_empty_counts_live_records_only(db):
    assert not db.is_empty()
    assert db.delete(["a", "b", "n"]) == 3
    assert db.is_empty()
    assert db.info()["deleted_count"] == 3
    assert vorbix.open(MEM).is_empty()


def test_reads_see_a_closed_store_as_empty(db):
    db.close()
    assert db.get("b") is None
    assert db.items() == []
    assert list(db.ids()) == []
    assert db.count({"k": 1}) == 0


def test_count_over_many_slots_matches_a_plain_scan():
    # Enough slots for the scan to be split, with tombstones and replaced
    # records spread over it.
    n = 50_000
    db = vorbix.open(MEM, dimensions=1)
    metadatas = [{"cat": i % 7} if i % 11 else None for i in range(n)]
    db.set(ids=[f"r{i}" for i in range(n)], vectors=[[float(i)] for i in range(n)],
           metadatas=metadatas)
    db.delete([f"r{i}" for i in range(0, n, 5)])
    db.set(ids=[f"r{i}" for i in range(3, n, 13)], vectors=[[0.0]] * len(range(3, n, 13)),
           metadatas=[{"cat": 3}] * len(range(3, n, 13)))
    # Null metadata is metadata without fields.
    live = [r["metadata"] or {} for r in db.items()]
    for flt in ({"cat": 3}, {"cat": {"$lt": 2}}, {"$not": {"cat": 3}}):
        assert db.count(flt) == sum(1 for m in live if match(flt, m)), flt
    assert db.count({}) == db.count() == len(live)


def match(flt, m):
    if "$not" in flt:
        return not match(flt["$not"], m)
    ((field, cond),) = flt.items()
    if isinstance(cond, dict):
        return field in m and m[field] < cond["$lt"]
    return m.get(field) == cond
