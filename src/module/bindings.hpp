// The module's functions, one file of bindings per area. Each parses its
// positional arguments, validates them, calls one C++ function and converts
// the result; no work happens here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace melvora::module {

PyObject* get_monitors(PyObject* self, PyObject* args);
PyObject* capture_all(PyObject* self, PyObject* args);
PyObject* find_image(PyObject* self, PyObject* args);
PyObject* locate_all(PyObject* self, PyObject* args);
PyObject* key_event(PyObject* self, PyObject* args);
PyObject* press_key(PyObject* self, PyObject* args);
PyObject* move_mouse_abs(PyObject* self, PyObject* args);
PyObject* mouse_event_raw(PyObject* self, PyObject* args);
PyObject* mouse_down(PyObject* self, PyObject* args);
PyObject* mouse_up(PyObject* self, PyObject* args);

}  // namespace melvora::module
