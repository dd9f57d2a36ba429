"""The type stub against the module: the same public names, the same parameters in the same order
with the same defaults, read-only properties where the module has them, typed programs that
`mypy --strict` (and pyright, when it is installed) accept and that run, while the calls they must
refuse are refused.

The stub checked is the one type checkers see: beside an installed module its stub package
(vorbix-stubs), beside a build tree's module the source tree's python/vorbix.pyi."""
import ast
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import vorbix

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALLED_STUB = os.path.join(os.path.dirname(vorbix.__file__), "vorbix-stubs", "__init__.pyi")
SOURCE_STUB = os.path.join(REPO, "python", "vorbix.pyi")
STUB = INSTALLED_STUB if os.path.isfile(INSTALLED_STUB) else SOURCE_STUB


def stub_tree():
    with open(STUB) as f:
        return ast.parse(f.read())


def stub_names(body):
    """The functions, classes and properties of a module or class body, by name: ("function",
    node), ("class", node), ("property", settable)."""
    names = {}
    for node in body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = ("class", node)
        elif isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            if "property" in decorators:
                names[node.name] = ("property", False)
            elif f"{node.name}.setter" in decorators:
                names[node.name] = ("property", True)
            else:
                names[node.name] = ("function", node)
    return names


def stub_parameters(node, method):
    """(name, kind, default) of each parameter (after the receiver of a method), as inspect
    gives them."""
    args = node.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    params = [(a.arg, kind, d) for (a, kind), d in zip(positional, defaults)]
    params += [(a.arg, inspect.Parameter.KEYWORD_ONLY,
                inspect.Parameter.empty if d is None else ast.literal_eval(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return params[1:] if method else params


def runtime_parameters(function, method):
    params = list(inspect.signature(function).parameters.values())
    if method:
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def comparable(params):
    # A default of 1.0 is not one of 1; the names of positional-only parameters are no part of a
    # call.
    return [(None if kind == inspect.Parameter.POSITIONAL_ONLY else name, kind,
             (type(default), default)) for name, kind, default in params]


def test_the_stub_names_what_the_module_holds():
    tree = stub_tree()
    names = stub_names(tree.body)
    public = {name for name in names if not name.startswith("_")}
    assert public == {name for name in vars(vorbix) if not name.startswith("__")}
    declared_all = [ast.literal_eval(node.value) for node in tree.body
                    if isinstance(node, ast.Assign) and ast.unparse(node.targets[0]) == "__all__"]
    assert declared_all == [vorbix.__all__]
    assert names["open"][0] == "function"
    for cls in (vorbix.VectorDatabase, vorbix.VectorDatabaseIdIterator):
        members = stub_names(names[cls.__name__][1].body)
        runtime = {name for name, value in vars(cls).items()
                   if callable(value) or inspect.isgetsetdescriptor(value)}
        assert set(members) == runtime, cls.__name__


def test_every_signature_matches():
    names = stub_names(stub_tree().body)
    entries = [("open", vorbix.open, names["open"][1], False)]
    for cls in (vorbix.VectorDatabase, vorbix.VectorDatabaseIdIterator):
        members = stub_names(names[cls.__name__][1].body)
        entries += [(f"{cls.__name__}.{name}", value, members[name][1], True)
                    for name, value in vars(cls).items() if callable(value)]
    mismatches = [name for name, function, node, method in entries
                  if comparable(stub_parameters(node, method)) !=
                  comparable(runtime_parameters(function, method))]
    assert mismatches == []


def test_read_only_properties_match():
    members = stub_names(stub_names(stub_tree().body)["VectorDatabase"][1].body)
    db = vorbix.open(":memory:", dimensions=2)
    for name, value in vars(vorbix.VectorDatabase).items():
        if not inspect.isgetsetdescriptor(value):
            continue
        try:
            setattr(db, name, getattr(db, name))
            settable = True
        except AttributeError:
            settable = False
        assert members[name] == ("property", settable), name


# Each line must draw a mypy error; the comment says why it is wrong.
REFUSED = """\
    import numpy as np
    import vorbix

    db = vorbix.open(":memory:", dimensions=2)
    db.search([0.1, 0.2], k="3")  # k is an int
    name: str = vorbix.open(":memory:")  # open gives a database
    db.get_edges("a", direction="Both")  # the directions are lower-case
    db.set("a", "0.1 0.2")  # a vector is not a string
    db.search([0.1, 0.2], 1)[0]["distnce"]  # a hit has no such key
    db.dimensions = 3  # read-only
    vorbix.VectorDatabaseIterator  # not a module attribute
    db.count("kind")  # a filter is a dict
    db.search_text("milk")  # k is required
    db.set(ids=["a"], vectors=np.zeros((1, 2), dtype=np.float32), metadatas=({},))  # a list
    db.delete_collection(name=None)  # a name is a str
    for record in db: record.upper()  # records are dicts
"""


# Programs written as a caller writes them: each must pass `mypy --strict` and pyright, and run.
ACCEPTED = {
    # A multi-vector query held in a variable of its own type.
    "tokens.py": """\
        import vorbix

        db = vorbix.open(":memory:", dimensions=16, multi_vector=True)
        db.set([{"id": "a", "vectors": [[0.1] * 16, [0.2] * 16]}])
        tokens: list[list[float]] = [[0.1] * 16, [0.3] * 16]
        print(db.search(tokens, k=1)[0]["id"])
        """,
    # Items, metadata and edges typed as the caller's own TypedDicts.
    "items.py": """\
        from typing import TypedDict

        import vorbix


        class Meta(TypedDict):
            kind: str
            year: int


        class Item(TypedDict):
            id: str
            vector: list[float]
            metadata: Meta


        class Edge(TypedDict):
            from_id: str
            to_id: str
            edge_type: str


        def load(db: vorbix.VectorDatabase, items: list[Item]) -> int:
            return db.set(items)


        db = vorbix.open(":memory:", dimensions=2)
        meta: Meta = {"kind": "x", "year": 2024}
        items: list[Item] = [{"id": "a", "vector": [0.1, 0.2], "metadata": meta}]
        metas: list[Meta] = [meta]
        weights: dict[int, int] = {3: 1}
        edges: list[Edge] = [{"from_id": "a", "to_id": "b", "edge_type": "t"}]
        print(load(db, items), db.set(ids=["b"], vectors=[[0.2, 0.1]], metadatas=metas))
        db.set("c", [0.3, 0.3], meta)
        db.update("c", metadata=meta)
        db.set_sparse("a", weights)
        print(db.add_edges(edges), db.count({"kind": "x"}))
        """,
}


def mypy(files, tmp_path):
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
               "--python-executable", sys.executable, *files]
    env = dict(os.environ)
    if STUB == SOURCE_STUB:
        env["MYPYPATH"] = os.path.dirname(SOURCE_STUB)
    # Run outside the source tree, so that no configuration file of it applies.
    return subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, env=env).stdout


def test_mypy_strict_passes_the_example_and_refuses_wrong_calls(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("numpy")
    refused = tmp_path / "refused.py"
    refused.write_text(textwrap.dedent(REFUSED))
    example = os.path.join(REPO, "examples", "typed_example.py")
    out = mypy([example, str(refused)], tmp_path)
    assert not [line for line in out.splitlines() if line.startswith(example)], out
    flagged = {int(m) for m in re.findall(r"^refused\.py:(\d+): error", out, re.M)}
    lines = textwrap.dedent(REFUSED).splitlines()
    expected = {n for n, line in enumerate(lines, 1) if "#" in line}
    assert flagged == expected, "\n".join(
        [f"not refused: {lines[n - 1]}" for n in sorted(expected - flagged)] + [out])


def write_programs(tmp_path):
    paths = []
    for name, text in ACCEPTED.items():
        path = tmp_path / name
        path.write_text(textwrap.dedent(text))
        paths.append(str(path))
    return paths


def test_the_typed_programs_run(tmp_path):
    for path in write_programs(tmp_path):
        result = subprocess.run([sys.executable, path], capture_output=True, text=True)
        assert result.returncode == 0, (path, result.stderr)


def test_mypy_strict_accepts_the_typed_programs(tmp_path):
    pytest.importorskip("mypy")
    out = mypy(write_programs(tmp_path), tmp_path)
    assert "error" not in out, out


def test_pyright_accepts_the_typed_programs(tmp_path):
    pyright = shutil.which("pyright")
    if pyright is None:
        pytest.skip("pyright is not installed")
    paths = write_programs(tmp_path)
    # The checker's standard rules, in a folder where no configuration of the source tree
    # applies; beside a build tree's module the stub is the source tree's.
    config = {"typeCheckingMode": "standard", "pythonPath": sys.executable}
    if STUB == SOURCE_STUB:
        config["stubPath"] = os.path.dirname(SOURCE_STUB)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config))
    result = subprocess.run([pyright, *paths], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
