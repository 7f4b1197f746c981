// find_image and locate_all. The arguments are checked here, once, by the
// search validator, so the scan itself can trust its inputs and never reads
// outside a buffer.
#include <cstdint>

#include "module/bindings.hpp"
#include "module/boundary.hpp"
#include "platform/desktop.hpp"
#include "search/search.hpp"
#include "search/validate.hpp"

namespace melvora::module {
namespace {

using search::pixel_image;

// Pairs the buffer's actual byte count with the size the caller claims. Width and height are still
// unchecked here and may be negative.
search::image_args args_of(const buffer_view& view, int width, int height) {
    return {static_cast<std::size_t>(view.length()), width, height};
}

// The casts match "L" exactly, as a variadic call needs, because int64_t is plain long on some
// platforms. If building the tuple fails, the py_ref is empty with the Python error set, which is
// what new_list() expects.
py_ref new_point(std::int64_t x, std::int64_t y) {
    return py_ref(Py_BuildValue("(LL)", static_cast<long long>(x), static_cast<long long>(y)));
}

}  // namespace

PyObject* find_image(PyObject* args) {
    // Declared before parsing so that their destructors release the buffers on each early return
    // below.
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
    // The region must be a real tuple of four ints, as PyArg_ParseTuple does not accept a list.
    // region_arg is a borrowed reference kept alive by args, so it is not released here.
    if (!PyArg_ParseTuple(region_arg, "iiii", &area.left, &area.top, &area.right, &area.bottom)) {
        return nullptr;
    }
    if (refused(search::check_find(args_of(haystack, hay_width, hay_height),
                                   args_of(needle, needle_width, needle_height), area))) {
        return nullptr;
    }
    fault_point("find_image");

    const auto found = search::find_first(pixel_image{haystack.data(), hay_width, hay_height},
                                          pixel_image{needle.data(), needle_width, needle_height},
                                          area, search::match_tolerance(confidence), grey != 0);
    // The result holds coordinates, not pointers into the pixels, so both buffers can be given
    // back before the desktop is queried.
    haystack.release();
    needle.release();
    if (!found) {
        Py_RETURN_NONE;
    }
    // The origin of the moment of the call, read after the scan.
    const platform::rect vs = platform::process_desktop().virtual_screen();
    // Matches are relative to the haystack, and adding the origin makes them desktop positions: a
    // match at (100, 50) with the origin at (-1920, 0) is returned as (-1820, 50).
    return new_point(found->x + vs.left, found->y + vs.top).release();
}

PyObject* locate_all(PyObject* args) {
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
    if (refused(search::check_locate(args_of(haystack, hay_width, hay_height),
                                     args_of(needle, needle_width, needle_height)))) {
        return nullptr;
    }
    fault_point("locate_all");

    // Unlike in find_image, the origin is read before the scan, and that one reading is applied to
    // all matches.
    const platform::rect vs = platform::process_desktop().virtual_screen();
    const auto matches = search::find_all(pixel_image{haystack.data(), hay_width, hay_height},
                                          pixel_image{needle.data(), needle_width, needle_height},
                                          search::match_tolerance(confidence));
    haystack.release();
    needle.release();
    // Capturing vs by reference is sound because new_list() runs the conversion before it returns.
    // With no matches the result is an empty list, where find_image returns None.
    return new_list(matches, [&vs](const search::point& p) {
        return new_point(p.x + vs.left, p.y + vs.top);
    });
}

}  // namespace melvora::module
