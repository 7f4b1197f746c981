// The pointer target of pointer_motion.hpp: the pixel's output, the centre of
// the physical pixel in logical coordinates, in steps of the motion's extent.
#include "platform/wlroots/pointer_motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace melvora::platform::wlroots {
namespace {

// Steps of an absolute motion per logical pixel: far finer than any scale's
// physical pixel, and the extent stays in 32 bits for layouts up to 16
// million logical pixels wide.
constexpr double motion_steps = 256.0;

}  // namespace

std::optional<pointer_motion> motion_to(const layout& l, std::span<const output_geometry> outputs,
                                        std::int64_t x, std::int64_t y) {
    if (l.empty() || l.logical_width <= 0 || l.logical_height <= 0) {
        return std::nullopt;
    }
    // The output holding the pixel, else the one nearest to it.
    const wayland::placed_output* best = nullptr;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    std::int64_t px = 0, py = 0;
    for (const wayland::placed_output& o : l.outputs) {
        const std::int64_t cx = std::clamp<std::int64_t>(x, o.screen.left,
                                                         std::int64_t{o.screen.left} + o.screen.width - 1);
        const std::int64_t cy = std::clamp<std::int64_t>(y, o.screen.top,
                                                         std::int64_t{o.screen.top} + o.screen.height - 1);
        const std::int64_t distance = std::abs(cx - x) + std::abs(cy - y);
        if (distance < best_distance) {
            best = &o;
            best_distance = distance;
            px = cx - o.screen.left;
            py = cy - o.screen.top;
        }
    }
    // The compositor draws logical point p of the output at physical p *
    // scale. Its logical size was rounded, so at a fractional scale the last
    // pixel's centre can lie past the logical edge: kept just inside.
    const output_geometry& g = outputs[best->source];
    const double last_x = g.logical_width - 1 / motion_steps, last_y = g.logical_height - 1 / motion_steps;
    const double lx = g.logical_x + std::min((double(px) + 0.5) / best->scale, last_x);
    const double ly = g.logical_y + std::min((double(py) + 0.5) / best->scale, last_y);
    auto steps = [](double v) {
        return static_cast<std::uint32_t>(std::clamp<double>(std::floor(v * motion_steps + 0.5), 0,
                                                             std::numeric_limits<std::uint32_t>::max()));
    };
    return pointer_motion{steps(lx - l.logical_left), steps(ly - l.logical_top),
                          std::max<std::uint32_t>(steps(l.logical_width), 1),
                          std::max<std::uint32_t>(steps(l.logical_height), 1)};
}

}  // namespace melvora::platform::wlroots
