"""The binding layer, exercised through the dev-only `_vorbix_binding_test`
module: argument binding and conversion, text signatures, the type builder,
the borrow flag, the store-lock guard, the internal-error bridge and the
module initialisation machinery."""
import array
import collections
import gc
import inspect
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

t = pytest.importorskip("_vorbix_binding_test")

BUILD_DIR = os.path.dirname(t.__file__)


@pytest.fixture
def probe():
    return t.make_probe("p")


# --- Binding ------------------------------------------------------------------


def test_text_signatures_and_docstrings(probe):
    cls = type(probe)
    assert str(inspect.signature(probe.echo)) == "(a, b=None, c=0, *, d=None, e=None)"
    assert cls.echo.__text_signature__ == "($self, a, b=None, c=0, *, d=None, e=None)"
    assert cls.echo.__doc__ == "Returns its arguments as converted."
    assert str(inspect.signature(probe.__exit__)) == "(_exc_type, _exc_val, _exc_tb)"
    assert str(inspect.signature(probe.exclusive)) == "()"
    assert str(inspect.signature(t.make_probe)) == "(name, share_lock_with=None)"
    assert t.make_probe.__module__ == "_vorbix_binding_test"
    # Properties carry a plain docstring.
    assert cls.value.__doc__ == "A settable number."


ABSENT = "<absent>"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, (1, ABSENT, ABSENT, ABSENT, ABSENT)),
        ((1, "b", 5), {"d": True, "e": [1, 2]}, (1, "b", 5, True, [1.0, 2.0])),
        # None means "not given" where the default is None, and is an ordinary
        # value for a required parameter taken as it is.
        ((None, None), {"d": None, "e": None}, (None, ABSENT, ABSENT, ABSENT, ABSENT)),
        ((), {"a": 1, "c": 7}, (1, ABSENT, 7, ABSENT, ABSENT)),
    ],
)
def test_binding_accepts(probe, args, kwargs, expected):
    assert probe.echo(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: p.echo(1, 2, 3, 4), TypeError, "echo() takes at most 3 positional arguments (4 given)"),
        (lambda p: p.echo(), TypeError, "echo() missing required argument 'a' (pos 1)"),
        (lambda p: p.echo(1, zz=3), TypeError, "echo() got an unexpected keyword argument 'zz'"),
        (lambda p: p.echo(1, a=2), TypeError, "echo() got multiple values for argument 'a'"),
        (lambda p: p.__exit__(None, None), TypeError, "__exit__() missing required argument '_exc_tb' (pos 3)"),
        (lambda p: p.__exit__(1, 2, 3, 4), TypeError, "__exit__() takes exactly 3 positional arguments (4 given)"),
        (lambda p: p.exclusive(1), TypeError, "BindingProbe.exclusive() takes no arguments (1 given)"),
        # A parameter whose default is not None: None is converted and fails.
        (lambda p: p.echo(1, c=None), TypeError, "argument 'c': 'NoneType' object cannot be interpreted as an integer"),
        (lambda p: p.echo(1, 2), TypeError, "argument 'b': 'int' object cannot be cast as 'str'"),
        # Only a TypeError is rewrapped; an OverflowError passes unchanged.
        (lambda p: p.echo(1, c=-1), OverflowError, "can't convert negative int to unsigned"),
        (lambda p: __import__("_vorbix_binding_test").make_probe("q", 5), TypeError,
         "argument 'share_lock_with': 'int' object cannot be cast as 'BindingProbe'"),
        # Conversion runs in parameter order: the first bad argument is reported.
        (lambda p: p.echo(1, 2, -1), TypeError, "argument 'b': "),
    ],
)
def test_binding_errors(probe, call, error, message):
    with pytest.raises(error) as info:
        call(probe)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


class Text(str):
    pass


class MyList(list):
    pass


def f32(x):
    return float(np.float32(x))


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("str", "x", "x"),
        ("str", Text("sub"), "sub"),
        ("str", "\u00e9\u4e2d", "\u00e9\u4e2d"),
        ("u64", 5, 5),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("u64", np.int64(7), 7),
        ("u64", Index(9), 9),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("bool", True, True),
        ("bool", np.bool_(False), False),
        ("f64", 1, 1.0),
        ("f64", Floaty(), 2.5),
        ("f64", np.float32(0.5), 0.5),
        ("f32", 0.1, f32(0.1)),
        ("dict", collections.OrderedDict(a=1), collections.OrderedDict(a=1)),
        ("list", MyList([1]), [1]),
        ("str_seq", ("a", "b"), ["a", "b"]),
        ("str_seq", [Text("a")], ["a"]),
        ("f32_seq", [1, 2.5, np.float32(3)], [1.0, 2.5, 3.0]),
        ("f32_seq", np.arange(3.0), [0.0, 1.0, 2.0]),
        ("f32_seq", np.arange(6, dtype=np.float32)[::2], [0.0, 2.0, 4.0]),
        ("f32_seq", np.array([0.1]), [f32(0.1)]),
        ("f32_seq", array.array("f", [1, 2]), [1.0, 2.0]),
        ("f32_seq", range(3), [0.0, 1.0, 2.0]),
        ("f32_seqs", [[1], (2, 3)], [[1.0], [2.0, 3.0]]),
        ("f32_seqs", np.arange(6.0, dtype=np.float32).reshape(2, 3).T, [[0, 3], [1, 4], [2, 5]]),
        ("f32_seqs", [], []),
    ],
)
def test_extractors_accept(probe, kind, value, expected):
    result = probe.kinds(**{kind: value})[kind]
    assert result == expected
    if kind == "bool":
        assert type(result) is bool


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        ("str", 5, TypeError, "argument 'str': 'int' object cannot be cast as 'str'"),
        ("str", b"x", TypeError, "argument 'str': 'bytes' object cannot be cast as 'str'"),
        ("str", "\ud800", UnicodeEncodeError, None),
        ("u64", 1.5, TypeError, "argument 'u64': 'float' object cannot be interpreted as an integer"),
        ("u64", "5", TypeError, "argument 'u64': "),
        ("u64", -1, OverflowError, None),
        ("u64", 2**64, OverflowError, None),
        ("u32", 2**32, OverflowError, "out of range integral type conversion attempted"),
        ("bool", 1, TypeError, "argument 'bool': 'int' object cannot be cast as 'bool'"),
        ("bool", np.int64(1), TypeError, "argument 'bool': "),
        ("f64", "1", TypeError, "argument 'f64': must be real number, not str"),
        ("f64", BadFloat(), ZeroDivisionError, "no float here"),
        ("f64", 2**1100, OverflowError, None),
        ("dict", [], TypeError, "argument 'dict': 'list' object cannot be cast as 'dict'"),
        ("list", (1,), TypeError, "argument 'list': 'tuple' object cannot be cast as 'list'"),
        ("str_seq", "ab", TypeError, "argument 'str_seq': 'str' object cannot be read as a sequence"),
        ("str_seq", [1], TypeError, "argument 'str_seq': 'int' object cannot be cast as 'str'"),
        ("str_seq", 5, TypeError, "argument 'str_seq': 'int' object cannot be cast as 'Sequence'"),
        ("f32_seq", "ab", TypeError, "argument 'f32_seq': 'str' object cannot be read as a sequence"),
        ("f32_seq", ["x"], TypeError, "argument 'f32_seq': must be real number, not str"),
        ("f32_seq", {1: 2}, TypeError, "argument 'f32_seq': 'dict' object cannot be cast as 'Sequence'"),
        ("f32_seq", (i for i in [1]), TypeError, "argument 'f32_seq': 'generator' object cannot be cast"),
        ("f32_seqs", [1.0], TypeError, "argument 'f32_seqs': 'float' object cannot be cast as 'Sequence'"),
        ("f32_seqs", ["ab"], TypeError, "argument 'f32_seqs': 'str' object cannot be read as a sequence"),
    ],
)
def test_extractors_refuse(probe, kind, value, error, message):
    with pytest.raises(error) as info:
        probe.kinds(**{kind: value})
    assert type(info.value) is error
    if message is not None:
        assert str(info.value).startswith(message)


def test_sequence_shrinking_during_conversion(probe):
    # An element's __float__ empties the list it is read from: the walk must
    # notice instead of reading freed items.
    values = [0.0, None, 2.0, 3.0]

    class Shrinker:
        def __float__(self):
            values.clear()
            return 1.0

    values[1] = Shrinker()
    with pytest.raises(IndexError):
        probe.kinds(f32_seq=values)


# --- Types, properties and slots ------------------------------------------------


def test_type_identity_and_construction(probe):
    cls = type(probe)
    assert cls is t.BindingProbe
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "BindingProbe"
    assert cls.__qualname__ == "BindingProbe"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):

        class Sub(cls):  # noqa: F841
            pass

    # Methods from both registered groups are gathered.
    assert probe.write_with_gil() == 1 and probe.writes() == 1


def test_properties(probe):
    probe.value = 5
    assert probe.value == 5
    probe.value = 0
    assert probe.value == 0
    with pytest.raises(OverflowError):
        probe.value = -1
    with pytest.raises(TypeError, match="^argument 'value': 'str' object cannot be interpreted"):
        probe.value = "x"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del probe.value
    assert probe.name == "p"
    with pytest.raises(AttributeError):
        probe.name = "q"
    with pytest.raises(AttributeError):
        probe.no_such_attribute = 1


def test_slots(probe):
    assert len(probe) == 0 and not probe
    probe.set_items(["a", "b"])
    assert len(probe) == 2 and bool(probe)
    assert "a" in probe and "z" not in probe
    with pytest.raises(TypeError, match="^argument 'id': 'int' object cannot be cast as 'str'$"):
        5 in probe
    it = iter(probe)
    # The iterator type is created lazily, at the first iteration.
    assert type(it).__name__ == "BindingProbeIterator"
    assert iter(it) is it
    assert list(it) == ["a", "b"]
    with pytest.raises(StopIteration):
        next(it)
    assert not hasattr(t, "BindingProbeIterator")


def test_conflicting_groups_fail_type_creation():
    with pytest.raises(SystemError, match="two method groups fill mp_length of ConflictingProbe"):
        t.make_conflicting_type()


def test_held_references_take_part_in_garbage_collection():
    collected = []

    class Node:
        def __del__(self):
            collected.append(True)

    p = t.make_probe("cycle")
    node = Node()
    node.probe = p
    p.hold(node)
    del p, node
    gc.collect()
    assert collected == [True]


# --- Internal errors --------------------------------------------------------------


def run_with_timeout(fn, timeout=5.0):
    result = {}

    def target():
        try:
            result["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - reported to the test
            result["error"] = e

    th = threading.Thread(target=target, daemon=True)
    th.start()
    th.join(timeout)
    assert not th.is_alive(), "call did not finish: a lock was left held"
    if "error" in result:
        raise result["error"]
    return result.get("value")


def test_invariant_violation_raises_after_locks_are_released(probe):
    with pytest.raises(SystemError, match="probe invariant"):
        probe.fail_invariant_locked()
    # Both the store lock and the borrow were released on the way out.
    assert run_with_timeout(probe.write_with_gil) == 1
    probe.exclusive()
    with pytest.raises(SystemError, match=r"^plain C\+\+ failure$"):
        probe.throw_runtime_error()


# --- Borrows and the store lock -------------------------------------------------


def start(fn, *args):
    th = threading.Thread(target=fn, args=args, daemon=True)
    th.start()
    return th


def test_exclusive_borrow_meets_a_running_method(probe):
    th = start(probe.park, False)
    probe.wait_parked()  # a method that released the interpreter lock, still running
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.exclusive()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.value = 3
    # Shared borrows coexist.
    assert probe.echo(1)[0] == 1
    probe.unpark()
    th.join(5)
    probe.exclusive()
    probe.value = 3
    assert probe.value == 3


def test_waiting_for_the_store_lock_keeps_other_threads_running(probe):
    # A holds the store lock with the interpreter lock released (a long batch);
    # B takes the lock through the guard with the interpreter lock held (a
    # single-record write). While B waits, plain Python code must keep running.
    stamps = {}

    def writer_b():
        # The count B sees under the lock tells whether A's write came first.
        stamps["b_write"] = probe.write_with_gil()

    a = start(probe.park, True)
    probe.wait_parked()
    b = start(writer_b)
    probe.await_lock_waiters(0, 1)
    # B is queued for the store lock; this thread runs Python meanwhile, and B
    # is still waiting afterwards.
    assert sum(1 for _ in range(100_000)) == 100_000
    assert probe.lock_waiters() == (0, 1) and b.is_alive()
    probe.unpark()
    a.join(5)
    b.join(5)
    assert not a.is_alive() and not b.is_alive()
    assert stamps["b_write"] == 2
    assert probe.writes() == 2


def test_exclusive_borrower_gives_its_borrow_back_while_waiting():
    p = t.make_probe("p")
    sharer = t.make_probe("q", p)  # holds the same lock without borrowing p
    holder = start(sharer.park, True)
    sharer.wait_parked()
    waiter_errors = []

    def exclusive():
        try:
            p.exclusive()
        except RuntimeError as e:
            waiter_errors.append(e)

    waiter = start(exclusive)
    p.await_lock_waiters(0, 1)
    # The waiting exclusive borrower does not make ordinary calls fail.
    assert p.echo(7)[0] == 7
    sharer.unpark()
    holder.join(5)
    waiter.join(5)
    assert waiter_errors == []
    assert p.writes() == 1 and sharer.writes() == 1


def test_exclusive_borrower_fails_when_a_borrow_got_in_while_it_waited():
    p = t.make_probe("p")
    sharer = t.make_probe("q", p)
    holder = start(sharer.park, True)
    sharer.wait_parked()
    errors = []

    def exclusive():
        try:
            p.exclusive()
        except RuntimeError as e:
            errors.append(str(e))

    waiter = start(exclusive)
    p.await_lock_waiters(0, 1)
    # A method of p that releases the interpreter lock starts meanwhile and is
    # still running when the lock frees up.
    parked = start(p.park, False)
    p.wait_parked()
    sharer.unpark()
    holder.join(5)
    waiter.join(5)
    assert errors == ["Already borrowed"]
    # The store lock was given back.
    assert run_with_timeout(sharer.write_with_gil) == 2
    p.unpark()
    parked.join(5)


# --- Module initialisation ------------------------------------------------------


def test_module_attributes_follow_registration_order():
    names = [n for n in dir(t) if not n.startswith("__")]
    assert sorted(names) == sorted(t.__all__)
    assert t.__all__[:4] == ["make_probe", "BindingProbe", "make_conflicting_type", "add_module_attribute"]
    assert [n for n in vars(t) if not n.startswith("__")] == t.__all__


def test_add_module_attribute_rules():
    import types

    m = types.ModuleType("m")
    t.add_module_attribute(m, "x", 1)
    t.add_module_attribute(m, "y", 2)
    assert m.__all__ == ["x", "y"] and m.x == 1 and m.y == 2
    m2 = types.ModuleType("m2")
    m2.__all__ = ("a",)
    with pytest.raises(TypeError, match="__all__"):
        t.add_module_attribute(m2, "x", 1)
    assert not hasattr(m2, "x")


@pytest.mark.parametrize("name", ["_vorbix_binding_test", "vorbix"])
def test_reimport_returns_the_same_module(name):
    first = __import__(name)
    del sys.modules[name]
    try:
        second = __import__(name)
    finally:
        sys.modules[name] = first
    assert second is first


@pytest.mark.parametrize("name", ["_vorbix_binding_test", "vorbix"])
def test_subinterpreter_import_is_refused(name, tmp_path):
    # A fresh process: the module is imported by the main interpreter first,
    # then by a sub-interpreter.
    out = tmp_path / "result.txt"
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {BUILD_DIR!r})
        try:
            import _testcapi
            run = _testcapi.run_in_subinterp
        except (ImportError, AttributeError):
            print("skip")
            raise SystemExit(0)
        import {name}
        code = '''
        import sys
        sys.path.insert(0, {BUILD_DIR!r})
        try:
            import {name}
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        open({str(out)!r}, "w").write(result)
        '''
        import textwrap
        run(textwrap.dedent(code))
        print("ran")
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.strip() == "skip":
        pytest.skip("no sub-interpreter API in this CPython")
    assert out.read_text().startswith("ImportError: module '%s' can only be imported" % name)


def test_vorbix_import_is_warning_free():
    script = "import vorbix; print([n for n in vars(vorbix) if not n.startswith('__')])"
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", script],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": BUILD_DIR},
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['open', 'VectorDatabase', 'VectorDatabaseIdIterator']"
