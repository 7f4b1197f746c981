// get_monitors and capture_all. Both ignore any positional arguments.
#include "module/bindings.hpp"
#include "module/boundary.hpp"
#include "screen/screen.hpp"

namespace melvora::module {

PyObject* get_monitors(PyObject*) {
    const auto monitors = platform::process_desktop().monitors();
    fault_point("get_monitors");
    return new_list(monitors, [](const platform::monitor& m) {
        return py_ref(Py_BuildValue("{s:i,s:i,s:i,s:i,s:b}", "x", m.x, "y", m.y, "width", m.width,
                                    "height", m.height, "is_primary",
                                    static_cast<char>(m.is_primary)));
    });
}

PyObject* capture_all(PyObject*) {
    auto& desktop = platform::process_desktop();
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
    fault_point("capture_all");
    screen::capture_into(desktop, area,
                         reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())));
    return bytes.release();
}

}  // namespace melvora::module
