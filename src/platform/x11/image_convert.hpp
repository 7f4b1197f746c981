// Conversion of the pixels an X server returns (ZPixmap images of any
// TrueColor or DirectColor layout, or palette indices) into B, G, R, X bytes. Pure
// computation, apart from the X11 backend so that it can be tested on
// layouts no local server produces (big-endian servers, 30-bit colour).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace melvora::platform::x11 {

struct image_layout {
    int width = 0;
    int height = 0;
    std::size_t bytes_per_line = 0;
    int bits_per_pixel = 32;  // 8, 16, 24 or 32: see converts()
    bool msb_first = false;   // the image's byte order
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
};

// B, G, R of each pixel value, for visuals whose pixels index a colormap.
using palette = std::span<const std::array<std::uint8_t, 3>>;

// The colormap, for visuals whose pixels are not their colour. At most one of
// the two is set; with neither, each channel is its masked bits scaled.
struct colour_map {
    palette indexed;  // the whole pixel value indexes it (PseudoColor and the like)
    // DirectColor: the red, green and blue fields of a pixel (by the masks)
    // each index their own table of 8-bit levels.
    std::span<const std::uint8_t> red, green, blue;

    bool empty() const { return indexed.empty() && red.empty() && green.empty() && blue.empty(); }
};

// Whether to_bgrx() handles images of this layout.
bool converts(const image_layout& layout);

// Writes the width x height pixels at `src` into `dst`, rows `dst_stride`
// bytes apart. With an empty map each channel is taken through its mask and
// scaled to 8 bits as the server scales it (its bits repeated to fill the
// byte; the top 8 of wider fields); otherwise the pixel value, or each
// field of it, indexes the map (values past a table's end take its last
// entry). The fourth byte of each pixel is unspecified.
void to_bgrx(const std::uint8_t* src, const image_layout& layout, const colour_map& colours,
             std::uint8_t* dst, std::size_t dst_stride);

}  // namespace melvora::platform::x11
