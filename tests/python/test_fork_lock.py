"""A store's locks end with the process that opened it: a worker forked from it (os.fork, or
multiprocessing's fork start method) that lives on keeps none of them. The table: how the
opening process ends (SIGKILL, os._exit, sys.exit, close) x how its worker was forked. Each cell
runs the opening process as a child of the test; it opens a store with a text index and a
collection (the three kinds of lock: the storage files and the text index's writer lock), writes
through all three, forks a worker that tries to write through the inherited store and then
waits, and ends. Once the opening process is gone (waited for by waitpid) or has closed, the
test opens the store while the worker still lives, and finds every acknowledged write.

The processes meet through pipes, never by sleeps; the test knows the worker is gone when the
pipe whose write ends only it and the opening process hold reports end of file. A cell that
does not finish within CELL_TIMEOUT fails, and its processes are killed."""
import os
import select
import signal
import subprocess
import sys

import pytest

import vorbix
from conftest import child_env

ENDINGS = ["sigkill", "os_exit", "sys_exit", "close"]
FORKS = ["os_fork", "multiprocessing"]
CELL_TIMEOUT = 120

# Under the address sanitizer a child forked while a parent thread allocates can hang in the
# sanitizer's allocator (see test_fork.py); the text engine's threads (its meta file watcher
# polls) would be such threads, so there the opener makes no text index.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

OPENER = r"""
import multiprocessing, os, sys, warnings
import vorbix

warnings.filterwarnings("ignore", category=DeprecationWarning)  # fork with threads running
path, fork, ending, text = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "text"
hold, report = int(sys.argv[5]), int(sys.argv[6])

db = vorbix.open(path, dimensions=2)
if text:
    db.set([{"id": "t", "vector": [1.0, 0.0], "text": "acknowledged words"}])
    db.search_text("words", 1)  # the text is committed, not only logged
db.set("a", [0.5, 0.5])
c = db.collection("c")
c.set("x", [0.0, 1.0])

def say(line):
    os.write(report, (line + "\n").encode())

reported_r, reported_w = os.pipe()  # the worker has reported: the opener may end

def worker():
    outcomes = []
    for name, call in (("write", lambda: db.set("w", [1.0, 1.0])),
                       ("collection write", lambda: c.set("y", [1.0, 1.0])),
                       ("new collection", lambda: db.collection("d"))):
        try:
            call()
            outcomes.append(name + " went through")
        except RuntimeError as e:
            if "belongs to the process that opened it" not in str(e):
                outcomes.append(name + ": " + str(e))
    say("worker " + ("refused" if not outcomes else "; ".join(outcomes)))
    os.write(reported_w, b"x")
    os.read(hold, 1)  # lives with every inherited descriptor until the test lets it go
    os._exit(0)

if fork == "os_fork":
    pid = os.fork()
    if pid == 0:
        worker()
else:
    # Daemonic, as a pool's workers are: a normal exit of the opener ends it.
    process = multiprocessing.get_context("fork").Process(target=worker, daemon=True)
    process.start()
    pid = process.pid
say(f"forked {pid}")
os.read(reported_r, 1)
if ending == "close":
    db.close()
    say("closed")
    os.read(hold, 1)
    os._exit(0)
say("ready")
if ending == "sigkill":
    os.read(hold, 1)  # the test kills it here
elif ending == "os_exit":
    os._exit(0)
else:
    sys.exit(0)
"""


class Pipe:
    """The read end of a pipe, read line by line within the cell's time."""

    def __init__(self, fd):
        self.fd, self.buffer = fd, b""

    def read(self, timeout=CELL_TIMEOUT):
        """The next chunk, b"" at end of file; None when nothing came in time."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        return os.read(self.fd, 4096) if ready else None

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.read()
            assert chunk, f"no line within {CELL_TIMEOUT} s or the pipe closed: {self.buffer!r}"
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def wait_for_end(self):
        while True:
            chunk = self.read()
            if chunk == b"":
                return True
            if chunk is None:
                return False


def run_cell(tmp_path, fork, ending, text):
    """The opener's end and the open that follows: (the worker's report, what the open gave)."""
    path = str(tmp_path / "db")
    hold_r, hold_w = os.pipe()
    report_r, report_w = os.pipe()
    opener = subprocess.Popen(
        [sys.executable, "-c", OPENER, path, fork, ending, "text" if text else "plain",
         str(hold_r), str(report_w)],
        env=child_env(), pass_fds=(hold_r, report_w), stdin=subprocess.DEVNULL)
    os.close(hold_r)
    os.close(report_w)  # the opener and its worker hold the only write ends now
    report = Pipe(report_r)
    worker_pid = None
    try:
        # The worker may report before the opener says it forked; "ready" or "closed" comes
        # after both. The worker's pid is kept as soon as it is known, for the clean-up below.
        lines = []
        for _ in range(3):
            lines.append(report.line())
            if lines[-1].startswith("forked "):
                worker_pid = int(lines[-1].split()[1])
        worker = next(line for line in lines if line.startswith("worker "))
        if ending == "sigkill":
            opener.send_signal(signal.SIGKILL)
        if ending != "close":
            opener.wait(CELL_TIMEOUT)
        # The worker lives on, holding whatever it inherited, unless the opener ended it.
        if ending == "close" or not (fork == "multiprocessing" and ending == "sys_exit"):
            os.kill(worker_pid, 0)
        try:
            db = vorbix.open(path)
        except RuntimeError as e:
            return worker, f"refused: {e}"
        seen = (sorted(db.ids()), [h["id"] for h in db.search_text("acknowledged", 5)]
                if text else [], sorted(db.collection("c").ids()))
        db.close()
        return worker, seen
    finally:
        os.close(hold_w)  # the worker (and a closed opener) read end of file and leave
        # Every write end of the report pipe goes with the last of them.
        if not report.wait_for_end():
            for pid in (worker_pid, opener.pid):
                if pid is not None:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        os.close(report_r)
        if opener.poll() is None:
            opener.kill()
            opener.wait()


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("fork", FORKS)
def test_the_lock_ends_with_the_process_that_opened_the_store(tmp_path, fork, ending):
    text = not UNDER_ASAN
    worker, seen = run_cell(tmp_path, fork, ending, text)
    assert worker == "worker refused", worker
    assert seen == (["a", "t"] if text else ["a"], ["t"] if text else [], ["x"]), seen
