// The rectangle that bounds a set of rectangles, for backends that build the
// virtual screen from their monitors. Computed in 64 bits, so monitors near
// the edges of 32-bit coordinates cannot overflow it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "platform/desktop.hpp"

namespace melvora::platform {

// `rect_of(item)` gives each item's rectangle; the result is in the same
// coordinates, and empty for no items.
template <class Range, class RectOf>
rect bounding_box(const Range& items, RectOf rect_of) {
    if (std::empty(items)) {
        return {};
    }
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
    std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
    for (const auto& item : items) {
        const rect r = rect_of(item);
        x0 = std::min<std::int64_t>(x0, r.left);
        y0 = std::min<std::int64_t>(y0, r.top);
        x1 = std::max<std::int64_t>(x1, std::int64_t{r.left} + r.width);
        y1 = std::max<std::int64_t>(y1, std::int64_t{r.top} + r.height);
    }
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
            static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

}  // namespace melvora::platform
