#include "module/boundary.hpp"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define MELVORA_HAVE_CXXABI 1
#endif

namespace melvora::module {
namespace detail {
namespace {

// The type's readable name where the ABI offers a demangler (GCC, Clang);
// MSVC's type names are readable already.
void raise_for_type(const std::type_info* type, const char* what) noexcept {
    const char* name = type != nullptr ? type->name() : "unknown type";
#ifdef MELVORA_HAVE_CXXABI
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> readable(
        type != nullptr ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr,
        std::free);
    if (readable) {
        name = readable.get();
    }
#endif
    if (what != nullptr) {
        PyErr_Format(PyExc_RuntimeError, "C++ exception %s: %s", name, what);
    } else {
        PyErr_Format(PyExc_RuntimeError, "C++ exception of type %s", name);
    }
}

}  // namespace

void raise_runtime_error(const std::exception* e) noexcept {
    if (e != nullptr) {
        raise_for_type(&typeid(*e), e->what());
        return;
    }
#ifdef MELVORA_HAVE_CXXABI
    raise_for_type(abi::__cxa_current_exception_type(), nullptr);
#else
    raise_for_type(nullptr, nullptr);
#endif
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
