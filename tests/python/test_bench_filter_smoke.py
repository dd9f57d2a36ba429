"""Smoke test of the filtered-search benchmark script bench/filter_compare.py: a
tiny run of this database alone must write every figure. Timings are never
checked; the peer is not run."""
import json
import subprocess
import sys
from pathlib import Path

import vorbix  # noqa: F401 - the script's children import the same module

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "bench" / "filter_compare.py"


def test_small_run_writes_recall_sweep_counts_and_ranges(tmp_path):
    out = tmp_path / "out"
    command = [sys.executable, str(SCRIPT), "--sizes", "3000", "--sets", "synthetic",
               "--queries", "20", "--rounds", "1", "--no-peer", "--counts-n", "4000",
               "--out", str(out)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    results = json.loads((out / "filter_compare.json").read_text())["results"]
    ours = results["synthetic 3000x64"]["new"]
    shares = {"0.1%", "1%", "5%", "10%"}
    assert set(ours["default"]) == shares and set(ours["sweep"]) == shares
    for share in shares:
        assert 0.0 <= ours["default"][share]["recall"] <= 1.0
        assert [p["ef"] for p in ours["sweep"][share]] == [10, 20, 40, 100, 200, 400]
    counts = results["counts"]["new"]
    for name in ("search_one_match_us", "count_one_match_us", "delete_one_match_us",
                 "range_50%_us", "equality_50%_us", "range_10%_us", "equality_10%_us"):
        assert counts[name] > 0
    assert "count / search (one match)" in run.stdout
