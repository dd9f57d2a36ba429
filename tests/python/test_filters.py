"""Filter dict translation, through the dev-only `_vorbix_binding_test`
module, which returns the translated tree as nested tuples."""
import collections

import pytest

t = pytest.importorskip("_vorbix_binding_test")


@pytest.mark.parametrize(
    "filter, tree",
    [
        ({"category": "A"}, ("Eq", "category", "A")),
        ({"year": {"$gte": 2020, "$lt": 2024}}, ("And", [("Gte", "year", 2020.0), ("Lt", "year", 2024.0)])),
        ({"a": 1, "b": {"$ne": "x"}}, ("And", [("Eq", "a", 1), ("Ne", "b", "x")])),
        # "$and" wins over everything else, "$or" over "$not" and fields.
        ({"b": 2, "$and": [{"a": 1}]}, ("And", [("Eq", "a", 1)])),
        ({"$or": [{"a": 1}], "$and": [{"b": 2}]}, ("And", [("Eq", "b", 2)])),
        ({"$not": {"a": 1}, "$or": [{"b": 2}, {"c": 3}]}, ("Or", [("Eq", "b", 2), ("Eq", "c", 3)])),
        ({"$not": {"a": 1}, "z": 5}, ("Not", ("Eq", "a", 1))),
        ({"$or": [{"$not": {"a": {"$in": [1, "x"]}}}, {"c": {"$contains": "z"}}]},
         ("Or", [("Not", ("In", "a", [1, "x"])), ("Contains", "c", "z")])),
        ({}, ("And", [])),
        ({"a": {}}, ("And", [])),
        ({"a": {}, "b": 1}, ("Eq", "b", 1)),
        ({"$and": []}, ("And", [])),
        ({"a": None}, ("Eq", "a", None)),
        ({"a": {"$in": []}}, ("In", "a", [])),
        ({"a": {"$gt": True}}, ("Gt", "a", 1.0)),
        ({"a": {"$lte": 2.5}}, ("Lte", "a", 2.5)),
        ({"a": {"$eq": {"k": [1]}}}, ("Eq", "a", {"k": [1]})),
        # A "$" key that is none of the three combinators is a field name.
        ({"$x": 1}, ("Eq", "$x", 1)),
        ({"a.b": 1}, ("Eq", "a.b", 1)),
        (collections.OrderedDict(b=1, a=2), ("And", [("Eq", "b", 1), ("Eq", "a", 2)])),
    ],
)
def test_translation(filter, tree):
    got = t.parse_filter(filter)
    assert got == tree


def test_plain_true_stays_a_boolean():
    _, _, value = t.parse_filter({"a": True})
    assert value is True


@pytest.mark.parametrize(
    "filter, error, message",
    [
        ({"$and": {}}, ValueError, "$and must be an array of filters"),
        ({"$and": [{"a": 1}, 5]}, ValueError, "Each $and element must be a dict"),
        ({"$or": ({"a": 1},)}, ValueError, "$or must be an array of filters"),
        ({"$or": ["a"]}, ValueError, "Each $or element must be a dict"),
        ({"$not": [{"a": 1}]}, ValueError, "$not must be a filter dict"),
        ({"$and": [{"$not": 1}]}, ValueError, "$not must be a filter dict"),
        ({"a": {"a": 1}}, ValueError, "Unknown filter operator: a"),
        ({"a": {"$EQ": 1}}, ValueError, "Unknown filter operator: $EQ"),
        ({"a": {"$eq": 1, "$regex": "x"}}, ValueError, "Unknown filter operator: $regex"),
        ({1: 2}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"a": {1: 2}}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"a": {"$in": (1,)}}, TypeError, "'tuple' object cannot be cast as 'list'"),
        ({"a": {"$contains": 5}}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"a": {"$gt": "5"}}, TypeError, "must be real number, not str"),
        ({"a": {"$eq": (1,)}}, ValueError, "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
        ({"a": {"$in": [1, {2}]}}, ValueError, "Unsupported type 'set' for metadata. Supported: str, int, float, bool, None, list, dict"),
    ],
)
def test_translation_errors(filter, error, message):
    with pytest.raises(error) as info:
        t.parse_filter(filter)
    assert type(info.value) is error and str(info.value) == message


def test_deep_nesting_raises_instead_of_crashing():
    deep = {"a": 1}
    for _ in range(100_000):
        deep = {"$not": deep}
    with pytest.raises(RecursionError):
        t.parse_filter(deep)
