"""Shared pieces of the Python tests: a seeded random source (WYVELLE_SEED repeats a run, as in
the C++ suites) and a stream of frames whose bytes say which frame they are."""

import os
import random

import pytest


@pytest.fixture
def rng(request):
    seed = int(os.environ.get("WYVELLE_SEED", random.randrange(1 << 32)))
    request.node.user_properties.append(("seed", seed))
    print(f"WYVELLE_SEED={seed}")
    return random.Random(seed)


def make_frames(rng, count, low=1, high=5000):
    """Frames of random sizes; each begins with its own number so a mix-up shows at once."""
    frames = []
    for number in range(1, count + 1):
        size = max(rng.randint(low, high), 4)
        body = bytes(rng.getrandbits(8) for _ in range(size - 4))
        frames.append(number.to_bytes(4, "little") + body)
    return frames


def pytest_report_header(config):
    import wyvelle

    return f"wyvelle library: {wyvelle.library_path()}"
