// KWin's outputs as a Wayland client sees them: wl_output (name, mode,
// transform) with xdg-output (logical position and size), in the order
// kde_output_order_v1 gives (its first output is Plasma's primary), placed
// by the rule every Wayland backend here follows (wayland/layout.hpp). Read
// afresh over a short-lived connection on every call: the list follows a
// KWin that restarts, a forked child, and outputs that come and go, at the
// cost of a connection and three round trips (about a millisecond).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/wayland/layout.hpp"

namespace melvora::platform::kde {

struct kde_outputs {
    std::vector<wayland::output_geometry> geometries;  // logical: the primary's top-left is (0, 0)
    std::vector<std::string> names;                    // indexed as geometries
    wayland::layout placed;                            // its primary is the primary output
    // KWin's logical coordinates of the primary's top-left: add to a
    // geometry's logical position for KWin's own.
    std::int32_t logical_origin_x = 0, logical_origin_y = 0;
};

// Nothing when $WAYLAND_DISPLAY does not connect.
std::optional<kde_outputs> read_outputs();

// The output holding screen pixel (x, y), else the nearest one (an index
// into placed.outputs); and the point in KWin's logical coordinates at the
// centre of that pixel, kept just inside the output. Nothing for no outputs.
struct logical_point {
    std::size_t output = 0;
    double x = 0, y = 0;
};
std::optional<logical_point> logical_point_of(const kde_outputs& o, std::int64_t x, std::int64_t y);

// The centre of a placed output, in KWin's logical coordinates.
logical_point centre_of(const kde_outputs& o, std::size_t output);

}  // namespace melvora::platform::kde
