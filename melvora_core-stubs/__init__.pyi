"""Internal native extension for high-performance UI automation."""

from typing import TypedDict

from typing_extensions import Buffer

class _Monitor(TypedDict):
    x: int
    y: int
    width: int
    height: int
    is_primary: int

def get_monitors(*_ignored: object) -> list[_Monitor]:
    """get all monitors"""

def capture_all(*_ignored: object) -> bytes:
    """capture all screen"""

def find_image(
    haystack: Buffer,
    haystack_width: int,
    haystack_height: int,
    needle: Buffer,
    needle_width: int,
    needle_height: int,
    confidence: float,
    grey: int,
    region: tuple[int, int, int, int],
    /,
) -> tuple[int, int] | None:
    """find an image in the buffer"""

def locate_all(
    haystack: Buffer,
    haystack_width: int,
    haystack_height: int,
    needle: Buffer,
    needle_width: int,
    needle_height: int,
    confidence: float,
    /,
) -> list[tuple[int, int]]:
    """find all instances"""

def key_event(key_code: int, flags: int, /) -> None:
    """raw key event"""

def press_key(key_code: int, /) -> None:
    """simulate pressing and releasing a physical key"""

def move_mouse_abs(x: int, y: int, /) -> None:
    """move mouse to an absolute position"""

def mouse_event_raw(flags: int, x: int, y: int, /) -> None:
    """raw mouse event"""

def mouse_down(button: int, /) -> None:
    """mouse down"""

def mouse_up(button: int, /) -> None:
    """mouse up"""
