"""Smoke test of the filtered-roads benchmark script bench/filtered_roads.py: a tiny run of this
database alone must write every figure. Timings are never checked."""
import json
import subprocess
import sys
from pathlib import Path

import vorbix  # noqa: F401 - the script's children import the same module

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "bench" / "filtered_roads.py"


def test_small_run_writes_hits_rotation_and_defaults(tmp_path):
    out = tmp_path / "out"
    command = [sys.executable, str(SCRIPT), "--rotation-n", "2000", "--defaults-n", "2000",
               "--queries", "10", "--rounds", "1", "--hit-seeds", "1", "--out", str(out),
               "--cache", str(tmp_path / "cache")]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    results = json.loads((out / "filtered_roads.json").read_text())["results"]
    hits = results["hits"]["new"]
    assert (hits["ip3_all"], hits["ip3_ne"]) == (2400, 1920)
    assert (hits["sparse_ne"], hits["sparse_not"], hits["hybrid_zero_nearest"]) == (5, 5, "d0")
    for ef in ("10", "40", "100", "400"):
        point = results["rotation"]["new"][ef]
        assert point["us"] > 0 and 0.0 <= point["recall"] <= 1.0
    assert set(results["defaults"]["new"]) == {"none", "10%", "1%"}
    assert "time at ef 10 / time at ef 400" in (out / "filtered_roads.md").read_text()
