"""Smoke test of the peer benchmark script bench/compare.py: a tiny run of this
database alone must write a complete compare.md and compare.json. Timing is
never checked; the peers are not run, so their targets are "not measured"."""
import importlib.util
import json
import os
import re
import subprocess
import sys

import vorbix  # noqa: F401 - the script's children import the same module

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "bench", "compare.py")

COLUMNS = ["system", "insert vec/s", "build s", "durable inserts/s", "recall@10 default",
           "p50 ms", "p99 ms", "single QPS", "batch QPS", "10% filter recall",
           "10% filter QPS", "1% filter recall", "1% filter QPS", "open s", "open+query s",
           "disk B/vec", "RSS B/vec built", "RSS B/vec reload", "notes"]
TARGET_STATUS = {"met", "missed", "not measured (peer skipped)"}
# The WordNet sets need the glosses (Debian wordnet-base) and scikit-learn.
WORDNET = (os.path.exists("/usr/share/wordnet/data.noun") and
           importlib.util.find_spec("sklearn") is not None)


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def test_small_run_of_vorbix_alone_writes_every_figure_and_the_targets(tmp_path):
    out = tmp_path / "out"
    # Fewer durable inserts than the default 2,000: each one is an fsync.
    command = [sys.executable, SCRIPT, "--n", "2000", "--queries", "50", "--peers", "vorbix",
               "--durable", "50", "--threads", "2", "--out", str(out),
               "--cache", str(tmp_path / "cache")]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    md = (out / "compare.md").read_text()
    assert md in run.stdout  # the same tables are printed

    headings = [f"synthetic 2000x{d}" for d in (128, 384)]
    if WORDNET:
        headings += [f"wordnet LSA 2000x{d}" for d in (128, 384)]
    for heading in headings:
        section = md.split(f"## {heading}\n", 1)[1].split("\n## ", 1)[0]
        first_table = section.split("\n\n|", 1)[1].split("\n\n", 1)[0]
        lines = ("|" + first_table).splitlines()
        assert cells(lines[0]) == COLUMNS
        rows = {cells(x)[0]: cells(x) for x in lines[2:]}
        # The L2 sets get the quantized row as well; every figure of ours is
        # measured (durable inserts included), none is missing or failed.
        for name in ("vorbix", "vorbix sq8"):
            row = rows[name]
            assert len(row) == len(COLUMNS)
            figures = row[1:-1]
            assert all(re.fullmatch(r"[0-9][0-9,.]*", f) for f in figures), row
            assert "failed" not in row[-1]
            recall = float(row[COLUMNS.index("recall@10 default")])
            assert 0.5 <= recall <= 1.0
        assert "### Equal recall" in section and "### ef sweep" in section
        filtered = section.split("### Filtered equal recall\n", 1)[1].split("\n###", 1)[0]
        body = [cells(x) for x in filtered.splitlines() if x.startswith("|")][2:]
        levels = {(c[0], c[1], c[2]) for c in body}
        assert levels == {(row, f, level) for row in ("vorbix", "vorbix sq8")
                          for f in ("10%", "1%") for level in ("0.95", "0.99")}, filtered

    targets = md.split("## Targets\n", 1)[1]
    target_rows = [cells(x) for x in targets.splitlines() if x.startswith("|")][2:]
    names = [t[0] for t in target_rows]
    for d in (128, 384):
        assert f"{d}d: recall@10 >= 0.95 at default settings" in names
        assert f"{d}d: 10% filter QPS >= 0.5x hnswlib at filtered recall 0.99" in names
        assert f"{d}d: bulk insert >= 10x chromadb" in names
        assert f"{d}d: single-query QPS >= 1x hnswlib at recall 0.95" in names
    assert all(t[2] in TARGET_STATUS for t in target_rows), target_rows
    assert {t[2] for t in target_rows if "chromadb" in t[0] or "hnswlib" in t[0]} == {
        "not measured (peer skipped)"}

    raw = json.loads((out / "compare.json").read_text())
    assert raw["parameters"]["n"] == 2000
    ours = raw["results"]["synthetic-2000x128"]["vorbix"]
    assert ours["sweep"] and ours["sweep"][0]["ef"] == 10
    for points in ours["filter_sweep"].values():
        assert points[0]["ef"] == 10 and 0.0 <= points[-1]["recall"] <= 1.0
    assert "error" not in ours
