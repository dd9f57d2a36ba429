"""The README's examples: every fenced `python` block of README.md is a complete program that runs
in a fresh process, in an empty working folder, and a `text` block right after one is what it
prints. The quick start is examples/quickstart.py, byte for byte, which `make demo` runs."""
import os
import re
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")
QUICKSTART = os.path.join(REPO, "examples", "quickstart.py")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def blocks():
    """(line, language, text) of every fenced block, in order."""
    with open(README) as f:
        text = f.read()
    return [(text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2))
            for m in FENCE.finditer(text)]


def examples():
    """(line, program, expected output or None) of every python block."""
    found = blocks()
    out = []
    for i, (line, language, text) in enumerate(found):
        if language != "python":
            continue
        after = found[i + 1] if i + 1 < len(found) else None
        expected = after[2] if after and after[1] == "text" and after[0] <= line + text.count(
            "\n") + 4 else None
        out.append((line, text, expected))
    return out


def test_every_block_says_its_language():
    assert [line for line, language, _ in blocks() if not language] == []


@pytest.mark.parametrize("line, program, expected", examples(),
                         ids=[f"line{line}" for line, _, _ in examples()])
def test_the_example_runs(line, program, expected, tmp_path):
    pytest.importorskip("numpy")
    result = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, f"README.md line {line}:\n{result.stderr}"
    if expected is not None:
        assert result.stdout == expected, f"README.md line {line}"


def test_the_quick_start_is_the_demo():
    with open(QUICKSTART) as f:
        quickstart = f.read()
    assert quickstart in [program for _, program, _ in examples()]
