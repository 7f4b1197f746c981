// The module's functions, one file of bindings per area. Each parses its
// positional arguments, validates them, calls one C++ function and converts
// the result; no work happens here. The method table wraps each in entry<>
// (boundary.hpp), which runs it guarded.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace melvora::module {

PyObject* get_monitors(PyObject* args);
PyObject* capture_all(PyObject* args);
PyObject* find_image(PyObject* args);
PyObject* locate_all(PyObject* args);
PyObject* key_event(PyObject* args);
PyObject* press_key(PyObject* args);
PyObject* move_mouse_abs(PyObject* args);
PyObject* mouse_event_raw(PyObject* args);
PyObject* mouse_down(PyObject* args);
PyObject* mouse_up(PyObject* args);

}  // namespace melvora::module
