"""Value conversions and the store error mapping, through the dev-only
`_vorbix_binding_test` module."""
import collections
import decimal
import math

import numpy as np
import pytest

t = pytest.importorskip("_vorbix_binding_test")

UNSUPPORTED = "Unsupported type '{}' for metadata. Supported: str, int, float, bool, None, list, dict"


class Index:
    def __index__(self):
        return -4


@pytest.mark.parametrize(
    "value, kind, back",
    [
        (None, "null", None),
        (True, "bool", True),
        (np.bool_(False), "bool", False),
        ("x", "string", "x"),
        (0, "unsigned", 0),
        (-1, "signed", -1),
        (2**63 - 1, "unsigned", 2**63 - 1),
        (-(2**63), "signed", -(2**63)),
        # Past the signed 64-bit range an int takes the float road.
        (2**63, "float", 9.223372036854776e18),
        (np.int64(-3), "signed", -3),
        (np.uint8(200), "unsigned", 200),
        (Index(), "signed", -4),
        (np.float32(0.5), "float", 0.5),
        (decimal.Decimal("1.5"), "float", 1.5),
        (float("nan"), "null", None),
        (float("inf"), "null", None),
        (-float("inf"), "null", None),
        ([1, "a", None, [2.5]], "array", [1, "a", None, [2.5]]),
        (collections.OrderedDict(b=1, a=2), "object", {"a": 2, "b": 1}),
    ],
)
def test_pyobject_to_json(value, kind, back):
    got_kind, got = t.to_json(value)
    assert got_kind == kind
    assert got == back and type(got) is type(back)


def test_objects_come_back_with_sorted_keys():
    _, got = t.to_json({"b": 1, "a": {"z": 1, "é": 2, "y": 3}, "A": 0})
    assert list(got) == ["A", "a", "b"]
    # Ordered by UTF-8 bytes: "é" (0xC3 0xA9) after ASCII letters.
    assert list(got["a"]) == ["y", "z", "é"]


@pytest.mark.parametrize(
    "value, error, message",
    [
        (2**1100, ValueError, UNSUPPORTED.format("int")),
        ((1,), ValueError, UNSUPPORTED.format("tuple")),
        ({1, 2}, ValueError, UNSUPPORTED.format("set")),
        (b"x", ValueError, UNSUPPORTED.format("bytes")),
        (collections.UserDict(a=1), ValueError, UNSUPPORTED.format("UserDict")),
        ({"a": [1, (2,)]}, ValueError, UNSUPPORTED.format("tuple")),
        ({1: "x"}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"a": {None: 1}}, TypeError, "'NoneType' object cannot be cast as 'str'"),
    ],
)
def test_pyobject_to_json_refuses(value, error, message):
    with pytest.raises(error) as info:
        t.to_json(value)
    assert type(info.value) is error and str(info.value) == message


def test_deep_nesting_raises_instead_of_crashing():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        t.to_json(deep)


@pytest.mark.parametrize(
    "text, back",
    [
        ("18446744073709551615", 1.8446744073709552e19),
        ("9223372036854775807", 9223372036854775807),
        ("-9223372036854775808", -9223372036854775808),
        ('{"b": 1, "a": [true, null, 1.5]}', {"a": [True, None, 1.5], "b": 1}),
    ],
)
def test_json_to_pyobject(text, back):
    got = t.from_json(text)
    assert got == back and type(got) is type(back)
    if isinstance(back, dict):
        assert list(got) == sorted(back)


F32 = np.float32
QUERY_MESSAGE = "query must be a list of floats or 1D numpy array (dtype=float32)"


@pytest.mark.parametrize(
    "query, expected",
    [
        ([1, 2], [1.0, 2.0]),
        ((1.5, 0.1), [1.5, float(F32(0.1))]),
        (np.arange(3.0), [0.0, 1.0, 2.0]),
        (np.arange(3, dtype=F32), [0.0, 1.0, 2.0]),
        (np.arange(3, dtype=">f4"), [0.0, 1.0, 2.0]),
        ([], []),
    ],
)
def test_extract_query_vector(query, expected):
    assert t.query_vector(query) == expected


@pytest.mark.parametrize(
    "query, message",
    [
        ("ab", QUERY_MESSAGE),
        ([1.0, "x"], QUERY_MESSAGE),
        (5, QUERY_MESSAGE),
        (np.zeros((2, 2), dtype=F32), QUERY_MESSAGE),
        (np.arange(6, dtype=F32)[::2], "Invalid numpy array: The given array is not contiguous"),
    ],
)
def test_extract_query_vector_refuses(query, message):
    with pytest.raises(ValueError) as info:
        t.query_vector(query)
    assert str(info.value) == message


def test_two_dimensional_arrays_are_read_by_rows():
    a = np.arange(6, dtype=F32).reshape(2, 3)
    rows = [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]
    for read in (t.batch_queries, t.multi_vector_query):
        assert read(a.T) == rows  # column-major
        assert read(np.ascontiguousarray(a.T)) == rows
        with pytest.raises(ValueError, match="^2D array must be contiguous$"):
            read(np.arange(12, dtype=F32).reshape(3, 4)[:, ::2])
    # float64 and ragged input take the sequence road.
    assert t.batch_queries(a.T.astype(np.float64)) == rows
    assert t.batch_queries([[1], [2, 3]]) == [[1.0], [2.0, 3.0]]
    assert t.batch_queries([]) == []


@pytest.mark.parametrize(
    "read, query, error, message",
    [
        (t.batch_queries, "ab", ValueError, "queries must be a 2D numpy array or list of lists"),
        (t.batch_queries, [1.0, 2.0], ValueError, "queries must be a 2D numpy array or list of lists"),
        (t.batch_queries, [["x"]], ValueError, "queries must be a 2D numpy array or list of lists"),
        (t.multi_vector_query, ([1.0],), ValueError, "multi-vector query must be a 2D numpy array or list of lists"),
        (t.multi_vector_query, np.zeros(3, dtype=F32), ValueError, "multi-vector query must be a 2D numpy array or list of lists"),
        # Inside a list, an element's own conversion error propagates.
        (t.multi_vector_query, [[1.0], "ab"], TypeError, "'str' object cannot be read as a sequence"),
        (t.multi_vector_query, [1.0, 2.0], TypeError, "'float' object cannot be cast as 'Sequence'"),
        (t.multi_vector_query, [["x"]], TypeError, "must be real number, not str"),
    ],
)
def test_query_batches_refuse(read, query, error, message):
    with pytest.raises(error) as info:
        read(query)
    assert type(info.value) is error and str(info.value) == message


def test_embedding_function_is_called_once_with_a_list_of_texts():
    calls = []

    def fn(texts):
        calls.append(texts)
        return np.ones((len(texts), 2), dtype=F32)

    assert t.embed(fn, ["a", "b"]) == [[1.0, 1.0], [1.0, 1.0]]
    assert calls == [["a", "b"]] and type(calls[0]) is list


@pytest.mark.parametrize(
    "result, error, message",
    [
        ([[1.0]] * 3, ValueError, "embedding_fn returned 3 vectors for 2 documents"),
        (np.ones((3, 2), dtype=F32), ValueError, "embedding_fn returned 3 vectors for 2 documents"),
        (np.ones((2, 4), dtype=F32)[:, ::2], ValueError, "embedding_fn returned non-contiguous array"),
        ("xy", ValueError, "embedding_fn must return a 2D numpy array or list of lists of floats"),
        ([[1.0], ["x"]], ValueError, "embedding_fn must return a 2D numpy array or list of lists of floats"),
    ],
)
def test_embedding_results_refused(result, error, message):
    with pytest.raises(error) as info:
        t.embed(lambda texts: result, ["a", "b"])
    assert str(info.value) == message


def test_embedding_function_errors_propagate_unchanged():
    def fn(texts):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        t.embed(fn, ["a"])
    with pytest.raises(TypeError, match="not callable"):
        t.embed(5, ["a"])


@pytest.mark.parametrize(
    "metric, distance, score",
    [
        ("ip", -0.75, 0.75),
        ("l2", 0.0, 1.0),
        ("l2", 1.0, 0.5),
        ("cosine", 0.25, 0.75),
    ],
)
def test_hit_scores(metric, distance, score):
    [hit] = t.hits([("a", distance, {})], metric)
    assert hit["score"] == score


def test_hit_dicts():
    hits = t.hits([("x", 0.1, {"b": 1, "a": None}), ("y", 2.0, [1])], "l2")
    assert [list(h) for h in hits] == [["id", "distance", "score", "metadata"]] * 2
    assert hits[0]["id"] == "x" and hits[0]["metadata"] == {"a": None, "b": 1}
    # The 32-bit distance is widened, and the score computed from the widened value.
    d = float(F32(0.1))
    assert hits[0]["distance"] == d and hits[0]["score"] == 1.0 / (1.0 + d)
    assert hits[1]["metadata"] == [1]
    assert t.hits([], "l2") == []


def test_copied_hits_equal_converted_results():
    # Searches copy hits out of the store as flat values; the dicts built from
    # the copy must be those of results_to_py, for every kind of metadata.
    metadatas = [
        {},
        {"b": 1, "a": None, "c": [True, False, 1.5, -2, "x"]},
        {"big": 2**64 - 1, "min": -(2**63), "max": 2**63 - 1, "f": -0.0},
        {"s": "", "u": "\u00e9\u2603\U0001f600", "n": {"m": {"k": [[], {}, [{"z": 1}]]}}},
        {f"k{i}": i for i in range(40)},
        [1, {"a": [2]}], "text", 7, None,
    ]
    hits = [(f"id{i}", 0.25 * i, m) for i, m in enumerate(metadatas)]
    for metric in ("l2", "cosine", "ip"):
        copied = t.copied_hits(hits, metric)
        expected = t.hits(hits, metric)
        assert copied == expected
        assert [list(h) for h in copied] == [["id", "distance", "score", "metadata"]] * len(hits)
        for c, e in zip(copied, expected):
            assert type(c["metadata"]) is type(e["metadata"])
            if isinstance(e["metadata"], dict):
                assert list(c["metadata"]) == list(e["metadata"])
        assert type(copied[2]["metadata"]["big"]) is float
    # A record without metadata reports a fresh empty dict per hit.
    a, b = t.copied_hits([("a", 0.0), ("b", 1.0)], "l2")
    assert a["metadata"] == {} and b["metadata"] == {} and a["metadata"] is not b["metadata"]
    assert t.copied_hits([], "l2") == []


@pytest.mark.parametrize(
    "message, error",
    [
        ("Vector with ID 'x' not found", ValueError),
        ("Database is locked by another process", RuntimeError),
        ("Query dimension mismatch: expected 8, got 4", ValueError),
        ("Invalid search parameters: k=0. Requirement: k > 0", ValueError),
        ("Cannot search cosine index with zero vector query", ValueError),
        ("Query vector contains invalid values (NaN or Infinity)", ValueError),
        ("Collection 'c' does not exist", ValueError),
        # Case-sensitive: a capital D is not "dimension".
        ("Dimension mismatch: self=8, other=4", RuntimeError),
        ("Record Not Found", RuntimeError),
    ],
)
def test_store_errors_map_by_substring(message, error):
    with pytest.raises(Exception) as info:
        t.raise_store_error(message)
    assert type(info.value) is error and str(info.value) == message
