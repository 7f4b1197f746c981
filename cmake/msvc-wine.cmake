# MSVC under Wine, for Windows' own CMake and Ninja run under Wine
# (tools/winpython/common.sh sets up the paths; scripts/test-windows and
# scripts/winpython use it).
set(CMAKE_C_COMPILER cl.exe)
set(CMAKE_CXX_COMPILER cl.exe)
# Wine cannot run the program database server (mspdbsrv) that /Zi's shared
# .pdb needs: debug information goes into the objects instead (/Z7), and
# CMake's own compiler checks build the Release configuration.
set(CMAKE_POLICY_DEFAULT_CMP0141 NEW)
set(CMAKE_MSVC_DEBUG_INFORMATION_FORMAT Embedded)
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)
