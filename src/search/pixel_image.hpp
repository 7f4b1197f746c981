// Pixel images and the per-pixel match tests shared by every search kernel.
//
// A pixel_image is a read-only view of caller-owned bytes: 4 bytes a pixel
// (blue, green, red, and a fourth byte nobody reads), rows top to bottom, a row
// exactly width * 4 bytes long. The binding has already checked that every
// pixel a scan can reach lies inside the buffer, so nothing here re-checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace melvora::search {

struct pixel_image {
    const std::uint8_t* data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;

    // 64-bit offsets: an image as large as its buffer can never overflow them.
    const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
        return data + (static_cast<std::ptrdiff_t>(y) * width + x) * 4;
    }
};

// Candidate positions of the needle's top-left corner: columns left..right-nw,
// rows top..bottom-nh, both bounds included (right and bottom are exclusive
// edges of the area the needle may cover).
struct region {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct point {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const point&, const point&) = default;
};

// The per-channel tolerance for a confidence. Every step is single precision
// on purpose: 0.8 gives 50 and 0.6 gives 101 (the float confidence lies just
// below the decimal), while 0.4 and 0.2 give 153 and 204, which double
// arithmetic on the same float would round down to 152 and 203. A NaN, an
// infinity or a value outside the int32 range gives INT32_MIN, at which no
// pixel passes.
std::int32_t match_tolerance(float confidence);

// Blue 1/8, green 5/8, red 2/8; 0..255.
inline int gray_level(const std::uint8_t* p) {
    return (p[0] + 5 * p[1] + 2 * p[2]) >> 3;
}

inline int abs_diff(int a, int b) { return a > b ? a - b : b - a; }

// Channels in the order blue, green, red, stopping at the first one out of
// tolerance; a negative tolerance fails every pixel.
inline bool colour_pixel_matches(const std::uint8_t* h, const std::uint8_t* n, std::int32_t t) {
    return abs_diff(h[0], n[0]) <= t && abs_diff(h[1], n[1]) <= t && abs_diff(h[2], n[2]) <= t;
}

inline bool grey_pixel_matches(const std::uint8_t* h, const std::uint8_t* n, std::int32_t t) {
    return abs_diff(gray_level(h), gray_level(n)) <= t;
}

// The needle with its top-left corner on haystack pixel (x, y): rows top to
// bottom, columns left to right, abandoned at the first failing pixel. A needle
// with no pixels (width or height <= 0) matches everywhere.
inline bool window_matches(const pixel_image& haystack, const pixel_image& needle,
                           std::int64_t x, std::int64_t y, std::int32_t t, bool grey) {
    for (std::int32_t j = 0; j < needle.height; ++j) {
        const std::uint8_t* h = haystack.pixel(x, y + j);
        const std::uint8_t* n = needle.pixel(0, j);
        for (std::int32_t i = 0; i < needle.width; ++i, h += 4, n += 4) {
            if (!(grey ? grey_pixel_matches(h, n, t) : colour_pixel_matches(h, n, t))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace melvora::search
