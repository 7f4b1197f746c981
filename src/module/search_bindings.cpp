// find_image and locate_all. The bindings check every length and region here,
// once, in 64-bit arithmetic, so the scan itself can trust its inputs and
// never reads outside a buffer.
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "module/bindings.hpp"
#include "module/py_handles.hpp"
#include "platform/desktop.hpp"
#include "search/search.hpp"
#include "search/validate.hpp"

namespace melvora::module {
namespace {

using search::pixel_image;

// Raises ValueError with the validator's message; false when it found nothing.
bool refuse(const std::optional<std::string>& problem) {
    if (problem) {
        PyErr_SetString(PyExc_ValueError, problem->c_str());
        return true;
    }
    return false;
}

search::image_args args_of(const buffer_view& view, int width, int height) {
    return {static_cast<std::size_t>(view.length()), width, height};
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

    if (refuse(search::check_find(args_of(haystack, hay_width, hay_height),
                                  args_of(needle, needle_width, needle_height), area))) {
        return nullptr;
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
    if (refuse(search::check_locate(args_of(haystack, hay_width, hay_height),
                                    args_of(needle, needle_width, needle_height)))) {
        return nullptr;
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
