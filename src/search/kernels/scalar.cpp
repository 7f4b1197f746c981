// The reference kernel: the plain brute-force scan, position by position,
// with the early exits of window_matches. Every other kernel is tested
// against this one, so it stays as simple as the definition.
#include "search/kernels/kernel.hpp"

namespace melvora::search {
namespace {

bool scalar_find_first(const pixel_image& haystack, const pixel_image& needle,
                       const region& area, std::int32_t t, bool grey, point& found) {
    const std::int64_t last_y = std::int64_t{area.bottom} - needle.height;
    const std::int64_t last_x = std::int64_t{area.right} - needle.width;
    for (std::int64_t y = area.top; y <= last_y; ++y) {
        for (std::int64_t x = area.left; x <= last_x; ++x) {
            if (window_matches(haystack, needle, x, y, t, grey)) {
                found = {x, y};
                return true;
            }
        }
    }
    return false;
}

void scalar_find_all(const pixel_image& haystack, const pixel_image& needle, std::int32_t t,
                     std::vector<point>& out) {
    const std::int64_t last_y = std::int64_t{haystack.height} - needle.height;
    const std::int64_t last_x = std::int64_t{haystack.width} - needle.width;
    for (std::int64_t y = 0; y <= last_y; ++y) {
        std::int64_t x = 0;
        while (x <= last_x) {
            if (window_matches(haystack, needle, x, y, t, false)) {
                out.push_back({x, y});
                x += needle.width;
            } else {
                ++x;
            }
        }
    }
}

}  // namespace

const kernel& scalar_kernel() {
    static constexpr kernel k{"scalar", 0, compiled_for, scalar_find_first, scalar_find_all};
    return k;
}

}  // namespace melvora::search
