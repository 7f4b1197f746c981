#include "platform/x11/image_convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace melvora::platform::x11 {
namespace {

struct channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    explicit channel(std::uint32_t m) : mask(m) {
        if (m != 0) {
            shift = std::countr_zero(m);
            max = m >> shift;
        }
    }
    std::uint8_t of(std::uint32_t pixel) const {
        if (max == 0) {
            return 0;
        }
        const std::uint64_t v = (pixel & mask) >> shift;
        return max == 255 ? static_cast<std::uint8_t>(v)
                          : static_cast<std::uint8_t>((v * 255 + max / 2) / max);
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

void to_bgrx(const std::uint8_t* src, const image_layout& layout, palette colours,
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
    const channel red(layout.red_mask), green(layout.green_mask), blue(layout.blue_mask);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src + y * src_stride;
        std::uint8_t* d = dst + y * dst_stride;
        for (int x = 0; x < w; ++x, s += bytes, d += 4) {
            const std::uint32_t pixel = read_pixel(s, bytes, layout.msb_first);
            if (!colours.empty()) {
                const auto& c = colours[std::min<std::size_t>(pixel, colours.size() - 1)];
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
