// Module definition: single-phase initialisation, no module state, ten
// functions taking positional arguments only. Every entry runs guarded (see
// boundary.hpp), the initialisation included.
#include "module/bindings.hpp"  // Python.h first, as Python requires
#include "module/boundary.hpp"
#include "platform/desktop.hpp"

namespace {

namespace b = melvora::module;
using melvora::module::entry;

PyMethodDef methods[] = {
    {"get_monitors", entry<b::get_monitors>, METH_VARARGS, "get all monitors"},
    {"capture_all", entry<b::capture_all>, METH_VARARGS, "capture all screen"},
    {"find_image", entry<b::find_image>, METH_VARARGS, "find an image in the buffer"},
    {"locate_all", entry<b::locate_all>, METH_VARARGS, "find all instances"},
    {"key_event", entry<b::key_event>, METH_VARARGS, "raw key event"},
    {"press_key", entry<b::press_key>, METH_VARARGS,
     "simulate pressing and releasing a physical key"},
    {"move_mouse_abs", entry<b::move_mouse_abs>, METH_VARARGS,
     "move mouse to an absolute position"},
    {"mouse_event_raw", entry<b::mouse_event_raw>, METH_VARARGS, "raw mouse event"},
    {"mouse_down", entry<b::mouse_down>, METH_VARARGS, "mouse down"},
    {"mouse_up", entry<b::mouse_up>, METH_VARARGS, "mouse up"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "melvora_core",
    "Internal native extension for high-performance UI automation.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Called by Py_FinalizeEx once the interpreter is gone, so it touches no
// Python object: keys and buttons left pressed would otherwise stay pressed
// for the whole desktop after the process has ended (or, on KWin 6.7, end
// it). The interpreter finalises on every exit it runs, an uncaught
// KeyboardInterrupt included, after which CPython re-raises SIGINT and C's
// atexit handlers never run.
void release_held_input_at_exit() { melvora::platform::release_held_input(); }

}  // namespace

PyMODINIT_FUNC PyInit_melvora_core(void) {
    return b::guarded([]() -> PyObject* {
        if (!b::apply_testing_hooks()) {
            return nullptr;
        }
        b::fault_point("import");
        PyObject* module = PyModule_Create(&module_def);
        static bool hooked = false;
        if (module != nullptr && !hooked) {
            // A full table of exit functions (32) only loses the release.
            hooked = Py_AtExit(&release_held_input_at_exit) == 0;
        }
        return module;
    });
}
