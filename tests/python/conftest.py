"""Shared helpers of the Python tests of the `vorbix` module."""
import random

import pytest

# Operations whose store or persistence layer has not landed in a build raise
# RuntimeError with this phrase; tests that need them skip instead of failing.
UNAVAILABLE = "not available in this build"


def available(call, *args, **kwargs):
    """Runs call(*args, **kwargs); skips the test when the build lacks it."""
    try:
        return call(*args, **kwargs)
    except RuntimeError as e:
        if UNAVAILABLE in str(e):
            pytest.skip(str(e))
        raise


def random_vectors(n, dims, seed=7):
    rnd = random.Random(seed)
    return [[rnd.uniform(-1.0, 1.0) for _ in range(dims)] for _ in range(n)]


@pytest.fixture
def open_path(tmp_path):
    """Opens a database on a path under tmp_path, skipping without persistence."""

    import vorbix

    def opener(name="db", **kwargs):
        return available(vorbix.open, str(tmp_path / name), **kwargs)

    return opener
