// Where the compositor's outputs lie in screen coordinates, and the box they
// span in the compositor's own (logical) coordinates, which a backend's
// pointer positions are given in (wlroots/pointer_motion.hpp). Pure
// computation over what the compositor reported, so that the rules can be
// tested on layouts no test compositor makes.
//
// The rule: every output is placed at its logical position (xdg-output)
// times the largest scale among the outputs, with its own size in physical
// pixels (its buffer, turned by its transform) cut to its logical extent
// times that scale, rounded at both edges, so that no two outputs share a
// pixel at a fractional scale either. With one scale for all
// outputs (1, 2 or fractional) that is exactly the physical layout: screen
// coordinates are physical pixels and captures are the compositor's buffers,
// never resampled. With mixed scales the outputs of smaller scale keep their
// own pixels too, so they do not fill their share of the layout: the rest of
// it is black in captures, as any part of the virtual screen no monitor
// covers is. No output overlaps another and no pixel is invented.
//
// The primary monitor is the output whose logical top-left is (0, 0), else
// the first one listed; its top-left is the screen's origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/desktop.hpp"

namespace melvora::platform::wayland {

// What the compositor says about one output.
struct output_geometry {
    std::int32_t logical_x = 0, logical_y = 0, logical_width = 0, logical_height = 0;
    std::int32_t mode_width = 0, mode_height = 0;  // the buffer, before the transform
    std::int32_t transform = 0;                    // wl_output.transform, 0..7
};

// Width and height of an output's picture as it is seen: the mode, turned.
std::int32_t seen_width(const output_geometry& g);
std::int32_t seen_height(const output_geometry& g);

struct placed_output {
    std::size_t source = 0;  // index into the geometries given to place()
    rect screen;             // in screen coordinates
    double scale = 1;        // physical pixels per logical pixel
};

struct layout {
    std::vector<placed_output> outputs;  // in the order listed
    std::size_t primary = 0;             // index into outputs
    // The bounding box of the logical rectangles: what an absolute pointer
    // motion spans on wlroots.
    double logical_left = 0, logical_top = 0, logical_width = 0, logical_height = 0;

    bool empty() const { return outputs.empty(); }
};

// Outputs without a logical size or a mode yet are left out.
layout place(std::span<const output_geometry> outputs);

// The bounding box of the placed outputs, in screen coordinates.
rect bounds(const layout& l);

}  // namespace melvora::platform::wayland
