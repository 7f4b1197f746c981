/*
 * Computes a capture's byte count, which also decides whether the desktop is asked to capture.
 */
#include "screen/screen.hpp"

namespace melvora::screen {

std::int64_t capture_size(const platform::rect& area) {
    if (area.width <= 0 || area.height <= 0) {
        return 0;
    }
    // Widening the width first makes the whole product 64-bit.
    return std::int64_t{area.width} * area.height * 4;
}

void capture_into(platform::desktop& d, const platform::rect& area, std::uint8_t* bgra) {
    if (capture_size(area) > 0) {
        d.capture(area, bgra);
    }
}

}  // namespace melvora::screen
