// The colours of a capture: the colormap read from the server when the
// capture is taken (clients change it), and an XImage converted through it
// into B, G, R, X bytes. The arithmetic of the conversion is image_convert's.
//
// OS calls: XQueryColors, and XGetPixel (an XImage's own accessor) for
// pixels of fewer than 8 bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/x11/image_convert.hpp"
#include "platform/x11/xlib_library.hpp"

namespace melvora::platform::x11 {

// B, G, R per pixel value for palette visuals, a table of levels per channel
// for DirectColor, nothing for TrueColor (whose pixels carry their colour).
struct colormap_copy {
    std::vector<std::array<std::uint8_t, 3>> indexed;
    std::vector<std::uint8_t> red, green, blue;

    colour_map view() const { return {indexed, red, green, blue}; }
};

colormap_copy read_colormap(const xlib_library& x, Display* d, int screen, Visual* visual);

// Writes `image` into `dst`, rows `dst_stride` bytes apart.
void convert(XImage& image, const colormap_copy& colours, std::uint8_t* dst, std::size_t dst_stride);

}  // namespace melvora::platform::x11
