#include "platform/x11/image_convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace melvora::platform::x11 {
namespace {

// One colour channel of a pixel: its bits by the mask, scaled to 8 bits or
// looked up in the channel's own table.
struct channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;
    std::span<const std::uint8_t> levels;

    channel(std::uint32_t m, std::span<const std::uint8_t> table) : mask(m), levels(table) {
        if (m != 0) {
            shift = std::countr_zero(m);
            max = m >> shift;
        }
    }
    std::uint8_t of(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask) >> shift;
        if (!levels.empty()) {
            return levels[std::min<std::size_t>(v, levels.size() - 1)];
        }
        if (max == 0) {
            return 0;
        }
        // The value the server itself gives the field (its TrueColor map, what
        // XQueryColors and xwd report): scaled to 16 bits, truncated, then the
        // high byte. That is the field's bits repeated to fill the byte, e.g.
        // 5-bit abcde -> abcdeabc; not v * 255 / max rounded, which differs
        // at 4 of the 32 5-bit values.
        return max == 255 ? static_cast<std::uint8_t>(v)
                          : static_cast<std::uint8_t>((std::uint64_t{v} * 65535 / max) >> 8);
    }
};

inline std::uint32_t read_pixel(const std::uint8_t* p, int bytes, bool msb_first) {
    std::uint32_t v = 0;
    if (msb_first) {
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | p[i];
        }
    } else {
        for (int i = bytes - 1; i >= 0; --i) {
            v = (v << 8) | p[i];
        }
    }
    return v;
}

}  // namespace

bool converts(const image_layout& layout) {
    const int bpp = layout.bits_per_pixel;
    return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

void to_bgrx(const std::uint8_t* src, const image_layout& layout, const colour_map& colours,
             std::uint8_t* dst, std::size_t dst_stride) {
    const int w = layout.width;
    const int h = layout.height;
    const std::size_t src_stride = layout.bytes_per_line;
    const bool standard_masks =
        layout.red_mask == 0xff0000 && layout.green_mask == 0xff00 && layout.blue_mask == 0xff;

    if (colours.empty() && layout.bits_per_pixel == 32 && standard_masks) {
        if (!layout.msb_first) {
            // The common case: the server's pixels already are B, G, R, X.
            for (int y = 0; y < h; ++y) {
                std::memcpy(dst + y * dst_stride, src + y * src_stride, static_cast<std::size_t>(w) * 4);
            }
            return;
        }
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* s = src + y * src_stride;
            std::uint8_t* d = dst + y * dst_stride;
            for (int x = 0; x < w; ++x, s += 4, d += 4) {  // X, R, G, B
                d[0] = s[3];
                d[1] = s[2];
                d[2] = s[1];
                d[3] = 0;
            }
        }
        return;
    }

    const int bytes = layout.bits_per_pixel / 8;
    const channel red(layout.red_mask, colours.red), green(layout.green_mask, colours.green),
        blue(layout.blue_mask, colours.blue);
    const palette indexed = colours.indexed;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src + y * src_stride;
        std::uint8_t* d = dst + y * dst_stride;
        for (int x = 0; x < w; ++x, s += bytes, d += 4) {
            const std::uint32_t pixel = read_pixel(s, bytes, layout.msb_first);
            if (!indexed.empty()) {
                const auto& c = indexed[std::min<std::size_t>(pixel, indexed.size() - 1)];
                d[0] = c[0];
                d[1] = c[1];
                d[2] = c[2];
            } else {
                d[0] = blue.of(pixel);
                d[1] = green.of(pixel);
                d[2] = red.of(pixel);
            }
            d[3] = 0;
        }
    }
}

}  // namespace melvora::platform::x11
