"""Checks a built melvora_core wheel: what it holds and what its module needs.

    python scripts/check_wheel.py [--into DIR] WHEEL...

- exactly the module, the stub package and the wheel's metadata: no vendored
  library (auditwheel puts those in melvora_core.libs/), no sources;
- a Linux wheel carries a manylinux tag, and its module exports nothing but
  PyInit_melvora_core and needs nothing but glibc (nm -D and readelf, when
  binutils are there);
- a Windows module imports (directly or delay-loaded, read from its PE import
  tables here) nothing but the Python DLL, vcruntime140*.dll, the Universal
  CRT's api-ms-win-crt-* sets, kernel32, user32 and gdi32: what CPython ships
  and every Windows has. msvcp140.dll, for one, comes only with the Visual
  C++ redistributable, which a clean machine lacks.

With --into DIR each wheel that passes is copied into DIR (cibuildwheel's
repair step on Windows, where no repair tool runs).

Used by scripts/test on the repaired wheel and by cibuildwheel after each
repair, so a wheel that would need an X library or the C++ runtime installed
beside it fails where it is built.
"""

from __future__ import annotations

import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# glibc's own libraries; everything else would have to come with the wheel.
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
MODULE = re.compile(r"melvora_core\.(cpython-\d+[^/]*\.so|cp\d+-win_amd64\.pyd)")

# What a Windows module may import: the interpreter, the runtime CPython
# installs beside itself (vcruntime140.dll, vcruntime140_1.dll), the Universal
# CRT (part of Windows 10 and later, and installed by CPython on older ones)
# and the system's own libraries the module calls.
WINDOWS_ALLOWED = re.compile(
    r"python3\d*\.dll|vcruntime140(_\d+)?\.dll|api-ms-win-crt-[a-z]+-l\d+-\d+-\d+\.dll"
    r"|kernel32\.dll|user32\.dll|gdi32\.dll",
    re.IGNORECASE,
)


def pe_imports(image: bytes) -> list[str]:
    """The DLLs a PE image (an .exe, .dll or .pyd) imports, in the order of
    its import table, then those of its delay-load table. Raises ValueError
    for anything that is not a well-formed PE image."""

    def unpack(fmt: str, offset: int) -> tuple[int, ...]:
        if offset < 0 or offset + struct.calcsize(fmt) > len(image):
            raise ValueError(f"truncated PE image: {fmt!r} at {offset} of {len(image)} bytes")
        return struct.unpack_from(fmt, image, offset)

    if image[:2] != b"MZ":
        raise ValueError("not a PE image (no MZ header)")
    (pe,) = unpack("<I", 0x3C)
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image (no PE signature)")
    _, sections, _, _, _, optional_size, _ = unpack("<HHIIIHH", pe + 4)
    optional = pe + 24
    (magic,) = unpack("<H", optional)
    if magic == 0x20B:  # PE32+
        (image_base,) = unpack("<Q", optional + 24)
        (directories,) = unpack("<I", optional + 108)
        directory_at = optional + 112
    elif magic == 0x10B:  # PE32
        (image_base,) = unpack("<I", optional + 28)
        (directories,) = unpack("<I", optional + 92)
        directory_at = optional + 96
    else:
        raise ValueError(f"unknown optional header magic {magic:#x}")
    table = [unpack("<IIIIII", optional + optional_size + 40 * i + 8)
             for i in range(sections)]

    def offset_of(rva: int) -> int:
        for virtual_size, address, raw_size, raw_at, _, _ in table:
            if address <= rva < address + max(virtual_size, raw_size):
                if rva - address >= raw_size:
                    raise ValueError(f"RVA {rva:#x} lies in a section's uninitialised part")
                return raw_at + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def name_at(rva: int) -> str:
        start = offset_of(rva)
        end = image.find(b"\0", start)
        if end < 0:
            raise ValueError(f"unterminated name at RVA {rva:#x}")
        return image[start:end].decode("ascii")

    def directory(index: int) -> int:
        if index >= directories:
            return 0
        rva, _ = unpack("<II", directory_at + 8 * index)
        return rva

    names = []
    # Import descriptors: 20 bytes, the name's RVA fourth; the table ends
    # with one of zeros.
    if rva := directory(1):
        at = offset_of(rva)
        while any(entry := unpack("<IIIII", at)):
            names.append(name_at(entry[3]))
            at += 20
    # Delay-load descriptors: 32 bytes, the name second, an RVA when the
    # attributes' low bit is set (a virtual address in the oldest linkers').
    if rva := directory(13):
        at = offset_of(rva)
        while any(entry := unpack("<8I", at)):
            names.append(name_at(entry[1] if entry[0] & 1 else entry[1] - image_base))
            at += 32
    return names


def windows_import_problems(names: list[str]) -> list[str]:
    foreign = sorted({n for n in names if not WINDOWS_ALLOWED.fullmatch(n)}, key=str.lower)
    if not foreign:
        return []
    return [f"the module imports {foreign}, which neither CPython nor Windows provides"]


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
        if modules[0].endswith(".pyd"):
            if not wheel.name.endswith("-win_amd64.whl"):
                problems.append(f"{wheel.name} has no win_amd64 tag")
            try:
                problems += windows_import_problems(pe_imports(zf.read(modules[0])))
            except ValueError as e:
                problems.append(f"{modules[0]}: {e}")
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
    into = None
    if argv[:1] == ["--into"] and len(argv) >= 2:
        into = Path(argv[1])
        argv = argv[2:]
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
            if into is not None:
                into.mkdir(parents=True, exist_ok=True)
                shutil.copy2(arg, into)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
