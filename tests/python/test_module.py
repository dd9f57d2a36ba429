"""The module's namespace, the classes' registration, the text signatures of
`open` and of the database methods, and how arguments are bound."""
import inspect
import pathlib

import pytest

import vorbix


def test_namespace_and_all():
    assert vorbix.__all__ == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]
    assert [n for n in vars(vorbix) if not n.startswith("__")] == vorbix.__all__
    assert not hasattr(vorbix, "VectorDatabaseIterator")
    assert vorbix.open.__module__ == "vorbix"


@pytest.mark.parametrize("cls", [vorbix.VectorDatabase, vorbix.VectorDatabaseIdIterator])
def test_classes_are_neither_callable_nor_subclassable(cls):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


SIGNATURES = {
    "search": "(query, k, ef=None, filter=None, max_distance=None, rerank=None, rerank_factor=None)",
    "_debug_search_timing": "(query, k, n_iterations=100)",
    "search_batch": "(queries, k, ef=None, filter=None, max_distance=None)",
    "set": "(id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
    "metadatas=None, document=None, documents=None)",
    "__enter__": "()",
    "__exit__": "(_exc_type, _exc_val, _exc_tb)",
    "flush": "()",
    "close": "()",
    "compact": "()",
    "merge_from": "(other, key_prefix=None)",
    "optimize": "()",
}


def test_signatures():
    assert str(inspect.signature(vorbix.open)) == (
        "(path, dimensions=0, m=None, ef_construction=None, ef_search=None, quantization=None, "
        "metric=None, multi_vector=None, config=None, embedding_fn=None, rescore=None, "
        "oversample=None)"
    )
    assert vorbix.open.__doc__ and not vorbix.open.__doc__.startswith("open(")
    db = vorbix.open(":memory:")
    for name, signature in SIGNATURES.items():
        method = getattr(db, name)
        assert str(inspect.signature(method)) == signature, name
        assert getattr(vorbix.VectorDatabase, name).__text_signature__.startswith("($self")
        assert method.__doc__, name
    for name in ("ef_search", "dimensions", "is_multi_vector", "embedding_fn"):
        doc = getattr(vorbix.VectorDatabase, name).__doc__
        assert doc and "--" not in doc, name


def test_a_wrong_receiver_is_refused():
    with pytest.raises(TypeError):
        vorbix.VectorDatabase.search(object(), [1.0], 1)
    with pytest.raises(TypeError):
        vorbix.VectorDatabase.flush(object())


def fresh():
    return vorbix.open(":memory:", dimensions=2)


def assign(name, value):
    def run():
        setattr(fresh(), name, value)

    return run


def delete_ef_search():
    del fresh().ef_search


@pytest.mark.parametrize(
    "call, error, message",
    [
        # ids, vectors, ... are keyword-only.
        (lambda: fresh().set("a", [1.0, 2.0], {}, ["b"]), TypeError, "set() takes at most 3 positional"),
        (lambda: fresh().__exit__(None, None), TypeError, "__exit__() missing required argument"),
        (lambda: vorbix.open(pathlib.Path("x")), TypeError, "argument 'path': "),
        (lambda: vorbix.open(":memory:", dimensions=None), TypeError, "argument 'dimensions': "),
        (lambda: vorbix.open(":memory:", config=[]), TypeError, "argument 'config': "),
        (lambda: vorbix.open(":memory:", metric=1), TypeError, "argument 'metric': "),
        (lambda: vorbix.open(":memory:", rescore=1), TypeError, "argument 'rescore': "),
        (lambda: vorbix.open(":memory:", oversample="3"), TypeError, "argument 'oversample': "),
        (lambda: vorbix.open(":memory:", m=-1), OverflowError, ""),
        (lambda: vorbix.open(":memory:", m=4.0), TypeError, "argument 'm': "),
        (lambda: fresh().search([1.0, 2.0], -1), OverflowError, ""),
        (lambda: fresh().search([1.0, 2.0], 1, filter="a"), TypeError, "argument 'filter': "),
        (lambda: fresh()._debug_search_timing([1.0, 2.0], 1, None), TypeError, "argument 'n_iterations': "),
        (lambda: fresh().merge_from(1), TypeError, "argument 'other': "),
        (lambda: fresh().merge_from(fresh(), key_prefix=3), TypeError, "argument 'key_prefix': "),
        (assign("ef_search", -1), OverflowError, ""),
        (assign("ef_search", "x"), TypeError, "argument 'value': "),
        (delete_ef_search, AttributeError, "can't delete attribute"),
        (assign("dimensions", 3), AttributeError, ""),
        (assign("embedding_fn", None), AttributeError, ""),
    ],
)
def test_binding_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")


def test_every_argument_is_converted_even_when_its_form_ignores_it():
    db = fresh()
    # The keyword form wins, but `document` is still converted first.
    with pytest.raises(TypeError, match="^argument 'document': "):
        db.set(ids=["a"], vectors=[[1.0, 2.0]], document=5)
    with pytest.raises(TypeError, match="^argument 'metadatas': "):
        db.set("a", [1.0, 2.0], metadatas=({},))
    with pytest.raises(TypeError, match="^argument 'ids': "):
        db.set("a", [1.0, 2.0], ids="ab")
    # set with a list first and ids as a keyword binds both.
    assert db.set([{"id": "a", "vector": [1.0, 2.0]}], ids=["b"]) == 1


def test_properties():
    fn = lambda texts: [[0.0, 0.0] for _ in texts]  # noqa: E731
    db = vorbix.open(":memory:", dimensions=2, embedding_fn=fn, ef_search=30)
    assert db.embedding_fn is fn
    assert vorbix.open(":memory:").embedding_fn is None
    assert db.ef_search == 30
    db.ef_search = 0
    assert db.ef_search == 0
    assert db.dimensions == 2 and db.is_multi_vector is False
    # dimensions stays the value fixed at open.
    db.set("a", [1.0, 2.0])
    assert db.dimensions == 2
