import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import melvora_core  # noqa: E402


@pytest.fixture
def core():
    return melvora_core


@pytest.fixture
def origin():
    """The virtual screen's top-left corner, which the searches add to what they
    report: (0, 0) without a screen."""
    monitors = melvora_core.get_monitors()
    if not monitors:
        return (0, 0)
    return (min(m["x"] for m in monitors), min(m["y"] for m in monitors))
