"""Shared helpers of the Python tests of the `vorbix` module."""
import os
import random
import re
import threading
import time

import pytest

# Operations whose store or persistence layer has not landed in a build raise
# RuntimeError with this phrase; tests that need them skip instead of failing.
UNAVAILABLE = "not available in this build"


def pytest_addoption(parser):
    parser.addoption("--stress-seconds", type=float, default=3.0,
                     help="how long each thread of the multi-threaded store test runs")


def available(call, *args, **kwargs):
    """Runs call(*args, **kwargs); skips the test when the build lacks it."""
    try:
        return call(*args, **kwargs)
    except RuntimeError as e:
        if UNAVAILABLE in str(e):
            pytest.skip(str(e))
        raise


def seed_for_test(default=None):
    """The seed of a randomized test: VORBIX_SEED when it is set, else `default` (a test's own
    fixed seed) or a fresh one. Printed at once (pytest shows it with a failure), so that
    VORBIX_SEED=<seed> replays the run; call it once per test. The variable is read by tests
    only, never by the module."""
    # VORBIX_KILL_SEED: the kill loops' older name for it.
    given = os.environ.get("VORBIX_SEED", "") or os.environ.get("VORBIX_KILL_SEED", "")
    if given:
        if not re.fullmatch(r"[0-9]+", given):
            raise ValueError(f"VORBIX_SEED={given!r} is not a seed (a decimal number)")
        seed = int(given)
    elif default is not None:
        seed = default
    else:
        seed = random.SystemRandom().randrange(2**32)
    test = os.environ.get("PYTEST_CURRENT_TEST", "seed").split(" ")[0]
    print(f"{test}: VORBIX_SEED={seed}", flush=True)
    return seed


def random_vectors(n, dims, seed=7):
    rnd = random.Random(seed)
    return [[rnd.uniform(-1.0, 1.0) for _ in range(dims)] for _ in range(n)]


def largest_gap_during(call):
    """Runs call() while a pure-Python thread appends timestamps; returns the
    call's duration and the largest gap between stamps within it: how long the
    call kept other Python threads from running."""
    stamps, stop = [], threading.Event()

    def record():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0002)

    thread = threading.Thread(target=record, daemon=True)
    thread.start()
    while not stamps:
        time.sleep(0.001)
    t0 = time.perf_counter()
    call()
    t1 = time.perf_counter()
    stop.set()
    thread.join()
    inside = [t0] + [s for s in stamps if t0 <= s <= t1] + [t1]
    return t1 - t0, max(b - a for a, b in zip(inside, inside[1:]))


@pytest.fixture
def open_path(tmp_path):
    """Opens a database on a path under tmp_path, skipping without persistence."""

    import vorbix

    def opener(name="db", **kwargs):
        return available(vorbix.open, str(tmp_path / name), **kwargs)

    return opener


# Log entry kinds of a write-ahead log file.
INSERT_NODE, DELETE_NODE, DELETE_EDGE = 1, 2, 4
# Each append of a log is one frame (doc/wal.md): a 36-byte header (magic, u64 offset, u64
# length of the log at its last sync, u32 body length, u32 entry count, u32 CRC of the body,
# u32 CRC of the header), then its entries (kind u8, mark u8 1, u16 0, u64 timestamp, u32
# payload length, u32 payload CRC, payload).
FRAME_MAGIC = b"\xf1vxA"
FRAME_HEADER = 36


def wal_appends(path):
    """The appends of a log file: (offset, synced, [(kind, timestamp, payload)]) per frame."""
    import struct

    data = open(path, "rb").read()
    out, at = [], 0
    while at + FRAME_HEADER <= len(data) and data[at:at + 4] == FRAME_MAGIC:
        (synced,) = struct.unpack_from("<Q", data, at + 12)
        (body_len,) = struct.unpack_from("<I", data, at + 20)
        body = data[at + FRAME_HEADER:at + FRAME_HEADER + body_len]
        entries, pos = [], 0
        while pos < len(body):
            (ts, length) = struct.unpack_from("<QI", body, pos + 4)
            entries.append((body[pos], ts, bytes(body[pos + 20:pos + 20 + length])))
            pos += 20 + length
        out.append((at, synced, entries))
        at += FRAME_HEADER + body_len
    assert at == len(data), f"{path}: {len(data) - at} bytes after its last append"
    return out


def frame_bytes(offset, synced, entries):
    """The bytes of one append written at `offset` holding (kind, timestamp, payload) entries."""
    import struct
    import zlib

    body = b"".join(struct.pack("<BBHQII", kind, 1, 0, ts, len(p), zlib.crc32(p)) + p
                    for kind, ts, p in entries)
    head = FRAME_MAGIC + struct.pack("<QQIII", offset, synced, len(body), len(entries),
                                     zlib.crc32(body))
    return head + struct.pack("<I", zlib.crc32(head)) + body


def wal_entry_kinds(path):
    """The kinds of the entries of a log file, in log order."""
    return [kind for _, _, entries in wal_appends(path) for kind, _, _ in entries]


def store_with_a_record_without_metadata(path):
    """Leaves a store on path whose record "m" has no metadata at all (not
    even null) next to "a" with {"k": 1}: what a log entry with empty metadata
    bytes replays to. The log entry of m is rewritten to carry no metadata."""
    import gc
    import struct

    import vorbix

    db = available(vorbix.open, path, dimensions=2)
    db.set("a", [1.0, 0.0], {"k": 1})
    db.set("m", [0.0, 1.0])  # logged with the metadata "{}"
    del db  # dropped without a flush: the records live in the log only
    gc.collect()
    wal = path + ".wal"
    at, synced, [(kind, ts, payload)] = wal_appends(wal)[-1]
    assert payload.endswith(struct.pack("<I", 2) + b"{}")
    payload = payload[:-6] + struct.pack("<I", 0)
    data = open(wal, "rb").read()
    with open(wal, "wb") as f:
        f.write(data[:at] + frame_bytes(at, synced, [(kind, ts, payload)]))


def child_env():
    """The environment of a child process that imports the module these tests import."""
    import os
    import sys

    import vorbix

    here = os.path.dirname(os.path.dirname(os.path.abspath(vorbix.__file__)))
    env = dict(os.environ)
    # The module the parent imported, first on the child's path.
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(vorbix.__file__)), here] + sys.path)
    return env


def start_piped_child(script, *args):
    """Starts `script` in a child process (child_env) with the write end of a pipe as its last
    argument; returns (child, read end of the pipe)."""
    import os
    import subprocess
    import sys

    read_end, write_end = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args), str(write_end)],
                             pass_fds=(write_end,), env=child_env(), stderr=subprocess.PIPE)
    os.close(write_end)
    return child, read_end


def read_until(child, read_end, data, marker, what, timeout=60):
    """Reads the child's pipe until `marker` is in the bytes; fails with `what` and the child's
    stderr when the pipe closes or the time is up first."""
    import os

    deadline = time.monotonic() + timeout
    while marker not in data:
        chunk = os.read(read_end, 65536)
        if not chunk or time.monotonic() > deadline:
            child.kill()
            child.wait()
            pytest.fail(f"the child did not {what}: " + child.stderr.read().decode())
        data += chunk
    return data


def kill_and_drain(child, read_end, data):
    """SIGKILLs the child and returns `data` with the rest of what it wrote; fails when the
    child had ended on its own."""
    import os
    import signal

    child.send_signal(signal.SIGKILL)
    child.wait()
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    stderr = child.stderr.read().decode()
    child.stderr.close()
    assert child.returncode == -signal.SIGKILL, "the child ended before it was killed: " + stderr
    return data


def run_killed_child(script, path, seed, delay, timeout=60):
    """Starts `script` (path, seed), SIGKILLs it `delay` seconds after it reported "R" (the
    store open) and returns (the acknowledged calls, the call in flight or None): the child
    writes an "I n <call...>" line before each call and an "A n" line after it."""
    child, read_end = start_piped_child(script, path, seed)
    data = read_until(child, read_end, b"", b"R\n", "open the store", timeout=timeout)
    time.sleep(delay)
    data = kill_and_drain(child, read_end, data)

    text = data.decode()
    lines = text.split("\n")
    if not text.endswith("\n"):
        lines = lines[:-1]  # a line torn by the kill
    acked, in_flight = [], None
    for line in lines:
        parts = line.split()
        if not parts or parts[0] == "R":
            continue
        if parts[0] == "I":
            in_flight = parts[2:]
        else:
            acked.append(in_flight)
            in_flight = None
    return acked, in_flight
