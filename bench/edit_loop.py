#!/usr/bin/env python3
"""The store library's edit loop, source trees side by side: touch one store source, rebuild the
store's test program, run the store's tests. Writes <out>/edit_loop.md (also printed) and
<out>/edit_loop.json (every round).

Each tree NAME=SOURCE_DIR gets a build tree of its own, BUILD_ROOT/NAME, configured as `make
build` configures one (the dev build type); the first build of `vorbix_store_tests` there is
untimed (ccache is shared, so it is warm). One round, for one file in one tree: append a line
that changes what the compiler sees but not what the code means (a static_assert on a counter no
round has used, so ccache misses), time `cmake --build --target vorbix_store_tests`, then time
`ctest` over the suites of that tree's own store tests (the unit test files of
src/vector/store, the ones that program holds), both under `taskset -c CPUS`; then put the
file back byte for byte, its times too, so the next round rebuilds only what it touches. The
rounds of one file alternate the trees, so drifts in the machine's load hit each alike; the
report gives medians and the ratio of each tree's medians to the first tree's.

A file with uncommitted changes in any tree is refused. The file is put back whatever ends the
round (a failed build, Ctrl-C, SIGTERM, SIGHUP); only a SIGKILL can leave the added line
behind, and it ends in "// edit_loop.py round".

Usage: edit_loop.py --tree today=/work/base --tree new=/work/main --build-root /work/edit_loop
                    [--files SRC ...] [--rounds 5] [--jobs 8] [--cpus 4-11] [--out bench/results]
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from results_file import write_results  # noqa: E402

TARGET = "vorbix_store_tests"
STORE_DIR = "src/vector/store"
DEFAULT_FILES = ["src/vector/store/store_search.cc", "src/vector/store/compaction.cc",
                 "src/vector/store/store_writes.cc"]
MARK = "// edit_loop.py round"
SUITE_PATTERNS = [re.compile(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,"),
                  re.compile(r"\bINSTANTIATE_TEST_SUITE_P\(\s*\w+\s*,\s*(\w+)\s*,")]
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Refused(Exception):
    pass


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


class SignalsHeld:
    """Holds back the stop signals while a source is put back, so a second Ctrl-C cannot cut the
    write short; they are delivered when the block ends."""

    def __enter__(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


def run(cmd, cwd=None):
    """(exit code, output) of cmd, in a process group of its own. When the wait is interrupted
    the group gets SIGINT first, so ninja removes the outputs it left half written, then SIGKILL
    if it is still there after 30 s."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        out, _ = proc.communicate()
    except BaseException:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        raise
    return proc.returncode, out


def check(cmd, cwd=None, what=None):
    code, out = run(cmd, cwd)
    if code != 0:
        sys.stdout.write(out[-20000:])
        raise RuntimeError(f"{what or shlex.join(cmd)}: exit {code}")
    return out


def git(tree, *args):
    return subprocess.run(["git", "-C", tree, *args], capture_output=True, text=True)


def refuse_unless_committed(tree, rel):
    if not os.path.isfile(os.path.join(tree, rel)):
        raise Refused(f"{tree}: no file {rel}")
    if git(tree, "ls-files", "--error-unmatch", "--", rel).returncode != 0:
        raise Refused(f"{tree}: {rel} is not a committed file")
    if git(tree, "diff", "--quiet", "HEAD", "--", rel).returncode != 0:
        raise Refused(f"{tree}: {rel} has uncommitted changes (this script edits it); commit or "
                      f"restore it first (git -C {tree} diff -- {rel})")


def store_suites(tree):
    """The suites of the store's unit test files: the ones that join `vorbix_store_tests` (a name
    with "concurrency" or "crash" makes a program of its own, which this loop does not build)."""
    folder = os.path.join(tree, STORE_DIR)
    suites = set()
    for name in sorted(os.listdir(folder)):
        if not name.endswith("_test.cc") or "concurrency" in name or "crash" in name:
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            text = f.read()
        for pattern in SUITE_PATTERNS:
            suites.update(pattern.findall(text))
    return sorted(suites)


def suites_regex(suites):
    # Parameterised tests show in ctest as Prefix/Suite.Name/N. ctest's regular expressions know
    # no \w.
    return rf"^([A-Za-z0-9_]+/)?({'|'.join(suites)})\."


class Tree:
    def __init__(self, name, source, build_root):
        self.name = name
        self.source = os.path.abspath(source)
        self.build = os.path.join(os.path.abspath(build_root), name)
        self.store_build = os.path.join(self.build, STORE_DIR)
        self.commit = git(self.source, "rev-parse", "--short", "HEAD").stdout.strip()
        self.suites = store_suites(self.source)
        self.regex = suites_regex(self.suites)
        self.tests = 0

    def configure(self, cpus):
        cache = os.path.join(self.build, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
            if not home or os.path.realpath(home.group(1)) != os.path.realpath(self.source):
                raise Refused(f"{self.build} is the build tree of "
                              f"{home.group(1) if home else 'another tree'}, not of {self.source}")
            return
        cmd = ["cmake", "-S", self.source, "-B", self.build]
        if shutil.which("ninja"):
            cmd += ["-G", "Ninja"]
        cmd.append(f"-DPython_EXECUTABLE={shutil.which('python3')}")
        print(f"{self.name}: {shlex.join(cmd)}", flush=True)
        check(["taskset", "-c", cpus, *cmd])

    def build_cmd(self, a):
        return ["taskset", "-c", a.cpus, "cmake", "--build", self.build, "-j", str(a.jobs),
                "--target", TARGET]

    def test_cmd(self, a, *extra):
        return ["taskset", "-c", a.cpus, "ctest", "-R", self.regex, "-j", str(a.jobs), *extra]

    def set_up(self, a):
        self.configure(a.cpus)
        print(f"{self.name}: building {TARGET} (untimed)", flush=True)
        check(self.build_cmd(a))
        out = check(self.test_cmd(a, "-N"), cwd=self.store_build)
        found = re.search(r"Total Tests:\s*(\d+)", out)
        self.tests = int(found.group(1)) if found else 0
        print(f"{self.name}: {self.tests} ctest tests match the {len(self.suites)} store "
              f"suites ({self.source} at {self.commit})", flush=True)
        if self.tests == 0:
            raise Refused(f"{self.name}: no ctest test matches {self.regex} in {self.store_build}")


class Counter:
    """Values no round has used before, in this run or an earlier one (ccache remembers both)."""

    def __init__(self):
        self.next = time.time_ns()

    def take(self):
        self.next += 1
        return self.next


def edited(original, counter):
    head = original if original.endswith(b"\n") or not original else original + b"\n"
    return head + f"static_assert({counter} > 0);  {MARK}\n".encode()


def put_back(path, original, written, stat):
    with SignalsHeld():
        with open(path, "rb") as f:
            now = f.read()
        # A prefix of what the round writes is that write cut short; anything else is someone
        # else's edit, which must not be lost.
        if not written.startswith(now):
            raise RuntimeError(f"{path} changed while the round ran; left as it is now (remove "
                               f"a line ending in '{MARK}' if it has one)")
        with open(path, "wb") as f:
            f.write(original)
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


def one_round(tree, rel, counter, a):
    refuse_unless_committed(tree.source, rel)
    path = os.path.join(tree.source, rel)
    stat = os.stat(path)
    with open(path, "rb") as f:
        original = f.read()
    value = counter.take()
    written = edited(original, value)
    try:
        with open(path, "wb") as f:
            f.write(written)
        t0 = time.perf_counter()
        out = check(tree.build_cmd(a), what=f"{tree.name}: build after editing {rel}")
        t1 = time.perf_counter()
        check(tree.test_cmd(a, "--output-on-failure"), cwd=tree.store_build,
              what=f"{tree.name}: store tests after editing {rel}")
        t2 = time.perf_counter()
    finally:
        put_back(path, original, written, stat)
    if "no work to do" in out:
        raise RuntimeError(f"{tree.name}: editing {rel} rebuilt nothing; is it a source of "
                           f"{TARGET}?")
    return {"file": rel, "tree": tree.name, "counter": value, "build_s": t1 - t0,
            "tests_s": t2 - t1, "total_s": t2 - t0}


def medians(rounds):
    return {key: statistics.median(r[key] for r in rounds)
            for key in ("total_s", "build_s", "tests_s")}


def summarize(rounds, trees, files):
    summary = {}
    for rel in [*files, "all"]:
        summary[rel] = {t.name: medians([r for r in rounds if r["tree"] == t.name
                                         and rel in ("all", r["file"])]) for t in trees}
    return summary


def loads(xs):
    return " ".join(f"{x:.2f}" for x in xs)


def report(results, trees):
    base = trees[0].name
    lines = ["# Edit loop: rebuild and store tests after touching one store source", "",
             f"Command: `{results['command']}`", "",
             f"nproc {results['nproc']} ({results['cpu_count']} CPUs on the machine); builds and "
             f"tests pinned to CPUs {results['cpus']}, -j {results['jobs']}; "
             f"load average (1, 5, 15 min) {loads(results['load_start'])} at start, "
             f"{loads(results['load_end'])} at end. "
             f"Medians of {results['rounds']} round{'s' if results['rounds'] != 1 else ''} per "
             "file and tree, the trees alternating, "
             "in seconds; a round appends a line to the file, builds `vorbix_store_tests` "
             "(compile + link) and runs the store's unit tests with ctest.", "",
             "| tree | source | commit | build tree | store suites | ctest tests |",
             "|---|---|---|---|---|---|"]
    for t in trees:
        lines.append(f"| {t.name} | {t.source} | {t.commit} | {t.build} | {len(t.suites)} | "
                     f"{t.tests} |")
    others = [t.name for t in trees[1:]]
    head = "| file | tree | total | compile + link | tests |"
    rule = "|---|---|---|---|---|"
    for name in others:
        head += f" {name}/{base} total | compile + link | tests |"
        rule += "---|---|---|"
    lines += ["", head, rule]
    for rel, by_tree in results["medians"].items():
        label = "all files (every round)" if rel == "all" else f"`{rel}`"
        for i, t in enumerate(trees):
            m = by_tree[t.name]
            row = (f"| {label if i == 0 else ''} | {t.name} | {m['total_s']:.1f} | "
                   f"{m['build_s']:.1f} | {m['tests_s']:.1f} |")
            for name in others:
                if t.name == name:
                    b = by_tree[base]
                    row += "".join(f" {m[k] / b[k]:.2f}× |" for k in ("total_s", "build_s",
                                                                      "tests_s"))
                else:
                    row += " | | |"
            lines.append(row)
    return "\n".join(lines)


def parse_trees(p, specs, build_root):
    trees, names = [], set()
    for spec in specs:
        name, sep, source = spec.partition("=")
        if not sep or not re.fullmatch(r"[A-Za-z0-9_-]+", name) or name in names:
            p.error(f"--tree {spec!r}: want a distinct NAME=SOURCE_DIR, NAME of letters, digits, "
                    "_ and -")
        if not os.path.isfile(os.path.join(source, "CMakeLists.txt")):
            p.error(f"--tree {spec!r}: {source} is not a source tree")
        if not os.path.isdir(os.path.join(source, STORE_DIR)):
            p.error(f"--tree {spec!r}: {source} has no {STORE_DIR}")
        names.add(name)
        trees.append(Tree(name, source, build_root))
    return trees


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tree", action="append", required=True, metavar="NAME=SOURCE_DIR",
                   help="a source tree to measure; the first is the one the ratios divide by")
    p.add_argument("--build-root", required=True,
                   help="one build tree per source tree goes in BUILD_ROOT/NAME")
    p.add_argument("--files", nargs="+", default=DEFAULT_FILES,
                   help="store sources to edit, relative to each tree")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--jobs", type=int, default=8)
    p.add_argument("--cpus", default="4-11", help="taskset CPU list for the builds and tests")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    a = p.parse_args()
    if a.rounds < 1 or a.jobs < 1:
        p.error("--rounds and --jobs must be at least 1")
    trees = parse_trees(p, a.tree, a.build_root)
    for sig in STOP_SIGNALS[1:]:
        if signal.getsignal(sig) == signal.SIG_DFL:  # an ignored one (nohup) stays ignored
            signal.signal(sig, stop_on_signal)
    try:
        for t in trees:
            for rel in a.files:
                refuse_unless_committed(t.source, rel)
        results = {"command": "python3 " + shlex.join(sys.argv),
                   "nproc": len(os.sched_getaffinity(0)), "cpu_count": os.cpu_count(),
                   "cpus": a.cpus, "jobs": a.jobs, "rounds": a.rounds,
                   "load_start": list(os.getloadavg())}
        for t in trees:
            t.set_up(a)
        counter = Counter()
        rounds = []
        for rel in a.files:
            for i in range(a.rounds):
                for t in trees:
                    r = one_round(t, rel, counter, a)
                    r["round"] = i + 1
                    rounds.append(r)
                    print(f"{rel} {t.name} round {i + 1}/{a.rounds}: build {r['build_s']:.1f} s, "
                          f"tests {r['tests_s']:.1f} s", flush=True)
    except Refused as e:
        sys.exit(f"edit_loop: {e}")
    results["load_end"] = list(os.getloadavg())
    results["trees"] = {t.name: {"source": t.source, "commit": t.commit, "build": t.build,
                                 "suites": t.suites, "regex": t.regex, "ctest_tests": t.tests}
                        for t in trees}
    results["medians"] = summarize(rounds, trees, a.files)
    results["raw"] = rounds
    write_results(a.out, "edit_loop", report(results, trees), results)


if __name__ == "__main__":
    main()
