// Where an absolute motion of the virtual pointer (wlr-virtual-pointer's
// motion_absolute) lands: positions over the logical box of the layout
// (wayland/layout.hpp), in steps fine enough that the compositor, which keeps
// the pointer in fractions of a logical pixel, puts it on the physical pixel
// asked for at any uniform scale. Pure computation, tested on layouts no
// test compositor makes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/wayland/layout.hpp"

namespace melvora::platform::wlroots {

using wayland::layout;
using wayland::output_geometry;

// A motion_absolute request: position and extent over the logical box.
struct pointer_motion {
    std::uint32_t x = 0, y = 0, x_extent = 1, y_extent = 1;
};

// The motion that puts the pointer on screen pixel (x, y): on the centre of
// that physical pixel, in logical coordinates the compositor keeps in
// fractions, so that no rounding puts it on a neighbour. A pixel no output
// covers goes to the nearest pixel of the nearest output. Nothing for an
// empty layout.
std::optional<pointer_motion> motion_to(const layout& l, std::span<const output_geometry> outputs,
                                        std::int64_t x, std::int64_t y);

}  // namespace melvora::platform::wlroots
