// The wl_shm formats turned into B, G, R, X rows, upright and turned by the
// output's transform (pixel_convert.hpp).
#include "platform/wayland/pixel_convert.hpp"

#include <cstring>

namespace melvora::platform::wayland {
namespace {

// Named by byte order in memory for the 8-bit kinds, and from the lowest bits upward for the
// 10-bit ones.
enum class kind { bgrx, rgbx, bgr10, rgb10 };

// Unlisted formats fall to bgrx, so the caller has to ask converts() first.
kind kind_of(std::uint32_t format) {
    using namespace shm_format;
    switch (format) {
        case xbgr8888:
        case abgr8888:
            return kind::rgbx;
        case xrgb2101010:
        case argb2101010:
            return kind::bgr10;
        case xbgr2101010:
        case abgr2101010:
            return kind::rgb10;
        default:
            return kind::bgrx;
    }
}

// Scales 0..1023 to 0..255, rounding to nearest: 1023 gives 255, 512 gives 128, 2 gives 0 and 3
// gives 1.
std::uint8_t ten_to_eight(std::uint32_t v) { return static_cast<std::uint8_t>((v * 255 + 511) / 1023); }

void put(kind k, const std::uint8_t* s, std::uint8_t* d) {
    switch (k) {
        case kind::bgrx:
            std::memcpy(d, s, 4);
            return;
        case kind::rgbx:
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
            return;
        case kind::bgr10:
        case kind::rgb10: {
            // Assembled byte by byte because the pixel is a little-endian word whatever the host's
            // byte order, and `s` need not be aligned.
            const std::uint32_t v = std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 |
                                    std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24;
            const std::uint8_t low = ten_to_eight(v & 0x3ff);
            const std::uint8_t high = ten_to_eight((v >> 20) & 0x3ff);
            // Green sits in the middle ten bits in both layouts, so only the outer two channels
            // trade places.
            d[0] = k == kind::bgr10 ? low : high;
            d[1] = ten_to_eight((v >> 10) & 0x3ff);
            d[2] = k == kind::bgr10 ? high : low;
            d[3] = 0;
            return;
        }
    }
}

}  // namespace

// Has to stay in step with kind_of(): a format added here alone would be copied as if it were
// bgrx.
bool converts(std::uint32_t format) {
    using namespace shm_format;
    switch (format) {
        case argb8888:
        case xrgb8888:
        case xbgr8888:
        case abgr8888:
        case xrgb2101010:
        case argb2101010:
        case xbgr2101010:
        case abgr2101010:
            return true;
        default:
            return false;
    }
}

void convert_buffer(const buffer_view& src, std::int32_t x, std::int32_t y, std::int32_t w,
                    std::int32_t h, std::uint8_t* dst, std::size_t dst_stride) {
    const kind k = kind_of(src.format);
    const std::int32_t t = src.transform & 7;
    const bool turned = (t & 1) != 0;
    // Flips mirror across the seen width, which is the buffer's height when the picture is turned
    // by 90 or 270 degrees.
    const std::int32_t seen_w = turned ? src.height : src.width;
    const std::int32_t W = src.width, H = src.height;
    // The buffer row holding buffer row `r` once y_invert is undone.
    auto row = [&](std::int32_t r) {
        // With H = 3 and y_invert set, row 0 is read from stored row 2. The cast comes before the
        // multiplication so that the offset is computed in size_t.
        return src.data + static_cast<std::size_t>(src.y_invert ? H - 1 - r : r) * src.stride;
    };
    // Nothing to turn or reorder, so whole row pieces are copied; y_invert still holds, through
    // row().
    if (t == 0 && k == kind::bgrx) {
        for (std::int32_t v = 0; v < h; ++v) {
            std::memcpy(dst + static_cast<std::size_t>(v) * dst_stride, row(y + v) + std::size_t(x) * 4,
                        std::size_t(w) * 4);
        }
        return;
    }
    for (std::int32_t v = 0; v < h; ++v) {
        std::uint8_t* d = dst + static_cast<std::size_t>(v) * dst_stride;
        for (std::int32_t u = 0; u < w; ++u, d += 4) {
            // (a, b): the seen pixel, unflipped; then the buffer pixel (bx,
            // by) that the output's rotation put there.
            std::int32_t a = x + u, b = y + v;
            // Transforms 4..7 are the flipped ones. The mirror is undone before the rotation, so
            // the switch below needs four cases only.
            if (t >= 4) {
                a = seen_w - 1 - a;
            }
            std::int32_t bx = a, by = b;
            // For a buffer 4 wide and 3 high with transform 1, the picture is 3 by 4: seen (0, 0)
            // reads buffer (0, 2), and seen (2, 3) reads (3, 0). With transform 5, seen (0, 0)
            // first becomes a = 2 and so reads (0, 0).
            switch (t & 3) {
                case 1:
                    bx = b;
                    by = H - 1 - a;
                    break;
                case 2:
                    bx = W - 1 - a;
                    by = H - 1 - b;
                    break;
                case 3:
                    bx = W - 1 - b;
                    by = a;
                    break;
                default:
                    break;
            }
            put(k, row(by) + std::size_t(bx) * 4, d);
        }
    }
}

}  // namespace melvora::platform::wayland
