// KWin's screenshot pixels turned into B, G, R, X rows (screenshot.hpp).
#include "platform/kde/screenshot.hpp"

#include <cstring>

namespace melvora::platform::kde {
namespace {

bool byte_ordered_rgba(std::uint32_t format) {
    return format == qimage_format::rgbx8888 || format == qimage_format::rgba8888 ||
           format == qimage_format::rgba8888_premultiplied;
}

bool known(std::uint32_t format) {
    return byte_ordered_rgba(format) || format == qimage_format::rgb32 || format == qimage_format::argb32 ||
           format == qimage_format::argb32_premultiplied;
}

}  // namespace

std::size_t bytes_needed(const shot_metadata& m) {
    if (m.type != "raw" || !known(m.format) || m.width == 0 || m.height == 0 || m.width > max_side ||
        m.height > max_side || m.stride < std::uint64_t{m.width} * 4 ||
        m.stride > std::uint64_t{max_side} * 4) {
        return 0;
    }
    // The last row need not be padded to the stride. A screen's picture is
    // opaque, so premultiplied colours are the colours themselves.
    return std::size_t{m.stride} * (m.height - 1) + std::size_t{m.width} * 4;
}

void convert_shot(const shot_metadata& m, const std::uint8_t* pixels, std::int32_t x, std::int32_t y,
                  std::int32_t w, std::int32_t h, std::uint8_t* dst, std::size_t dst_stride) {
    const bool swap = byte_ordered_rgba(m.format);
    for (std::int32_t row = 0; row < h; ++row) {
        const std::uint8_t* s = pixels + std::size_t(y + row) * m.stride + std::size_t(x) * 4;
        std::uint8_t* d = dst + std::size_t(row) * dst_stride;
        if (!swap) {
            std::memcpy(d, s, std::size_t(w) * 4);
            continue;
        }
        // Swaps red and blue and keeps the fourth byte: 10, 20, 30, 255 becomes 30, 20, 10, 255.
        for (std::int32_t i = 0; i < w; ++i, s += 4, d += 4) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    }
}

}  // namespace melvora::platform::kde
