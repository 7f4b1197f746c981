// The one boundary between C++ and Python. Every function the interpreter
// calls (each binding through entry<>, and the module's initialisation) runs
// its whole body through guarded(), so no C++ exception unwinds into the
// interpreter's frames: std::bad_alloc becomes MemoryError, any other
// exception a RuntimeError naming it. Alongside: the single place a
// validator's complaint becomes ValueError, and the one way a result list is
// built.
#pragma once

#include "module/py_handles.hpp"  // Python.h first, as Python requires

#include <exception>
#include <new>
#include <optional>
#include <ranges>
#include <string>
#include <utility>

#include "module/testing_hooks.hpp"
#include "platform/desktop.hpp"

namespace melvora::module {

namespace detail {
// Sets RuntimeError for the exception being handled (null: one not derived
// from std::exception). Only called from a handler; allocates nothing in C++.
void raise_runtime_error(const std::exception* e) noexcept;
}  // namespace detail

// Runs `body` (returning a new reference, or null with a Python error set)
// and turns whatever it throws into the matching Python exception.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        detail::raise_runtime_error(&e);
    } catch (...) {
        detail::raise_runtime_error(nullptr);
    }
    return nullptr;
}

// A binding as the method table takes it (METH_VARARGS): `binding` parses
// the positional arguments itself, inside the guard.
template <PyObject* (*binding)(PyObject* args)>
PyObject* entry(PyObject* /*module*/, PyObject* args) noexcept {
    platform::begin_call();
    return guarded([args] { return binding(args); });
}

// Raises ValueError with a validator's message. True when it did: the caller
// returns null.
bool refused(const std::optional<std::string>& problem);

// A new list holding convert(item) for each of `items`, in order. convert
// returns a py_ref, empty with a Python error set on failure. Whatever fails
// or throws, the items converted so far and the list are released.
template <std::ranges::sized_range Items, typename Convert>
PyObject* new_list(const Items& items, Convert convert) {
    py_ref list(PyList_New(static_cast<Py_ssize_t>(std::ranges::size(items))));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        py_ref converted = convert(item);
        if (!converted) {
            return nullptr;
        }
        fault_point("list_item");
        // PyList_New filled the list with nulls, which its deallocation skips:
        // a list abandoned half-full is released correctly.
        PyList_SET_ITEM(list.get(), i++, converted.release());
    }
    return list.release();
}

}  // namespace melvora::module
