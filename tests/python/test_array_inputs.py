"""Vectors and queries given as objects that offer the array interface (`__array__`, as a pandas
DataFrame or Series does) or the buffer protocol: read by position, by rows, as their array is,
never item by item through their labels."""
import array

import numpy as np
import pytest

import vorbix


class Frame:
    """A table the way a DataFrame behaves: `frame[key]` is the column labelled key, and
    `__array__` gives the rows."""

    def __init__(self, rows, columns):
        self.rows = np.asarray(rows)
        self.columns = list(columns)

    def __array__(self, dtype=None, copy=None):
        return self.rows

    def __len__(self):
        return len(self.columns)

    def __getitem__(self, label):
        return self.rows[:, self.columns.index(label)]


SQUARE = np.arange(16, dtype=np.float32).reshape(4, 4)
TALL = np.arange(40, dtype=np.float64).reshape(10, 4)


def frames():
    """(name, frame, its rows): a square one, a tall one, string labels; without pandas, the
    Frame above stands in."""
    try:
        import pandas as pd
    except ImportError:
        return [("square", Frame(SQUARE, range(4)), SQUARE),
                ("tall", Frame(TALL, range(4)), TALL),
                ("labels", Frame(SQUARE, "abcd"), SQUARE)]
    return [("square", pd.DataFrame(SQUARE), SQUARE),
            ("tall", pd.DataFrame(TALL), TALL),
            ("labels", pd.DataFrame(SQUARE, columns=list("abcd"),
                                    index=[f"x{i}" for i in range(4)]), SQUARE)]


def stored_rows(db, ids):
    return [db.get(i)["vector"] for i in ids]


@pytest.mark.parametrize("name, frame, rows", frames(), ids=[f[0] for f in frames()])
def test_a_frame_is_stored_and_searched_by_rows(name, frame, rows):
    ids = [f"r{i}" for i in range(len(rows))]
    expected = rows.astype(np.float32).tolist()
    db = vorbix.open(":memory:", dimensions=4)
    assert db.set(ids=ids, vectors=frame) == len(ids)
    assert stored_rows(db, ids) == expected
    # Each row is its own nearest record, also among records stored from the plain array.
    assert [hits[0]["id"] for hits in db.search_batch(frame, k=1)] == ids
    plain = vorbix.open(":memory:", dimensions=4)
    plain.set(ids=ids, vectors=np.ascontiguousarray(rows, dtype=np.float32))
    assert [hits[0]["id"] for hits in plain.search_batch(frame, k=1)] == ids
    # A wide frame is as many short rows as the array has: refused as such.
    with pytest.raises(ValueError, match="dimension"):
        vorbix.open(":memory:", dimensions=5).set(ids=ids, vectors=frame)


def test_the_rows_of_a_frame_on_every_road():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(TALL, columns=list("abcd"), index=range(100, 110))
    ids = [f"r{i}" for i in range(10)]
    series = [frame.iloc[i] for i in range(10)]
    expected = TALL.astype(np.float32).tolist()
    for write in (lambda db: db.set([{"id": i, "vector": s} for i, s in zip(ids, series)]),
                  lambda db: db.set(ids=ids, vectors=series),
                  lambda db: [db.set(i, s) for i, s in zip(ids, series)],
                  lambda db: db.set(ids=pd.Series(ids, index=range(50, 60)), vectors=frame)):
        db = vorbix.open(":memory:", dimensions=4)
        write(db)
        assert stored_rows(db, ids) == expected
        assert db.search(series[3], k=1)[0]["id"] == "r3"
        assert [h[0]["id"] for h in db.search_batch(series[:2], k=1)] == ids[:2]
    # A frame of float32 is read as its array is, whose rows are strided views.
    square = pd.DataFrame(SQUARE)
    db = vorbix.open(":memory:", dimensions=4)
    db.set(ids=["a", "b", "c", "d"], vectors=square)
    for query in (square.iloc[1], np.asarray(square)[1]):
        with pytest.raises(ValueError, match="^Invalid numpy array: The given array is not"):
            db.search(query, k=1)
    assert db.search(square.iloc[1].to_numpy(copy=True), k=1)[0]["id"] == "b"


def test_buffers_are_read_as_arrays():
    db = vorbix.open(":memory:", dimensions=2)
    flat = array.array("f", [0.0, 1.0, 2.0, 3.0])
    grid = memoryview(flat).cast("B").cast("f", (2, 2))
    assert db.set(ids=["a", "b"], vectors=grid) == 2
    assert [db.get(i)["vector"] for i in "ab"] == [[0.0, 1.0], [2.0, 3.0]]
    ints = memoryview(array.array("q", [4, 5, 6, 7])).cast("B").cast("q", (2, 2))
    assert db.set(ids=["c", "d"], vectors=ints) == 2
    assert db.get("d")["vector"] == [6.0, 7.0]
    db.set("e", array.array("i", [8, 9]))
    assert db.get("e")["vector"] == [8.0, 9.0]
    assert [h[0]["id"] for h in db.search_batch(grid, k=1)] == ["a", "b"]
    assert db.search(array.array("d", [6.0, 7.0]), k=1)[0]["id"] == "d"


class NoArray:
    def __array__(self):
        return [[1.0, 2.0]]


class BrokenArray:
    def __array__(self):
        raise ZeroDivisionError("no rows today")


def test_an_array_interface_that_fails():
    db = vorbix.open(":memory:", dimensions=2)
    with pytest.raises(TypeError, match="__array__ method not producing an array"):
        db.set(ids=["a"], vectors=NoArray())
    with pytest.raises(ZeroDivisionError, match="no rows today"):
        db.set("a", BrokenArray())
    # The query readers replace a failure by their own message, as for any unreadable query.
    with pytest.raises(ValueError, match="^queries must be a 2D numpy array or list of lists$"):
        db.search_batch(BrokenArray(), k=1)
    assert len(db) == 0
