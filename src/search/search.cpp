#include "search/search.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "search/kernels/kernel.hpp"

namespace melvora::search {

std::int32_t match_tolerance(float confidence) {
    // Two separately rounded float operations (no fused multiply-add, no
    // widening): the build never enables fast-math or contraction here.
    const float d = 1.0f - confidence;
    const float e = d * 255.0f;
    if (!(e >= -2147483648.0f && e < 2147483648.0f)) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(e);
}

namespace {

bool has_pixels(const pixel_image& image) { return image.width > 0 && image.height > 0; }

}  // namespace

std::optional<point> find_first(const pixel_image& haystack, const pixel_image& needle,
                                const region& area, std::int32_t tolerance, bool grey) {
    if (std::int64_t{area.right} - area.left < needle.width ||
        std::int64_t{area.bottom} - area.top < needle.height) {
        return std::nullopt;
    }
    if (!has_pixels(needle)) {
        return point{area.left, area.top};
    }
    if (tolerance < 0) {
        return std::nullopt;
    }
    point found;
    if (active_kernel().find_first(haystack, needle, area, tolerance, grey, found)) {
        return found;
    }
    return std::nullopt;
}

std::vector<point> find_all(const pixel_image& haystack, const pixel_image& needle,
                            std::int32_t tolerance) {
    std::vector<point> out;
    const std::int64_t last_y = std::int64_t{haystack.height} - needle.height;
    const std::int64_t last_x = std::int64_t{haystack.width} - needle.width;
    if (last_x < 0 || last_y < 0) {
        return out;
    }
    if (needle.height <= 0) {
        // No pixel is compared, so every candidate matches: the skip rule
        // alone decides the positions, on every row up to last_y. The count is
        // known, and can reach 2^63 for sizes near the int32 limits: asking
        // for it at once fails fast with bad_alloc instead of growing toward
        // the end of memory one position at a time.
        const std::uint64_t per_row = static_cast<std::uint64_t>(last_x / needle.width) + 1;
        const std::uint64_t count = (static_cast<std::uint64_t>(last_y) + 1) * per_row;
        if (count > out.max_size()) {
            throw std::bad_alloc();
        }
        out.reserve(static_cast<std::size_t>(count));
        for (std::int64_t y = 0; y <= last_y; ++y) {
            for (std::int64_t x = 0; x <= last_x; x += needle.width) {
                out.push_back({x, y});
            }
        }
        return out;
    }
    if (tolerance < 0) {
        return out;
    }
    active_kernel().find_all(haystack, needle, tolerance, out);
    return out;
}

}  // namespace melvora::search
