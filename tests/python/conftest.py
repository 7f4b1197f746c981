import pytest

import melvora_core


@pytest.fixture
def core():
    return melvora_core
