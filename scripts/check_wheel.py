"""Checks a built melvora_core wheel: what it holds and what its module needs.

    python scripts/check_wheel.py WHEEL...

- exactly the module, the stub package and the wheel's metadata: no vendored
  library (auditwheel puts those in melvora_core.libs/), no sources;
- a Linux wheel carries a manylinux tag, and its module exports nothing but
  PyInit_melvora_core and needs nothing but glibc (nm -D and readelf, when
  binutils are there).

Used by scripts/test on the repaired wheel and by cibuildwheel after each
repair, so a wheel that would need an X library or the C++ runtime installed
beside it fails where it is built.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# glibc's own libraries; everything else would have to come with the wheel.
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
MODULE = re.compile(r"melvora_core\.(cpython-\d+[^/]*\.so|cp\d+-win_amd64\.pyd)")


def problems_in(wheel: Path) -> list[str]:
    problems = []
    with zipfile.ZipFile(wheel) as zf:
        names = [n for n in zf.namelist() if not n.endswith("/")]
        modules = [n for n in names if MODULE.fullmatch(n)]
        for name in names:
            if name in modules or name == "melvora_core-stubs/__init__.pyi":
                continue
            if name.startswith("melvora_core-") and ".dist-info/" in name:
                continue
            problems.append(f"unexpected file {name}")
        if len(modules) != 1:
            return problems + [f"expected one extension module, found {modules}"]
        if "melvora_core-stubs/__init__.pyi" not in names:
            problems.append("no melvora_core-stubs/__init__.pyi")
        if not modules[0].endswith(".so"):
            return problems
        if "-manylinux_" not in wheel.name and "-manylinux2014_" not in wheel.name:
            problems.append(f"{wheel.name} has no manylinux tag")
        with tempfile.TemporaryDirectory() as tmp:
            module = Path(zf.extract(modules[0], tmp))
            problems += problems_in_module(module)
    return problems


def problems_in_module(module: Path) -> list[str]:
    problems = []
    if shutil.which("nm"):
        out = subprocess.run(["nm", "-D", "--defined-only", str(module)], check=True,
                             capture_output=True, text=True).stdout
        exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        if exported != ["PyInit_melvora_core"]:
            problems.append(f"the module exports {exported}, not only PyInit_melvora_core")
    if shutil.which("readelf"):
        out = subprocess.run(["readelf", "-d", str(module)], check=True, capture_output=True,
                             text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out)
        foreign = sorted(set(needed) - GLIBC)
        if foreign:
            problems.append(f"the module needs {foreign} besides glibc")
    return problems


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for arg in argv:
        problems = problems_in(Path(arg))
        for p in problems:
            print(f"{arg}: {p}", file=sys.stderr)
        failed |= bool(problems)
        if not problems:
            print(f"{Path(arg).name}: only the module, its stubs and metadata")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
