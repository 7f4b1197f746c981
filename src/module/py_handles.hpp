// RAII for the Python resources a binding holds: buffer views and owned
// references. Only src/module/ includes Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace melvora::module {

// A Py_buffer filled by the argument parser ("y*"). Released exactly once:
// by release() or, on every other path, by the destructor.
class buffer_view {
public:
    buffer_view() { view_.obj = nullptr; }
    buffer_view(const buffer_view&) = delete;
    buffer_view& operator=(const buffer_view&) = delete;
    ~buffer_view() { release(); }

    // For the parser to fill; the view is held from then on.
    Py_buffer* slot() { return &view_; }
    void release() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);  // sets view_.obj back to NULL
        }
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    Py_ssize_t length() const { return view_.len; }

private:
    Py_buffer view_;
};

// An owned (strong) reference.
class py_ref {
public:
    py_ref() = default;
    explicit py_ref(PyObject* owned) : obj_(owned) {}
    py_ref(const py_ref&) = delete;
    py_ref& operator=(const py_ref&) = delete;
    py_ref(py_ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    ~py_ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

}  // namespace melvora::module
