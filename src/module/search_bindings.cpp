// find_image and locate_all. The bindings check every length and region here,
// once, in 64-bit arithmetic, so the scan itself can trust its inputs and
// never reads outside a buffer.
#include <cstdint>
#include <new>

#include "module/bindings.hpp"
#include "module/py_handles.hpp"
#include "platform/desktop.hpp"
#include "search/search.hpp"

namespace melvora::module {
namespace {

using search::pixel_image;

// True when a buffer of `length` bytes holds rows * width pixels. Written as a
// division so that no product of two int32 sizes can overflow.
bool holds_pixels(Py_ssize_t length, std::int64_t width, std::int64_t rows) {
    if (width <= 0 || rows <= 0) {
        return true;
    }
    return static_cast<std::uint64_t>(length) / 4 / static_cast<std::uint64_t>(width) >=
           static_cast<std::uint64_t>(rows);
}

bool check_needle(const buffer_view& needle, int width, int height) {
    if (!holds_pixels(needle.length(), width, height)) {
        PyErr_Format(PyExc_ValueError,
                     "needle buffer holds %zd bytes, but a %d x %d needle needs %lld",
                     needle.length(), width, height,
                     static_cast<long long>(width) * height * 4);
        return false;
    }
    return true;
}

PyObject* new_point(std::int64_t x, std::int64_t y) {
    return Py_BuildValue("(LL)", static_cast<long long>(x), static_cast<long long>(y));
}

}  // namespace

PyObject* find_image(PyObject*, PyObject* args) {
    buffer_view haystack;
    buffer_view needle;
    int hay_width = 0;
    int hay_height = 0;  // accepted for symmetry with locate_all; the region bounds the scan
    int needle_width = 0;
    int needle_height = 0;
    float confidence = 0.0f;
    int grey = 0;
    PyObject* region_arg = nullptr;
    if (!PyArg_ParseTuple(args, "y*iiy*iifiO", haystack.slot(), &hay_width, &hay_height,
                          needle.slot(), &needle_width, &needle_height, &confidence, &grey,
                          &region_arg)) {
        return nullptr;
    }
    search::region area;
    if (!PyArg_ParseTuple(region_arg, "iiii", &area.left, &area.top, &area.right, &area.bottom)) {
        return nullptr;
    }

    const bool scans = std::int64_t{area.right} - area.left >= needle_width &&
                       std::int64_t{area.bottom} - area.top >= needle_height;
    if (scans) {
        if (area.left < 0 || area.top < 0 || area.right > hay_width) {
            return PyErr_Format(PyExc_ValueError,
                                "region (%d, %d, %d, %d) reaches outside a haystack %d pixels "
                                "wide: it needs 0 <= left, 0 <= top and right <= width",
                                area.left, area.top, area.right, area.bottom, hay_width);
        }
        if (!holds_pixels(haystack.length(), hay_width, area.bottom)) {
            return PyErr_Format(PyExc_ValueError,
                                "haystack buffer holds %zd bytes, but region bottom %d with "
                                "width %d needs %lld",
                                haystack.length(), area.bottom, hay_width,
                                static_cast<long long>(area.bottom) * hay_width * 4);
        }
        if (!check_needle(needle, needle_width, needle_height)) {
            return nullptr;
        }
    }

    const pixel_image hay{haystack.data(), hay_width, hay_height};
    const pixel_image pin{needle.data(), needle_width, needle_height};
    const auto found =
        search::find_first(hay, pin, area, search::match_tolerance(confidence), grey != 0);
    haystack.release();
    needle.release();
    if (!found) {
        Py_RETURN_NONE;
    }
    // The origin of the moment of the call, read after the scan.
    const platform::rect vs = platform::process_desktop().virtual_screen();
    return new_point(found->x + vs.left, found->y + vs.top);
}

PyObject* locate_all(PyObject*, PyObject* args) {
    buffer_view haystack;
    buffer_view needle;
    int hay_width = 0;
    int hay_height = 0;
    int needle_width = 0;
    int needle_height = 0;
    float confidence = 0.0f;
    if (!PyArg_ParseTuple(args, "y*iiy*iif", haystack.slot(), &hay_width, &hay_height,
                          needle.slot(), &needle_width, &needle_height, &confidence)) {
        return nullptr;
    }
    if (needle_width <= 0) {
        // Every position would match and the scan could never move right.
        return PyErr_Format(PyExc_ValueError, "needle width must be at least 1, not %d",
                            needle_width);
    }
    const bool scans = std::int64_t{hay_width} - needle_width >= 0 &&
                       std::int64_t{hay_height} - needle_height >= 0;
    if (scans) {
        if (!holds_pixels(haystack.length(), hay_width, hay_height)) {
            return PyErr_Format(PyExc_ValueError,
                                "haystack buffer holds %zd bytes, but a %d x %d haystack needs "
                                "%lld",
                                haystack.length(), hay_width, hay_height,
                                static_cast<long long>(hay_width) * hay_height * 4);
        }
        if (!check_needle(needle, needle_width, needle_height)) {
            return nullptr;
        }
    }

    try {
        const platform::rect vs = platform::process_desktop().virtual_screen();
        const auto matches =
            search::find_all(pixel_image{haystack.data(), hay_width, hay_height},
                             pixel_image{needle.data(), needle_width, needle_height},
                             search::match_tolerance(confidence));
        haystack.release();
        needle.release();

        py_ref list(PyList_New(static_cast<Py_ssize_t>(matches.size())));
        if (!list) {
            return nullptr;
        }
        for (std::size_t i = 0; i < matches.size(); ++i) {
            PyObject* item = new_point(matches[i].x + vs.left, matches[i].y + vs.top);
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

}  // namespace melvora::module
