"""Writes a build.ninja that builds a Windows CPython with MSVC, from the
file lists and settings in the source's own PCbuild/*.vcxproj files.

    python_ninja.py SOURCE_ROOT

SOURCE_ROOT holds an unpacked CPython source with zlib unpacked into
externals/zlib. The build (Windows' ninja.exe run under Wine from
SOURCE_ROOT) leaves python.exe, the Python DLL and the extension modules in
build/out and build/out/DLLs. No MSBuild: this reads the projects' items and
the few properties they use, evaluating only the conditions a 64-bit release
build with zlib meets, and lays down the frozen-module step that MSBuild's
custom targets perform.
"""

from __future__ import annotations

import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path, PureWindowsPath

NS = "{http://schemas.microsoft.com/developer/msbuild/2003}"

# The extension modules built beside the core: what pip, pytest and the
# module's tests import (ctypes for the Windows desktop tests, sockets and
# select for pip, unicodedata for pip's vendored idna), not Tk, SSL, SQLite,
# bz2 or lzma, whose sources are outside CPython's.
EXTENSIONS = ["_socket", "select", "unicodedata", "_queue", "_overlapped", "_asyncio",
              "_multiprocessing", "_elementtree", "pyexpat", "_uuid", "_zoneinfo", "_ctypes"]

BASE_DEFINES = ["WIN32", 'PY3_DLLNAME=L\\"python3\\"', "_M_X64", "_WIN64", "NDEBUG"]
BASE_INCLUDES = ["Include", "Include\\internal", "Include\\internal\\mimalloc", "build\\include",
                 "PC"]
# pyproject.props for a release build, but no whole-program optimisation
# (/GL): it moves the code generation into one single-threaded link step.
CFLAGS = "/nologo /c /GF /MD /Gy /W3 /utf-8 /Zm200 /wd4244 /wd4267"
LDFLAGS = ("/nologo /MACHINE:X64 /DYNAMICBASE /NXCOMPAT /OPT:REF,NOICF /NODEFAULTLIB:LIBC "
           "/LIBPATH:build\\out advapi32.lib shell32.lib ole32.lib oleaut32.lib")


def properties(root: Path, version: tuple[int, int]) -> dict[str, str]:
    major, minor = version
    return {
        "PySourcePath": "",
        "IntDir": "build\\include\\",
        "GeneratedPyConfigDir": "build\\include\\",
        "GeneratedFrozenModulesDir": "build\\frozen\\",
        "zlibDir": "externals\\zlib",
        "PyVPath": "..\\\\..",
        "PyDebugExt": "",
        "SysWinVer": f"{major}.{minor}",
        "IncludeExternals": "true",
        "Configuration": "Release",
        "Platform": "x64",
        "libffiIncludeDir": "build\\libffi\\include",
        "libffiOutDir": "build\\libffi",
        "UseJIT": "false",
        "UseTIER2": "",
        "PlatformToolset": "v143",
        "DisableGil": "false",
        "PyExeName": "python",
    }


def expand(text: str, props: dict[str, str]) -> str:
    return re.sub(r"\$\((\w+)\)", lambda m: props.get(m.group(1), ""), text)


def condition_holds(cond: str | None, props: dict[str, str]) -> bool:
    """The conditions the projects put on items and settings, for a 64-bit
    release build; anything not understood counts as false."""
    if not cond:
        return True
    cond = expand(cond, props).strip()
    if cond in ("true", "True"):
        return True
    m = re.fullmatch(r"'?([^'=!]*)'?\s*(==|!=)\s*'?([^'=!]*)'?", cond)
    if m:
        a, op, b = (s.strip().strip("'") for s in m.groups())
        return (a == b) == (op == "==")
    return False


def split_list(text: str) -> list[str]:
    return [s.strip() for s in text.split(";") if s.strip() and "%(" not in s]


class Project:
    """One .vcxproj's sources and their settings."""

    def __init__(self, path: Path, props: dict[str, str]):
        self.name = path.stem
        tree = ET.parse(path)
        self.defines: list[str] = []
        self.includes: list[str] = []
        self.libs: list[str] = []
        self.link_options: list[str] = []
        self.sources: list[tuple[str, list[str], list[str], list[str]]] = []
        self.resources: list[str] = []
        self.frozen: list[tuple[str, str, str]] = []
        self.target_ext = ".pyd"
        for group in tree.getroot().iter(NS + "ItemDefinitionGroup"):
            if not condition_holds(group.get("Condition"), props):
                continue
            for cl in group.iter(NS + "ClCompile"):
                if not condition_holds(cl.get("Condition"), props):
                    continue
                for el in cl:
                    if not condition_holds(el.get("Condition"), props):
                        continue
                    value = expand(el.text or "", props)
                    if el.tag == NS + "PreprocessorDefinitions":
                        self.defines += split_list(value)
                    elif el.tag == NS + "AdditionalIncludeDirectories":
                        self.includes += [normalise(i) for i in split_list(value)]
            for link in group.iter(NS + "Link"):
                for el in link:
                    if not condition_holds(el.get("Condition"), props):
                        continue
                    value = expand(el.text or "", props)
                    if el.tag == NS + "AdditionalDependencies":
                        self.libs += split_list(value)
                    elif el.tag == NS + "AdditionalOptions":
                        self.link_options += [o for o in value.split() if "%(" not in o]
        for group in tree.getroot().iter(NS + "ItemGroup"):
            if not condition_holds(group.get("Condition"), props):
                continue
            for item in group:
                include = item.get("Include")
                if include is None or not condition_holds(item.get("Condition"), props):
                    continue
                include = expand(include, props)
                if item.tag == NS + "ClCompile":
                    defines, includes, nowarn = [], [], []
                    for el in item:
                        if not condition_holds(el.get("Condition"), props):
                            continue
                        value = expand(re.sub(r"\s+", "", el.text or ""), props)
                        if el.tag == NS + "PreprocessorDefinitions":
                            defines += split_list(value)
                        elif el.tag == NS + "AdditionalIncludeDirectories":
                            includes += [normalise(i) for i in split_list(value)]
                        elif el.tag == NS + "DisableSpecificWarnings":
                            nowarn += split_list(value)
                    self.sources.append((normalise(include), defines, includes, nowarn))
                elif item.tag == NS + "ResourceCompile":
                    self.resources.append(normalise(include))
                elif item.tag in (NS + "None", NS + "GetPath"):
                    mod = item.find(NS + "ModName")
                    out = item.find(NS + "OutFile")
                    if mod is not None and out is not None:
                        self.frozen.append((mod.text or "", normalise(include),
                                            expand(out.text or "", props)))


def normalise(include: str) -> str:
    """A project-relative path as a path from the source root."""
    p = PureWindowsPath(include)
    parts = [x for x in p.parts]
    while parts and parts[0] == "..":
        parts.pop(0)
    return "\\".join(parts)


def esc(path: str) -> str:
    return path.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def cl_define(d: str) -> str:
    # cl.exe's command line: a quote inside an argument is \", and
    # backslashes before it are doubled.
    d = d.replace('\\"', '"')
    return '"/D' + d.replace('\\', '\\\\').replace('"', '\\"') + '"' if '"' in d else "/D" + d


def main() -> int:
    root = Path(sys.argv[1])
    text = (root / "Include" / "patchlevel.h").read_text()
    major = int(re.search(r"#define PY_MAJOR_VERSION\s+(\d+)", text).group(1))
    minor = int(re.search(r"#define PY_MINOR_VERSION\s+(\d+)", text).group(1))
    props = properties(root, (major, minor))
    dll = f"python{major}{minor}"
    pcbuild = root / "PCbuild"

    out: list[str] = [
        "ninja_required_version = 1.10",
        f"cflags = {CFLAGS}",
        f"ldflags = {LDFLAGS}",
        "rule cc",
        "  command = cl.exe $cflags $opt $defines $includes /Fo$out $in",
        "  description = cc $in",
        "rule rc",
        "  command = rc.exe /nologo $defines $includes /fo$out $in",
        "  description = rc $in",
        "rule link",
        "  command = link.exe $ldflags $linkflags /OUT:$out @$out.rsp",
        "  rspfile = $out.rsp",
        "  rspfile_content = $in_newline $libs",
        "  description = link $out",
        "rule freeze",
        "  command = build\\bin\\_freeze_module.exe $modname $in $out",
        "  description = freeze $modname",
        "",
    ]

    def compile_all(project: Project, tag: str, extra_defines: list[str]) -> list[str]:
        objs = []
        for src, defines, includes, nowarn in project.sources:
            if not src.endswith((".c", ".cpp")):
                continue
            obj = f"build\\obj\\{tag}\\" + src.replace("\\", "_").rsplit(".", 1)[0] + ".obj"
            all_defines = BASE_DEFINES + extra_defines + project.defines + defines
            all_includes = includes + project.includes + BASE_INCLUDES
            deps = ""
            if any("frozen" in i for i in all_includes) or src.endswith("frozen.c"):
                deps = " | " + " ".join(esc(f) for f in frozen_outputs)
            out.append(f"build {esc(obj)}: cc {esc(src)}{deps}")
            # The freezer runs once, on a few modules: not worth optimising.
            out.append("  opt = " + ("/Od" if tag == "freeze" else "/O2 /Oi"))
            out.append("  defines = " + " ".join(cl_define(d) for d in all_defines))
            out.append("  includes = " + " ".join("/I" + esc(i.rstrip("\\")) for i in all_includes)
                       + "".join(f" /wd{w}" for w in nowarn))
            objs.append(obj)
        return objs

    def resources(project: Project, tag: str, target: str) -> list[str]:
        res = []
        for rc in project.resources:
            r = f"build\\obj\\{tag}\\" + Path(rc.replace("\\", "/")).stem + ".res"
            out.append(f"build {esc(r)}: rc {esc(rc)}")
            out.append("  defines = /DNDEBUG /DORIGINAL_FILENAME=\\\"" + target
                       + "\\\" /DFIELD3=0 /DMS_DLL_ID=\\\"" + props["SysWinVer"] + "\\\"")
            out.append("  includes = /IPC /IInclude /Ibuild\\include")
            res.append(r)
        return res

    freeze = Project(pcbuild / "_freeze_module.vcxproj", props)
    frozen_outputs = [o for _, _, o in freeze.frozen]

    # The freezer: a static build of the core that turns the modules the
    # interpreter starts from into C arrays.
    fobjs = compile_all(freeze, "freeze", [])
    out.append(f"build build\\bin\\_freeze_module.exe: link {' '.join(esc(o) for o in fobjs)}")
    out.append("  linkflags = /SUBSYSTEM:CONSOLE")
    out.append("  libs = " + " ".join(freeze.libs))
    for mod, src, dest in freeze.frozen:
        out.append(f"build {esc(dest)}: freeze {esc(src)} | build\\bin\\_freeze_module.exe")
        out.append(f"  modname = {mod}")

    core = Project(pcbuild / "pythoncore.vcxproj", props)
    cobjs = compile_all(core, "core", [])
    cres = resources(core, "core", dll + ".dll")
    out.append(f"build build\\out\\{dll}.dll | build\\out\\{dll}.lib: link "
               + " ".join(esc(o) for o in cobjs + cres))
    out.append(f"  linkflags = /DLL /SUBSYSTEM:WINDOWS /IMPLIB:build\\out\\{dll}.lib")
    out.append("  libs = " + " ".join(core.libs))

    exe = Project(pcbuild / "python.vcxproj", props)
    eobjs = compile_all(exe, "python", [])
    eres = resources(exe, "python", "python.exe")
    out.append("build build\\out\\python.exe: link " + " ".join(esc(o) for o in eobjs + eres)
               + f" | build\\out\\{dll}.lib")
    out.append("  linkflags = /SUBSYSTEM:CONSOLE /STACK:2000000")
    out.append(f"  libs = {dll}.lib " + " ".join(exe.libs))

    # What a virtual environment's python.exe is: it starts the base
    # interpreter named by the environment's pyvenv.cfg.
    launcher = Project(pcbuild / "venvlauncher.vcxproj", props)
    lobjs = compile_all(launcher, "venvlauncher", [])
    out.append("build build\\out\\venvlauncher.exe: link " + " ".join(esc(o) for o in lobjs))
    out.append("  linkflags = /SUBSYSTEM:CONSOLE")
    out.append("  libs = " + " ".join(launcher.libs))

    targets = [f"build\\out\\{dll}.dll", "build\\out\\python.exe",
               "build\\out\\venvlauncher.exe"]
    for name in EXTENSIONS:
        if name == "_ctypes" and not (root / "build" / "libffi" / "libffi-8.lib").exists():
            continue
        ext = Project(pcbuild / f"{name}.vcxproj", props)
        if name == "_ctypes":
            # What the project imports from libffi.props: our static libffi.
            ext.includes.append(props["libffiIncludeDir"])
            ext.defines.append("FFI_STATIC_BUILD")
            ext.libs.append(props["libffiOutDir"] + "\\libffi-8.lib")
        objs = compile_all(ext, name, [])
        res = resources(ext, name, name + ".pyd")
        target = f"build\\out\\DLLs\\{name}.pyd"
        out.append(f"build {esc(target)}: link " + " ".join(esc(o) for o in objs + res)
                   + f" | build\\out\\{dll}.lib")
        out.append("  linkflags = /DLL /SUBSYSTEM:WINDOWS " + " ".join(ext.link_options))
        out.append(f"  libs = {dll}.lib " + " ".join(ext.libs))
        targets.append(target)

    out.append("default " + " ".join(esc(t) for t in targets))
    (root / "build.ninja").write_text("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
