"""The installed stubs (melvora_core-stubs) as type checkers see them.

Run from a directory outside the source tree, so the checkers find the stubs
only where the wheel put them. Skips when mypy (or, for its test, basedpyright)
is not installed.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TYPICAL_USE = textwrap.dedent(
    """\
    import melvora_core

    monitors = melvora_core.get_monitors()
    left = min((m["x"] for m in monitors), default=0)
    top = min((m["y"] for m in monitors), default=0)
    width = max((m["x"] + m["width"] for m in monitors), default=0) - left
    height = max((m["y"] + m["height"] for m in monitors), default=0) - top
    primary = [m for m in monitors if m["is_primary"]]

    screen: bytes = melvora_core.capture_all()
    needle = bytearray(2 * 2 * 4)
    hit = melvora_core.find_image(screen, width, height, needle, 2, 2, 0.9, 0,
                                  (0, 0, width, height))
    if hit is not None:
        x, y = hit
        melvora_core.move_mouse_abs(x, y)
        melvora_core.mouse_down(0)
        melvora_core.mouse_up(0)
    spots: list[tuple[int, int]] = melvora_core.locate_all(
        memoryview(screen), width, height, bytes(needle), 2, 2, 1)
    melvora_core.mouse_event_raw(0x0001, 10, 10)
    melvora_core.key_event(0x10, 0)
    melvora_core.key_event(0x10, 2)
    melvora_core.press_key(0x41)
    """
)

# (call, error code mypy gives it): each must be rejected, on its own line.
WRONG_CALLS = [
    ('melvora_core.find_image("text", 1, 1, b"", 1, 1, 0.9, 0, (0, 0, 1, 1))', "arg-type"),
    ('melvora_core.find_image(b"", 1, 1, b"", 1, 1, 0.9, 0, [0, 0, 1, 1])', "arg-type"),
    ('melvora_core.find_image(b"", 1, 1, b"", 1, 1, 0.9, 0, (0, 0, 1))', "arg-type"),
    ('melvora_core.locate_all("text", 1, 1, b"", 1, 1, 0.9)', "arg-type"),
    ('melvora_core.locate_all(b"", 1, 1, b"", 1, 1)', "call-arg"),
    ("melvora_core.move_mouse_abs(x=1, y=2)", "call-arg"),
    ("melvora_core.move_mouse_abs(1.5, 2)", "arg-type"),
    ('melvora_core.get_monitors()[0]["left"]', "typeddict-item"),
    ('x, y = melvora_core.find_image(b"", 1, 1, b"", 1, 1, 0.9, 0, (0, 0, 1, 1))', "misc"),
]


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Writes the typical-use script and the wrong calls into a fresh directory
    outside the source tree; returns it."""
    where = tmp_path_factory.mktemp("typing")
    (where / "typical_use.py").write_text(TYPICAL_USE)
    wrong = ["import melvora_core", ""] + [call for call, _ in WRONG_CALLS]
    (where / "wrong_calls.py").write_text("\n".join(wrong) + "\n")
    return where


def run_in(where: Path, *argv: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(argv, cwd=where, env=env, capture_output=True, text=True, timeout=300)


def wrong_call_lines():
    return {line: code for line, (_, code) in enumerate(WRONG_CALLS, start=3)}


def test_mypy_strict_accepts_typical_use_and_rejects_each_wrong_call(checked):
    pytest.importorskip("mypy")
    good = run_in(checked, sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                  "typical_use.py")
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_in(checked, sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                 "wrong_calls.py")
    errors = {}
    for line in bad.stdout.splitlines():
        # wrong_calls.py:3: error: Argument 1 to "find_image" has ... [arg-type]
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[2].strip() == "error" and line.endswith("]"):
            errors.setdefault(int(parts[1]), set()).add(line.rsplit("[", 1)[1][:-1])
    for line, code in wrong_call_lines().items():
        assert code in errors.get(line, set()), (WRONG_CALLS[line - 3], bad.stdout)


def test_stubtest_finds_the_stubs_exact_against_the_installed_module(checked):
    pytest.importorskip("mypy")
    result = run_in(checked, sys.executable, "-m", "mypy.stubtest", "melvora_core")
    assert result.returncode == 0, result.stdout + result.stderr


def test_basedpyright_accepts_typical_use_and_rejects_each_wrong_call(checked):
    tool = shutil.which("basedpyright", path=str(Path(sys.executable).parent))
    if tool is None:
        pytest.skip("basedpyright is not installed beside this interpreter")
    result = run_in(checked, tool, "--outputjson", "--pythonpath", sys.executable,
                    "typical_use.py", "wrong_calls.py")
    report = json.loads(result.stdout)
    errors = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            errors.setdefault((Path(d["file"]).name, d["range"]["start"]["line"] + 1), d)
    assert [k for k in errors if k[0] == "typical_use.py"] == []
    for line in wrong_call_lines():
        assert ("wrong_calls.py", line) in errors, WRONG_CALLS[line - 3]


def test_windows_live_desktop_test_type_checks_as_on_windows(checked):
    # It runs only on a Windows desktop (CI); here mypy at least holds its ctypes
    # declarations and its calls into the module to Windows' typeshed.
    pytest.importorskip("mypy")
    live = Path(__file__).resolve().parents[2] / "windows" / "test_live_desktop.py"
    result = run_in(checked, sys.executable, "-m", "mypy", "--platform", "win32",
                    "--check-untyped-defs", "--no-incremental", str(live))
    assert result.returncode == 0, result.stdout + result.stderr
