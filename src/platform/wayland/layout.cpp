// The placement rule of layout.hpp: the scale of each output, its rounded
// edges, the primary, and the logical box the outputs span.
#include "platform/wayland/layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/bounding_box.hpp"

namespace melvora::platform::wayland {
namespace {

bool turned(const output_geometry& g) { return (g.transform & 1) != 0; }
std::int32_t seen(const output_geometry& g, bool width) {
    return turned(g) != width ? g.mode_width : g.mode_height;
}

bool usable(const output_geometry& g) {
    return g.logical_width > 0 && g.logical_height > 0 && g.mode_width > 0 && g.mode_height > 0;
}

// An output's scale, which the protocols do not tell exactly (wl_output's is
// an integer): its physical size over its logical size, which the
// compositor rounded. Compositors scale in steps of 1/120 (the
// fractional-scale protocol's unit); the nearest such step is taken when
// it gives back the logical size, so that 1280 / 853 is 1.5.
double scale_of(const output_geometry& g) {
    const double w = seen(g, true), h = seen(g, false);
    const double ratio = std::max(w / g.logical_width, h / g.logical_height);
    const double step = std::round(ratio * 120) / 120;
    auto gives = [](double physical, double s, std::int32_t logical) {
        const double v = physical / s;
        return std::llround(v) == logical || static_cast<std::int64_t>(v + 1e-9) == logical;
    };
    if (step > 0 && gives(w, step, g.logical_width) && gives(h, step, g.logical_height)) {
        return step;
    }
    return ratio;
}

}  // namespace

std::int32_t seen_width(const output_geometry& g) { return turned(g) ? g.mode_height : g.mode_width; }
std::int32_t seen_height(const output_geometry& g) { return turned(g) ? g.mode_width : g.mode_height; }

layout place(std::span<const output_geometry> outputs) {
    layout l;
    double scale = 0;
    for (const output_geometry& g : outputs) {
        if (usable(g)) {
            scale = std::max(scale, scale_of(g));
        }
    }
    std::optional<std::size_t> at_origin;
    double x0 = std::numeric_limits<double>::max(), y0 = x0;
    double x1 = std::numeric_limits<double>::lowest(), y1 = x1;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const output_geometry& g = outputs[i];
        if (!usable(g)) {
            continue;
        }
        if (!at_origin && g.logical_x == 0 && g.logical_y == 0) {
            at_origin = l.outputs.size();
        }
        // The box is the output's logical extent, rounded at both edges: a
        // neighbour starts where this one ends, never a pixel before. The
        // compositor rounded the logical size down, so at a fractional scale
        // the last physical column or row may fall outside: it shows what
        // lies past the logical edge (where the neighbour is, and where the
        // pointer goes to the neighbour), so it is not this output's.
        // Halves round up, on either side of the origin alike: an edge shared
        // by two outputs is one value, wherever the layout lies.
        auto edge = [&](double logical) { return static_cast<std::int64_t>(std::floor(logical * scale + 0.5)); };
        const std::int64_t left = edge(g.logical_x);
        const std::int64_t top = edge(g.logical_y);
        const std::int64_t right = edge(double(g.logical_x) + g.logical_width);
        const std::int64_t bottom = edge(double(g.logical_y) + g.logical_height);
        l.outputs.push_back({i,
                             rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                  static_cast<std::int32_t>(std::clamp<std::int64_t>(right - left, 1, seen_width(g))),
                                  static_cast<std::int32_t>(std::clamp<std::int64_t>(bottom - top, 1, seen_height(g)))},
                             scale_of(g)});
        x0 = std::min<double>(x0, g.logical_x);
        y0 = std::min<double>(y0, g.logical_y);
        x1 = std::max<double>(x1, double(g.logical_x) + g.logical_width);
        y1 = std::max<double>(y1, double(g.logical_y) + g.logical_height);
    }
    if (l.outputs.empty()) {
        return l;
    }
    l.primary = at_origin.value_or(0);
    const rect origin = l.outputs[l.primary].screen;
    for (placed_output& o : l.outputs) {
        o.screen.left -= origin.left;
        o.screen.top -= origin.top;
    }
    l.logical_left = x0;
    l.logical_top = y0;
    l.logical_width = x1 - x0;
    l.logical_height = y1 - y0;
    return l;
}

rect bounds(const layout& l) {
    return bounding_box(l.outputs, [](const placed_output& o) { return o.screen; });
}

}  // namespace melvora::platform::wayland
