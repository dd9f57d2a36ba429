"""Importing the module: its identity, and that it starts nothing."""
import os
import subprocess
import sys
import textwrap


def test_module_identity():
    import vorbix

    assert vorbix.__name__ == "vorbix"
    assert vorbix.__doc__ == ""


def test_import_starts_no_thread_and_opens_no_file():
    # A fresh interpreter, so that nothing else has imported the module yet.
    script = textwrap.dedent(
        """
        import os
        def snapshot():
            return len(os.listdir('/proc/self/task')), sorted(os.listdir('/proc/self/fd'))
        before = snapshot()
        import vorbix
        after = snapshot()
        print(before[0], after[0], len(before[1]), len(after[1]))
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, env=os.environ
    ).stdout.split()
    threads_before, threads_after, fds_before, fds_after = map(int, out)
    assert threads_after == threads_before
    assert fds_after == fds_before


def test_only_pyinit_is_exported():
    import vorbix

    out = subprocess.run(
        ["nm", "-D", "--defined-only", vorbix.__file__], capture_output=True, text=True, check=True
    ).stdout
    functions = [
        line.split()[-1]
        for line in out.splitlines()
        if len(line.split()) == 3 and line.split()[1] in ("T", "t", "W", "i")
    ]
    assert [f for f in functions if f not in ("_init", "_fini")] == ["PyInit_vorbix"]
