// The colours of a capture (screen_colours.hpp): reading the colormap, and
// the conversion of an XImage through it.
#include "platform/x11/screen_colours.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace melvora::platform::x11 {

// Queries the screen's default colormap and fills either the three channel tables or the indexed
// one. Both stay empty for TrueColor, or for DirectColor with a zero mask, and an empty map makes
// to_bgrx() scale the masked bits instead.
colormap_copy read_colormap(const xlib_library& x, Display* d, int screen, Visual* visual) {
    colormap_copy out;
    const Colormap map = DefaultColormap(d, screen);
    if (visual->c_class == DirectColor) {
        // Each field of a pixel indexes the map on its own: entry i of all
        // three is read with the pixel whose every field is i.
        const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
        if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) {
            return out;
        }
        int shift[3];
        unsigned long top[3];
        for (int k = 0; k < 3; ++k) {
            // For a 5-6-5 visual the green mask 0x7e0 gives shift 5 and top 63.
            shift[k] = std::countr_zero(masks[k]);
            top[k] = masks[k] >> shift[k];
        }
        // One entry for each value of the widest field, 64 for 5-6-5. The vector zeroes them,
        // which the |= below relies on.
        std::vector<XColor> colors(std::max({top[0], top[1], top[2]}) + 1);
        for (unsigned long i = 0; i < colors.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                // Narrower fields stop at their top value, so that they don't spill into their
                // neighbours. In 5-6-5, i = 40 gives red 31, green 40 and blue 31, pixel 0xfd1f.
                colors[i].pixel |= std::min(i, top[k]) << shift[k];
            }
        }
        x.XQueryColors(d, map, colors.data(), static_cast<int>(colors.size()));
        for (unsigned long i = 0; i < colors.size(); ++i) {
            // Entries past a field's top are clamped repeats and are skipped, leaving tables of
            // 32, 64 and 32 levels for 5-6-5. XColor holds 16-bit values; the high byte is kept.
            if (i <= top[0]) out.red.push_back(static_cast<std::uint8_t>(colors[i].red >> 8));
            if (i <= top[1]) out.green.push_back(static_cast<std::uint8_t>(colors[i].green >> 8));
            if (i <= top[2]) out.blue.push_back(static_cast<std::uint8_t>(colors[i].blue >> 8));
        }
        return out;
    }
    if (visual->c_class == TrueColor) {
        return out;
    }
    // At least one entry, so that the palette is never empty, which to_bgrx() would take as a
    // request to scale by masks.
    std::vector<XColor> colors(static_cast<std::size_t>(std::max(visual->map_entries, 1)));
    for (std::size_t i = 0; i < colors.size(); ++i) {
        colors[i].pixel = i;
    }
    x.XQueryColors(d, map, colors.data(), static_cast<int>(colors.size()));
    out.indexed.reserve(colors.size());
    for (const XColor& c : colors) {
        out.indexed.push_back({static_cast<std::uint8_t>(c.blue >> 8),
                               static_cast<std::uint8_t>(c.green >> 8),
                               static_cast<std::uint8_t>(c.red >> 8)});
    }
    return out;
}

// Writes four bytes per pixel, so dst_stride must be at least four times the image width.
void convert(XImage& image, const colormap_copy& colours, std::uint8_t* dst, std::size_t dst_stride) {
    const image_layout layout{image.width,
                              image.height,
                              static_cast<std::size_t>(image.bytes_per_line),
                              image.bits_per_pixel,
                              image.byte_order == MSBFirst,
                              static_cast<std::uint32_t>(image.red_mask),
                              static_cast<std::uint32_t>(image.green_mask),
                              static_cast<std::uint32_t>(image.blue_mask)};
    if (converts(layout)) {
        to_bgrx(reinterpret_cast<const std::uint8_t*>(image.data), layout, colours.view(), dst,
                dst_stride);
        return;
    }
    // Pixels of fewer than 8 bits (monochrome and 16-colour screens, always
    // a palette): rare enough for the image's own per-pixel accessor.
    const std::vector<std::array<std::uint8_t, 3>>& indexed = colours.indexed;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* d = dst + y * dst_stride;
        for (int x = 0; x < image.width; ++x, d += 4) {
            const unsigned long pixel = XGetPixel(&image, x, y);
            if (!indexed.empty()) {
                // A pixel value past the palette's end takes the last entry, as in to_bgrx().
                const auto& c = indexed[std::min<std::size_t>(pixel, indexed.size() - 1)];
                std::memcpy(d, c.data(), 3);
            } else {
                // Without a palette, pixel 0 becomes black and any other value white.
                std::memset(d, pixel != 0 ? 0xff : 0, 3);
            }
            d[3] = 0;
        }
    }
}

}  // namespace melvora::platform::x11
