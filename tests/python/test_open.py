"""`open`: its checks in order, its derived settings, and the four roads
(in memory, a regular file, an existing store, a new store)."""
import math
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorbix
from conftest import available, random_vectors

MEM = ":memory:"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"m": 3}, "m must be between 4 and 64, got 3"),
        ({"m": 65}, "m must be between 4 and 64, got 65"),
        # m is checked before quantization, which is checked before ef_construction.
        ({"m": 3, "quantization": 1, "ef_construction": 1}, "m must be between 4 and 64, got 3"),
        ({"quantization": "int8"}, "Unknown quantization mode: 'int8'. Valid: True, 'sq8'"),
        ({"quantization": 1}, "quantization must be True, False, or 'sq8'"),
        ({"quantization": 1, "m": 16, "ef_construction": 8}, "quantization must be True, False, or 'sq8'"),
        ({"m": 16, "ef_construction": 8}, "ef_construction (8) must be >= m (16)"),
        ({"m": 16, "ef_construction": 8, "metric": "cos"}, "ef_construction (8) must be >= m (16)"),
        ({"metric": "cos"}, "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"metric": "COS", "multi_vector": 1}, "Unknown metric: 'COS'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"multi_vector": 1}, "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}"),
        ({"multi_vector": "yes"}, "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}"),
        # Multi-vector with quantization fails before the metric/quantization check.
        ({"multi_vector": True, "quantization": True, "metric": "cosine"}, "Multi-vector stores don't support quantization yet"),
        ({"quantization": True, "metric": "cosine"}, "Quantization only supports L2 distance, got metric='cosine'"),
        ({"quantization": "sq8", "metric": "IP"}, "Quantization only supports L2 distance, got metric='IP'"),
        ({"dimensions": 2**32}, "dimensions overflow u32"),
    ],
)
def test_checks_in_order(kwargs, message):
    with pytest.raises(ValueError) as info:
        vorbix.open(MEM, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"m": 4},
        {"m": 64},
        {"ef_construction": 8},
        {"quantization": "SQ8"},
        {"quantization": "Scalar"},
        {"quantization": np.bool_(True)},
        {"quantization": False, "metric": "cosine"},
        {"quantization": True, "metric": "Euclidean"},
        {"metric": "Cosine"},
        {"metric": "dot"},
        {"metric": "ip"},
        {"dimensions": 2**32 - 1},
        # config: only "hnsw" is read, and only on the new-store road.
        {"config": {"hnsw": [1], "other": object()}},
    ],
)
def test_accepted(kwargs):
    vorbix.open(MEM, **kwargs)


@pytest.mark.parametrize(
    "value, error",
    [
        ({"repetitions": None}, TypeError),
        ({"seed": None}, TypeError),
        ({"partition_bits": 256}, OverflowError),
        ({"d_proj": -1}, OverflowError),
        ({"pool_factor": "2"}, TypeError),
    ],
)
def test_multi_vector_dict_values_raise_their_own_errors(value, error):
    with pytest.raises(error) as info:
        vorbix.open(MEM, multi_vector=value)
    assert not str(info.value).startswith("argument")


def test_default_dimensions_fix_the_store():
    db = vorbix.open(MEM)
    assert db.dimensions == 128
    with pytest.raises(ValueError, match="dimension mismatch"):
        db.set("a", [1.0, 2.0])
    assert db.set("a", [0.5] * 128) == 1
    assert vorbix.open(MEM, dimensions=0).dimensions == 128


def test_settings_reach_the_store():
    db = vorbix.open(MEM, dimensions=3, metric="cosine", ef_search=7)
    assert db.ef_search == 7
    db.set("a", [1.0, 0.0, 0.0])
    hit = db.search([0.0, 1.0, 0.0], 1)[0]
    assert hit["distance"] == pytest.approx(1.0) and hit["score"] == pytest.approx(0.0)


@pytest.mark.parametrize("oversample", [float("nan"), -1.0, 1e30, 1])
def test_unbounded_oversample_on_a_quantized_store(oversample):
    db = vorbix.open(MEM, dimensions=8, quantization=True, oversample=oversample)
    db.set(ids=[f"id{i}" for i in range(300)], vectors=random_vectors(300, 8))
    assert len(db.search(random_vectors(1, 8, seed=3)[0], 10)) == 10


def test_huge_k_and_ef_give_every_record():
    db = vorbix.open(MEM, dimensions=4)
    db.set(ids=[f"id{i}" for i in range(200)], vectors=random_vectors(200, 4))
    hits = db.search([0.1, 0.2, 0.3, 0.4], 2**64 - 1, ef=2**64 - 1)
    assert len(hits) == 200 and len({h["id"] for h in hits}) == 200


def test_regular_file_opens_in_memory_and_writes_nothing(tmp_path):
    p = tmp_path / "plain.txt"
    p.write_bytes(b"keep")
    db = vorbix.open(str(p), dimensions=2, multi_vector=True)
    assert db.is_multi_vector is False
    db.set("a", [1.0, 2.0])
    db.flush()
    db.close()
    assert sorted(os.listdir(tmp_path)) == ["plain.txt"]
    assert p.read_bytes() == b"keep"


def test_a_path_with_a_null_byte_is_refused(tmp_path):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        vorbix.open(str(tmp_path / "db") + "\0tail", dimensions=2)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("folder, reason", [("missing", "No such file or directory"),
                                            ("plain.txt", "Not a directory")])
def test_an_open_that_cannot_create_its_files_names_them(tmp_path, folder, reason):
    (tmp_path / "plain.txt").write_bytes(b"keep")
    path = str(tmp_path / folder / "db")
    with pytest.raises(RuntimeError) as info:
        vorbix.open(path, dimensions=2)
    assert str(info.value) == f"Cannot open database at {path}: open {path}.vorb.tmp: {reason}"
    assert sorted(os.listdir(tmp_path)) == ["plain.txt"]


@pytest.mark.parametrize(
    "config, message",
    [
        ({"hnsw": [1]}, "'hnsw' must be a dict"),
        ({"hnsw": {"m": 3}}, "m must be between 4 and 64, got 3"),
        ({"hnsw": {"m": 70}}, "m must be between 4 and 64, got 70"),
    ],
)
def test_hnsw_config_checks_on_a_new_store(tmp_path, config, message):
    with pytest.raises(ValueError) as info:
        vorbix.open(str(tmp_path / "db"), config=config)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_hnsw_config_is_checked_with_the_top_level_arguments(tmp_path):
    with pytest.raises(ValueError, match=r"^ef_construction \(16\) must be >= m \(32\)$"):
        vorbix.open(str(tmp_path / "db"), m=32, config={"hnsw": {"ef_construction": 16}})
    with pytest.raises(TypeError):
        vorbix.open(str(tmp_path / "db"), config={"hnsw": {"ef_search": "wide"}})
    assert os.listdir(tmp_path) == []


def test_multi_vector_in_memory():
    db = available(vorbix.open, MEM, dimensions=4, multi_vector={"d_proj": None})
    assert db.is_multi_vector and db.dimensions == 4


# --- Roads on disk ----------------------------------------------------------------


def test_new_store_reopens_as_existing(open_path, tmp_path):
    db = open_path(dimensions=4, metric="cosine", m=8)
    db.set("a", [1.0, 0.0, 0.0, 0.0], {"k": 1})
    db.close()
    # The stored settings stay in force; the new arguments are ignored.
    again = vorbix.open(str(tmp_path / "db"), dimensions=9, metric="l2", quantization=True)
    assert again.dimensions == 4
    hit = again.search([0.0, 1.0, 0.0, 0.0], 1)[0]
    assert hit["id"] == "a" and hit["score"] == pytest.approx(1.0 - hit["distance"])


def test_existing_single_vector_store_refuses_multi_vector(open_path, tmp_path):
    open_path(dimensions=4).close()
    with pytest.raises(ValueError, match="^Cannot open existing single-vector database with multi_vector=True$"):
        vorbix.open(str(tmp_path / "db"), multi_vector=True)
    # The refused store let go of its lock.
    vorbix.open(str(tmp_path / "db")).close()


def test_empty_directory_takes_the_new_store_settings(open_path, tmp_path):
    (tmp_path / "dir").mkdir()
    db = open_path("dir", dimensions=4, metric="cosine")
    db.set("a", [1.0, 0.0, 0.0, 0.0])
    hit = db.search([0.0, 1.0, 0.0, 0.0], 1)[0]
    assert hit["score"] == pytest.approx(1.0 - hit["distance"])
    (tmp_path / "qdir").mkdir()
    q = open_path("qdir", dimensions=4, quantization=True)
    q.set(ids=["a", "b"], vectors=[[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]])
    q.flush()
    with open(tmp_path / "qdir.vorb", "rb") as f:
        assert f.read(21)[20] == 1


def test_multi_vector_store_reopens_with_its_token_dimensions(open_path, tmp_path):
    db = open_path(dimensions=128, multi_vector=True)
    assert db.dimensions == 128
    db.set([{"id": "a", "vectors": [[0.1] * 128, [0.2] * 128]}])
    db.close()
    # The stored settings win over the arguments, as for any store.
    again = vorbix.open(str(tmp_path / "db"), dimensions=4)
    assert again.is_multi_vector and again.dimensions == 128
    assert again.info()["dimensions"] != 128  # the encoded width
    child = again.collection("c")
    assert child.dimensions == 128
    child.set("x", [0.5] * 128)


def test_a_store_locked_by_another_process(open_path, tmp_path):
    open_path(dimensions=2).close()
    path = str(tmp_path / "db")
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys, vorbix
            db = vorbix.open({path!r})
            print("ready", flush=True)
            sys.stdin.read()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)},
    )
    try:
        assert holder.stdout.readline().strip() == "ready"
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            vorbix.open(path)
    finally:
        holder.communicate("", timeout=30)
    vorbix.open(path).close()


def test_a_store_this_process_holds_says_so(open_path, tmp_path):
    path = str(tmp_path / "db")
    # A with block flushes and does not close: the object still holds the store.
    with open_path(dimensions=2) as db:
        db.set("a", [1.0, 0.0])
    for again in (lambda: vorbix.open(path), lambda: vorbix.open(path + ".vorb", dimensions=2)):
        with pytest.raises(RuntimeError,
                           match="^Database is already open in this process: close it first$"):
            again()
    db.close()
    reopened = vorbix.open(path)
    assert reopened.get("a") is not None


# A child that maps its storage file by flushing, with the worker pool started by a batch, and
# then ends without closing: by os._exit, or killed by SIGKILL.
ENDING_CHILD = textwrap.dedent("""
    import os, signal, sys, vorbix
    path, ending = sys.argv[1], sys.argv[2]
    db = vorbix.open(path, dimensions=4)
    n = len(db)
    db.set(ids=[f"b{n}-{i}" for i in range(200)],
           vectors=[[float(i), float(n), 1.0, 2.0] for i in range(200)])
    db.flush()
    db.set(f"s{n}", [1.0, 2.0, 3.0, float(n)])
    if ending == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(0)
""")


@pytest.mark.parametrize("ending", ["exit", "kill"])
def test_a_store_opens_at_once_after_its_process_ended(open_path, tmp_path, ending):
    open_path(dimensions=4).close()
    path = str(tmp_path / "db")
    env = {**os.environ, "PYTHONPATH": os.path.dirname(vorbix.__file__)}
    for round_ in range(20):
        done = subprocess.run([sys.executable, "-c", ENDING_CHILD, path, ending], env=env,
                              timeout=60)
        expected = 0 if ending == "exit" else -signal.SIGKILL
        assert done.returncode == expected, f"round {round_}"
        # No wait between the child's end and this open: its lock must be gone already.
        db = vorbix.open(path)
        assert len(db) == 201 * (round_ + 1), f"round {round_}"
        db.close()
