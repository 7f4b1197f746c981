// Mouse and keyboard input.
#include "input/input.hpp"
#include "module/bindings.hpp"
#include "module/boundary.hpp"

namespace melvora::module {
namespace {

// Told by the desktop the move went to: asking for the process's desktop
// again would choose afresh, and wait again on a desktop that does not answer.
PyObject* refuse_empty_screen(platform::desktop& desktop) {
    // The screen is read a second time just for the message, so the size shown is the current one,
    // not necessarily the one that stopped the move.
    const platform::rect vs = desktop.virtual_screen();
    // PyErr_Format returns null, so callers can return this result directly as their failure.
    return PyErr_Format(PyExc_OSError,
                        "the virtual screen is %d x %d pixels: there is no position to move to",
                        vs.width, vs.height);
}

}  // namespace

PyObject* move_mouse_abs(PyObject* args) {
    int x = 0;
    int y = 0;
    // The "i" format raises OverflowError for a value outside a C int, so nothing is silently
    // truncated at this step.
    if (!PyArg_ParseTuple(args, "ii", &x, &y)) {
        return nullptr;
    }
    // Placed after parsing and before the desktop is looked up, so an exception thrown here leaves
    // no input sent.
    fault_point("move_mouse_abs");
    auto& desktop = platform::process_desktop();
    if (!input::move_mouse_abs(desktop, x, y)) {
        return refuse_empty_screen(desktop);
    }
    Py_RETURN_NONE;
}

PyObject* mouse_event_raw(PyObject* args) {
    int flags = 0;
    int x = 0;
    int y = 0;
    if (!PyArg_ParseTuple(args, "iii", &flags, &x, &y)) {
        return nullptr;
    }
    fault_point("mouse_event_raw");
    auto& desktop = platform::process_desktop();
    // False has one cause, an empty virtual screen, which is why the error text can be so
    // specific.
    if (!input::mouse_event_raw(desktop, flags, x, y)) {
        return refuse_empty_screen(desktop);
    }
    Py_RETURN_NONE;
}

PyObject* mouse_down(PyObject* args) {
    int button = 0;
    if (!PyArg_ParseTuple(args, "i", &button)) {
        return nullptr;
    }
    fault_point("mouse_down");
    // The input call returns nothing, so a failure below can reach Python only as a C++ exception,
    // which entry<> translates.
    input::mouse_down(platform::process_desktop(), button);
    Py_RETURN_NONE;
}

PyObject* mouse_up(PyObject* args) {
    int button = 0;
    if (!PyArg_ParseTuple(args, "i", &button)) {
        return nullptr;
    }
    fault_point("mouse_up");
    input::mouse_up(platform::process_desktop(), button);
    Py_RETURN_NONE;
}

PyObject* key_event(PyObject* args) {
    int key_code = 0;
    int flags = 0;
    if (!PyArg_ParseTuple(args, "ii", &key_code, &flags)) {
        return nullptr;
    }
    fault_point("key_event");
    // Every int key code is accepted here; the cut to 16 bits happens in input::key_event(), while
    // the flags keep all their bits.
    input::key_event(platform::process_desktop(), key_code, flags);
    Py_RETURN_NONE;
}

PyObject* press_key(PyObject* args) {
    int key_code = 0;
    if (!PyArg_ParseTuple(args, "i", &key_code)) {
        return nullptr;
    }
    fault_point("press_key");
    // Sends both the press and the release, so no matching key_event() call is needed afterwards.
    input::press_key(platform::process_desktop(), key_code);
    Py_RETURN_NONE;
}

}  // namespace melvora::module
