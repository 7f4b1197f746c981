// Module definition: single-phase initialisation, no module state, ten
// functions taking positional arguments only.
#include "module/bindings.hpp"  // Python.h first, as Python requires

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "search/kernels/kernel.hpp"

namespace {

namespace b = melvora::module;

PyMethodDef methods[] = {
    {"get_monitors", b::get_monitors, METH_VARARGS, "get all monitors"},
    {"capture_all", b::capture_all, METH_VARARGS, "capture all screen"},
    {"find_image", b::find_image, METH_VARARGS, "find an image in the buffer"},
    {"locate_all", b::locate_all, METH_VARARGS, "find all instances"},
    {"key_event", b::key_event, METH_VARARGS, "raw key event"},
    {"press_key", b::press_key, METH_VARARGS, "simulate pressing and releasing a physical key"},
    {"move_mouse_abs", b::move_mouse_abs, METH_VARARGS, "move mouse to an absolute position"},
    {"mouse_event_raw", b::mouse_event_raw, METH_VARARGS, "raw mouse event"},
    {"mouse_down", b::mouse_down, METH_VARARGS, "mouse down"},
    {"mouse_up", b::mouse_up, METH_VARARGS, "mouse up"},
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

// Testing hook: MELVORA_CORE_KERNEL=<name> forces one search kernel, so the
// Python tests can run against each kernel the CPU supports. Results never
// depend on the kernel; only the time does. An unknown or unsupported name
// fails the import rather than quietly testing a different kernel.
std::string forced_kernel() {
#if defined(_MSC_VER)
    char* value = nullptr;
    std::size_t length = 0;
    if (_dupenv_s(&value, &length, "MELVORA_CORE_KERNEL") != 0 || value == nullptr) return {};
    const std::unique_ptr<char, void (*)(void*)> owned(value, std::free);
    return std::string(owned.get());
#else
    const char* value = std::getenv("MELVORA_CORE_KERNEL");
    return value ? std::string(value) : std::string();
#endif
}

bool apply_forced_kernel() {
    namespace s = melvora::search;
    const std::string name = forced_kernel();
    if (name.empty() || s::select_kernel(name)) return true;
    std::string available;
    for (const s::kernel* k : s::available_kernels()) {
        if (!available.empty()) available += ", ";
        available += k->name;
    }
    PyErr_Format(PyExc_ValueError,
                 "MELVORA_CORE_KERNEL names search kernel '%s', which is unknown or not "
                 "supported by this CPU; available: %s",
                 name.c_str(), available.c_str());
    return false;
}

}  // namespace

PyMODINIT_FUNC PyInit_melvora_core(void) {
    try {
        if (!apply_forced_kernel()) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return PyModule_Create(&module_def);
}
