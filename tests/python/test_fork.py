"""Forked children: whatever the parent did with the module before the fork (nothing, stores in
memory or on a path, text search, parallel work, a merge running, threads inside batch searches,
text writes, text searches or flushes), a child that uses stores of its own exits with status 0,
whether it returns normally, calls sys.exit or os._exit. Each cell of the table runs in a process
of its own (fork_cell.py) under a hard timeout, judged by the child's exit status. The normal run
takes a sample of the table; VORBIX_CRASH_FULL=1 runs every cell three times."""
import itertools
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from conftest import child_env

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from fork_cell import CHILDREN, EXITS, PARENTS  # noqa: E402

CELL_TIMEOUT = 300

# One cell per kind of parent, every kind of child and way out among them; the children that
# made threads of their own (text search, path stores) meet the parents that had started the
# pool's threads or a merge.
SAMPLE = [
    ("nothing", "build_text", "return"),
    ("memory", "text", "sys_exit"),
    ("memory_parallel", "text", "return"),
    ("memory_text", "path", "return"),
    ("path", "text", "return"),
    ("path_text", "path", "sys_exit"),
    ("path_merging", "path", "return"),
    ("thread_search_batch", "memory", "os_exit"),
    ("thread_set_text", "text", "return"),
    ("thread_search_text", "nothing", "sys_exit"),
    ("thread_flush", "text", "return"),
]


# Under the address sanitizer (the ASan tree preloads its runtime) a child forked while a parent
# thread allocates can wait forever in the sanitizer's allocator, which takes no lock around
# fork as the C library's does: the parents with threads at work at the fork are left out there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
BUSY_PARENTS = {p for p in PARENTS if p.startswith("thread_")} | {"path_merging",
                                                                  "memory_parallel"}


def cells():
    assert {p for p, _, _ in SAMPLE} == set(PARENTS)
    if os.environ.get("VORBIX_CRASH_FULL") == "1":
        table = [cell for cell in itertools.product(PARENTS, CHILDREN, EXITS) for _ in range(3)]
    else:
        table = SAMPLE
    return [cell for cell in table if not (UNDER_ASAN and cell[0] in BUSY_PARENTS)]


def run_cell(cell, work_dir):
    parent, child, exit_kind = cell
    try:
        done = subprocess.run(
            [sys.executable, os.path.join(HERE, "fork_cell.py"), parent, child, exit_kind,
             str(work_dir)],
            env=child_env(), capture_output=True, text=True, timeout=CELL_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"{cell}: no end within {CELL_TIMEOUT} s"
    if done.returncode == 0:
        return None
    return f"{cell}: exit {done.returncode}\n{done.stdout}{done.stderr[-2000:]}"


def test_forked_children_exit_cleanly(tmp_path):
    table = cells()
    dirs = []
    for i in range(len(table)):
        d = tmp_path / f"cell{i}"
        d.mkdir()
        dirs.append(d)
    with ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(run_cell, table, dirs) if f is not None]
    assert not failures, f"{len(failures)} of {len(table)} cells failed:\n" + "\n".join(failures)

