// get_monitors and capture_all. Both ignore any positional arguments.
#include <new>

#include "module/bindings.hpp"
#include "module/py_handles.hpp"
#include "screen/screen.hpp"

namespace melvora::module {

PyObject* get_monitors(PyObject*, PyObject*) {
    try {
        const auto monitors = screen::list_monitors(platform::process_desktop());
        py_ref list(PyList_New(static_cast<Py_ssize_t>(monitors.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const auto& m = monitors[i];
            PyObject* item = Py_BuildValue("{s:i,s:i,s:i,s:i,s:b}", "x", m.x, "y", m.y, "width",
                                           m.width, "height", m.height, "is_primary",
                                           static_cast<char>(m.is_primary));
            if (item == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* capture_all(PyObject*, PyObject*) {
    auto& desktop = platform::process_desktop();
    try {
        const platform::rect area = desktop.virtual_screen();
        const std::int64_t size = screen::capture_size(area);
        if (size > PY_SSIZE_T_MAX) {
            return PyErr_NoMemory();
        }
        // The backend writes straight into the bytes object we return: the
        // pixels are copied once.
        py_ref bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
        if (!bytes) {
            return nullptr;
        }
        screen::capture_into(desktop, area,
                             reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())));
        return bytes.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace melvora::module
