"""Smoke test of the text benchmark script bench/text_compare.py: a tiny corpus
of plain words must give a complete text_compare.md and text_compare.json, with
every table's columns and the parity verdict. Timings are never checked; the
gathered engine benchmarks are left out."""
import json
import random
import subprocess
import sys
from pathlib import Path

import vorbix  # noqa: F401 - the script imports the same module

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "bench" / "text_compare.py"
sys.path.insert(0, str(ROOT / "bench"))
import text_compare  # noqa: E402

TARGET_STATUS = {"met", "missed", "reported", "not measured"}


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def tables(section):
    """Each markdown table of a section as a list of rows, the header first."""
    out, current = [], []
    for line in section.splitlines() + [""]:
        if line.startswith("|"):
            if not line.startswith("|---"):
                current.append(cells(line))
        elif current:
            out.append(current)
            current = []
    return out


def tiny_corpus(path, n=400, seed=3):
    rng = random.Random(seed)
    words = [f"w{i}x" for i in range(600)]
    with open(path, "w") as f:
        for i in range(n):
            f.write(f"doc-{i}\t" + " ".join(rng.choice(words[:rng.choice((30, 600))])
                                            for _ in range(rng.randint(3, 30))) + "\n")


def test_tiny_run_writes_every_table_with_its_columns(tmp_path):
    corpus = tmp_path / "corpus.tsv"
    tiny_corpus(corpus)
    out = tmp_path / "out"
    command = [sys.executable, str(SCRIPT), "--corpus", str(corpus), "--corpora", "generated",
               "--docs", "400", "--queries", "20", "--n", "60", "--batch", "20", "--reps", "1",
               "--no-engine-benches", "--build", str(tmp_path / "no-build"),
               "--cache", str(tmp_path / "cache"), "--out", str(out)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    md = (out / "text_compare.md").read_text()
    for key in ("- date: ", "- commit: ", "- CPU: ", "- vorbix module build: ",
                "- corpus generated: sha256 "):
        assert key in md

    section = md.split("## generated\n", 1)[1].split("\n## ", 1)[0]
    parity, systems, hybrid, latency = tables(section)
    assert parity[0] == text_compare.PARITY_COLUMNS
    assert parity[1][2] == "20" and parity[1][-1] == "yes"  # scores within 1e-6 of the oracle
    assert systems[0] == text_compare.SYSTEM_COLUMNS
    rows = {r[0].split()[0]: r for r in systems[1:]}
    assert {"ours", "oracle", "engine", "bm25s", "rank-bm25"} <= set(rows)
    assert all(len(r) == len(systems[0]) for r in systems[1:])
    assert rows["engine"][-1].startswith("failed: ")  # its tool is not built here
    assert hybrid[0] == text_compare.HYBRID_COLUMNS and len(hybrid) == 1 + 2 * 5
    assert latency[0][0] == "filter" and len(latency) == 3

    flush = md.split("## The flush before a text search\n", 1)[1].split("\n## ", 1)[0]
    flush_tables = tables(flush)
    assert len(flush_tables) == 2 and "durable text inserts/s" in flush
    for t in flush_tables:
        assert t[0] == text_compare.FLUSH_COLUMNS
        assert [r[0] for r in t[1:]] == ["clean store", "after one item with text",
                                        "after one set without text",
                                        "after 20 items with text"]

    targets = tables(md.split("## Targets\n", 1)[1])[0]
    assert targets[0] == ["target", "value", "status"]
    assert all(t[2] in TARGET_STATUS for t in targets[1:]), targets

    raw = json.loads((out / "text_compare.json").read_text())
    parity_raw = raw["corpora"]["generated"]["parity"]
    assert parity_raw["queries"] == 20 and parity_raw["max_rel_error"] <= 1e-6
    assert {s["state"] for s in raw["flush"]["store on a path"]["states"]} >= {"clean store"}
