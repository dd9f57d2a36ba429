"""Multi-vector stores on a path after a SIGKILL: a store killed before its first flush reopens as
the same multi-vector store, with its token dimensions and its records; and each record comes
back with exactly its last flushed tokens when no call since rewrote them (a metadata update
does not), and with none when one did, checked by MaxSim against a model. The child kills itself
once its calls have returned, so no timing decides what it did."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorbix
from conftest import available, child_env

TOKEN_DIMS = 16


def run_killed(script, *args):
    """Runs `script` in a child that SIGKILLs itself at its end; the child's stderr on failure."""
    body = textwrap.dedent(script) + "\nimport os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n"
    child = subprocess.run([sys.executable, "-c", body, *map(str, args)], env=child_env(),
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == -9, child.stderr


def tokens_of(seed, count=4):
    rng = np.random.default_rng(seed)
    t = rng.standard_normal((count, TOKEN_DIMS)).astype(np.float32)
    return t / np.linalg.norm(t, axis=1, keepdims=True)


def maxsim(query, doc):
    return float(np.sum(np.max(query @ doc.T, axis=1)))


def test_a_store_killed_before_its_first_flush_reopens_as_itself(tmp_path):
    path = str(tmp_path / "db")
    run_killed(f"""
        import sys
        import numpy as np
        import vorbix
        db = vorbix.open(sys.argv[1], dimensions={TOKEN_DIMS}, multi_vector=True)
        db.set([{{"id": "a", "vectors": np.eye({TOKEN_DIMS}, dtype=np.float32)[:3],
                  "metadata": {{"k": 1}}}}])
    """, path)
    db = available(vorbix.open, path, dimensions=TOKEN_DIMS, multi_vector=True)
    assert (db.is_multi_vector, db.dimensions, len(db)) == (True, TOKEN_DIMS, 1)
    assert db.get("a")["metadata"] == {"k": 1}
    # A collection made now has the token dimensions too.
    child = db.collection("c")
    assert child.dimensions == TOKEN_DIMS
    child.set("x", [0.5] * TOKEN_DIMS)
    child.close()
    db.close()
    # Reopened without arguments, flushed by now: the same store still.
    again = vorbix.open(path)
    assert (again.is_multi_vector, again.dimensions, len(again)) == (True, TOKEN_DIMS, 1)
    assert again.collection("c").dimensions == TOKEN_DIMS


RECORDS = 300
RESET = range(10, 50)  # set again with new tokens


def test_each_record_keeps_its_flushed_tokens_unless_rewritten(tmp_path):
    path = str(tmp_path / "db")
    run_killed(f"""
        import sys
        import numpy as np
        import vorbix

        def tokens_of(seed, count=4):
            rng = np.random.default_rng(seed)
            t = rng.standard_normal((count, {TOKEN_DIMS})).astype(np.float32)
            return t / np.linalg.norm(t, axis=1, keepdims=True)

        db = vorbix.open(sys.argv[1], dimensions={TOKEN_DIMS}, multi_vector=True)
        db.set([{{"id": f"d{{i}}", "vectors": tokens_of(i), "metadata": {{"v": 0}}}}
                for i in range({RECORDS})])
        db.flush()
        db.update("d1", metadata={{"u": 1}})
        db.update("d10", metadata={{"u": 10}})  # then set again below
        for i in range({RESET.start}, {RESET.stop}):
            db.set([{{"id": f"d{{i}}", "vectors": tokens_of(10_000 + i), "metadata": {{"v": 1}}}}])
        db.update("d11", metadata={{"u": 11}})  # after its tokens were rewritten
    """, path)

    metadata = {f"d{i}": {"v": 0} for i in range(RECORDS)}
    for i in RESET:
        metadata[f"d{i}"] = {"v": 1}
    metadata.update({"d1": {"u": 1}, "d11": {"u": 11}})
    # Tokens written since the flush are lost: those records come back without any.
    model = {f"d{i}": tokens_of(i) for i in range(RECORDS) if i not in RESET}

    for attempt in ("after the kill", "after a flush and a reopen"):
        db = available(vorbix.open, path, dimensions=TOKEN_DIMS, multi_vector=True)
        assert {r["id"]: r["metadata"] for r in db} == metadata, attempt
        # Every record with tokens is scored, and no other: a query reaches them all.
        probe = tokens_of(99_999, 8)
        hits = db.search(probe, 2 * RECORDS)
        assert {h["id"] for h in hits} == set(model), attempt
        for h in hits:
            assert h["distance"] == pytest.approx(-maxsim(probe, model[h["id"]]), abs=1e-4)
        # Old tokens find no record that got new ones.
        for i in list(RESET)[:5] + [1]:
            top = db.search(tokens_of(i), 1)[0]
            if f"d{i}" in model:
                assert top["id"] == f"d{i}", attempt
                assert top["distance"] == pytest.approx(-4.0, abs=1e-4)
            else:
                assert top["id"] != f"d{i}", attempt
        db.close()
