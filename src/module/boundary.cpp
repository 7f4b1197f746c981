#include "module/boundary.hpp"

#include <typeinfo>

#include "module/type_name.hpp"

namespace melvora::module {
namespace detail {

// The message is the same on every compiler: the class of a standard
// exception as the source spells it, and no name at all for anything else,
// since only some compilers can tell what a `catch (...)` caught.
void raise_runtime_error(const std::exception* e) noexcept {
    if (e == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "C++ exception not derived from std::exception");
        return;
    }
    PyErr_Format(PyExc_RuntimeError, "C++ exception %s: %s", readable_name(typeid(*e)).text,
                 e->what());
}

}  // namespace detail

bool refused(const std::optional<std::string>& problem) {
    if (!problem) {
        return false;
    }
    PyErr_SetString(PyExc_ValueError, problem->c_str());
    return true;
}

}  // namespace melvora::module
