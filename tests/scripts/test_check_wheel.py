"""scripts/check_wheel.py on Windows modules: its PE import reader against
binutils' objdump on images built here with mingw-w64, and its verdict on
made-up import lists, in made-up modules inside made-up wheels.

scripts/test-windows runs this after the cross build, with MELVORA_WIN64_BUILD
naming that build's folder; without it the tests on built images skip."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import check_wheel  # noqa: E402

OBJDUMP = "x86_64-w64-mingw32-objdump"

# What an MSVC-built module that links the C++ runtime statically and the
# Universal CRT dynamically imports.
HYBRID = ["python312.dll", "KERNEL32.dll", "USER32.dll", "GDI32.dll",
          "api-ms-win-crt-runtime-l1-1-0.dll", "api-ms-win-crt-heap-l1-1-0.dll",
          "api-ms-win-crt-string-l1-1-0.dll", "api-ms-win-crt-stdio-l1-1-0.dll",
          "api-ms-win-crt-math-l1-1-0.dll", "api-ms-win-crt-environment-l1-1-0.dll",
          "api-ms-win-crt-convert-l1-1-0.dll", "api-ms-win-crt-locale-l1-1-0.dll"]


def pe_image(imports: list[str], delayed: list[str] = (), pe32: bool = False) -> bytes:
    """A minimal PE image (no code) whose import and delay-load tables name
    the given DLLs, laid out as a linker lays them: headers, then one
    section at RVA 0x1000 holding both tables and the names."""
    section_rva, file_align = 0x1000, 0x200
    body = bytearray()
    descriptors = 20 * (len(imports) + 1)
    delay_at = descriptors
    thunks_at = delay_at + 32 * (len(delayed) + 1)  # one empty lookup table for all
    names_at = thunks_at + 8
    names = bytearray()
    name_rvas = []
    for n in list(imports) + list(delayed):
        name_rvas.append(section_rva + names_at + len(names))
        names += n.encode() + b"\0"
    for rva in name_rvas[:len(imports)]:
        thunks = section_rva + thunks_at
        body += struct.pack("<IIIII", thunks, 0, 0, rva, thunks)
    body += bytes(20)
    for rva in name_rvas[len(imports):]:
        thunks = section_rva + thunks_at
        body += struct.pack("<8I", 1, rva, 0, thunks, thunks, 0, 0, 0)
    body += bytes(32)
    body += bytes(8)
    body += names
    raw_size = -(-len(body) // file_align) * file_align
    body += bytes(raw_size - len(body))

    optional_size = (96 if pe32 else 112) + 16 * 8
    dirs = [(0, 0)] * 16
    if imports:
        dirs[1] = (section_rva, descriptors)
    if delayed:
        dirs[13] = (section_rva + delay_at, 32 * (len(delayed) + 1))
    if pe32:
        optional = struct.pack("<HBBIIIIII", 0x10B, 14, 0, 0, raw_size, 0, 0, section_rva,
                               0) + struct.pack("<I", 0x10000000)
    else:
        optional = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0, raw_size, 0, 0, section_rva) + \
            struct.pack("<Q", 0x180000000)
    optional += struct.pack("<IIHHHHHHIIIIHHQQQQII" if not pe32 else "<IIHHHHHHIIIIHHIIIIII",
                            0x1000, file_align, 6, 0, 0, 0, 6, 0, 0,
                            section_rva + -(-raw_size // 0x1000) * 0x1000, file_align, 0, 3,
                            0x160,
                            0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in dirs)
    assert len(optional) == optional_size, len(optional)
    pe_at = 0x80
    header = bytearray(b"MZ" + bytes(0x3A) + struct.pack("<I", pe_at))
    header += bytes(pe_at - len(header))
    header += b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C if pe32 else 0x8664, 1, 0, 0, 0,
                                       optional_size, 0x2022)
    header += optional
    header += struct.pack("<8sIIIIIIHHI", b".idata", len(body), section_rva, raw_size,
                          file_align, 0, 0, 0, 0, 0xC0000040)
    header += bytes(file_align - len(header))
    return bytes(header + body)


def objdump_imports(path: Path) -> list[str]:
    out = subprocess.run([OBJDUMP, "-p", str(path)], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)$", out, re.MULTILINE)


@pytest.mark.parametrize(
    "imports,foreign",
    [
        (HYBRID, []),
        (HYBRID + ["VCRUNTIME140.dll", "VCRUNTIME140_1.dll"], []),  # the default /MD runtime
        (["python3.dll", "kernel32.dll"], []),  # the stable ABI's DLL
        # The Visual C++ redistributable's DLLs: absent on a clean Windows.
        (HYBRID + ["MSVCP140.dll"], ["MSVCP140.dll"]),
        (HYBRID + ["msvcp140_1.dll", "msvcp140_atomic_wait.dll"],
         ["msvcp140_1.dll", "msvcp140_atomic_wait.dll"]),
        (HYBRID + ["VCRUNTIME140D.dll", "ucrtbased.dll"], ["ucrtbased.dll", "VCRUNTIME140D.dll"]),
        # mingw-w64's runtimes.
        (["KERNEL32.dll", "msvcrt.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll",
          "libwinpthread-1.dll"],
         ["libgcc_s_seh-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll", "msvcrt.dll"]),
        # Libraries the module has no business with.
        (HYBRID + ["shcore.dll", "api-ms-win-core-synch-l1-2-0.dll", "python312.dll.evil"],
         ["api-ms-win-core-synch-l1-2-0.dll", "python312.dll.evil", "shcore.dll"]),
    ],
)
def test_made_up_import_lists(imports, foreign, tmp_path):
    # Each list three ways: as names, as a PE32+ image's import table, and
    # split between its import and delay-load tables inside a wheel.
    assert check_wheel.windows_import_problems(imports) == (
        [f"the module imports {foreign}, which neither CPython nor Windows provides"]
        if foreign else [])
    image = pe_image(imports)
    assert check_wheel.pe_imports(image) == imports
    half = len(imports) // 2
    wheel = tmp_path / "melvora_core-0.1.0-cp312-cp312-win_amd64.whl"
    with zipfile.ZipFile(wheel, "w") as zf:
        zf.writestr("melvora_core.cp312-win_amd64.pyd", pe_image(imports[:half], imports[half:]))
        zf.writestr("melvora_core-stubs/__init__.pyi", "")
        zf.writestr("melvora_core-0.1.0.dist-info/WHEEL", "")
    into = tmp_path / "out"
    status = check_wheel.main(["--into", str(into), str(wheel)])
    assert status == (1 if foreign else 0)
    assert (into / wheel.name).exists() != bool(foreign)


def test_pe32_and_delay_loaded_names_are_read():
    image = pe_image(["KERNEL32.dll"], ["MSVCP140.dll"], pe32=True)
    assert check_wheel.pe_imports(image) == ["KERNEL32.dll", "MSVCP140.dll"]


@pytest.mark.parametrize(
    "image,complaint",
    [
        (b"", "MZ"),
        (b"\x7fELF" + bytes(60), "MZ"),
        (pe_image(["a.dll"])[:0x90], "truncated"),
        (pe_image(["a.dll"])[:0x200], "truncated"),  # the tables cut off
        (pe_image(["a.dll"])[:pe_image(["a.dll"]).index(b"a.dll") + 5], "unterminated"),
        (b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\1", "PE signature"),
    ],
)
def test_what_is_not_a_pe_image_is_refused(image, complaint):
    with pytest.raises(ValueError, match=complaint):
        check_wheel.pe_imports(image)


@pytest.fixture(scope="module")
def win64_build():
    build = os.environ.get("MELVORA_WIN64_BUILD")
    if not build:
        pytest.skip("MELVORA_WIN64_BUILD not set (scripts/test-windows sets it)")
    if not shutil.which(OBJDUMP):
        pytest.fail(f"{OBJDUMP} missing")
    return Path(build)


def test_images_built_here_read_as_objdump_reads_them(win64_build, tmp_path):
    images = sorted(win64_build.glob("*.dll")) + sorted(win64_build.glob("*.exe"))
    assert len(images) >= 2, images
    for image in images:
        assert check_wheel.pe_imports(image.read_bytes()) == objdump_imports(image), image
    # The made-up images too: objdump reads them as the checker does.
    made_up = tmp_path / "made_up.dll"
    made_up.write_bytes(pe_image(HYBRID))
    assert objdump_imports(made_up) == HYBRID


def test_the_module_stand_in_needs_only_the_system_and_the_c_runtime(win64_build):
    # The module's C++ code (search, screen, input, the Windows backend) linked
    # as the module is: the C++ runtime, libgcc and winpthread are inside,
    # the system libraries it calls are imported, and the one import an MSVC
    # build does not have is mingw-w64's C runtime, which the check flags.
    imports = check_wheel.pe_imports((win64_build / "libmodule_stand_in.dll").read_bytes())
    assert sorted(imports, key=str.lower) == ["GDI32.dll", "KERNEL32.dll", "msvcrt.dll",
                                              "USER32.dll"]
    assert check_wheel.windows_import_problems(imports) == [
        "the module imports ['msvcrt.dll'], which neither CPython nor Windows provides"]
