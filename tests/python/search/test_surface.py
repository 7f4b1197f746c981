"""The module's surface: functions, docstrings, argument conventions."""

import pytest

import melvora_core

DOCSTRINGS = {
    "get_monitors": "get all monitors",
    "capture_all": "capture all screen",
    "find_image": "find an image in the buffer",
    "locate_all": "find all instances",
    "key_event": "raw key event",
    "press_key": "simulate pressing and releasing a physical key",
    "move_mouse_abs": "move mouse to an absolute position",
    "mouse_event_raw": "raw mouse event",
    "mouse_down": "mouse down",
    "mouse_up": "mouse up",
}


def test_module_exposes_exactly_the_ten_functions_with_their_docstrings():
    public = {name for name in vars(melvora_core) if not name.startswith("__")}
    assert public == set(DOCSTRINGS)
    for name, doc in DOCSTRINGS.items():
        assert getattr(melvora_core, name).__doc__ == doc
    assert melvora_core.__doc__.endswith("extension for high-performance UI automation.")


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_keywords_are_refused(name):
    with pytest.raises(TypeError, match="keyword"):
        getattr(melvora_core, name)(x=1)


def test_no_argument_functions_ignore_stray_arguments():
    assert melvora_core.get_monitors(1, "x") == melvora_core.get_monitors()
    assert len(melvora_core.capture_all(1, b"", None)) == len(melvora_core.capture_all())
