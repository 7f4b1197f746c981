// The brute-force searches the fuzzer holds every kernel to, written from the
// definitions of a match rather than from any kernel's code. Included by
// search_fuzzer.cpp alone, inside its unnamed namespace, after `fail`.
#pragma once

// --- the reference, written from the definitions ---------------------------

// Single precision, two separately rounded steps: (1 - c) * 255, truncated;
// anything that does not land in int32 fails every pixel.
std::int32_t reference_tolerance(float confidence) {
    volatile float d = 1.0f - confidence;
    volatile float e = d * 255.0f;
    const float v = e;
    if (std::isnan(v) || v < -2147483648.0f || v >= 2147483648.0f) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

// A buffer as the reference sees it: every read checked against its length,
// so a call the validator should have refused is named as such.
struct checked_image {
    const std::uint8_t* data;
    std::size_t length;
    std::int64_t width;

    const std::uint8_t* at(std::int64_t x, std::int64_t y, const char* which) const {
        const __int128 offset = (static_cast<__int128>(y) * width + x) * 4;
        if (x < 0 || y < 0 || offset < 0 || offset + 4 > static_cast<__int128>(length)) {
            fail("the validator let through a call that reads outside a buffer",
                 std::string(which) + " pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                     ") of a buffer of " + std::to_string(length) + " bytes, width " +
                     std::to_string(width));
        }
        return data + static_cast<std::ptrdiff_t>(offset);
    }
};

int grey_of(const std::uint8_t* p) { return (p[0] + 5 * p[1] + 2 * p[2]) >> 3; }

bool pixel_close(const std::uint8_t* h, const std::uint8_t* n, std::int64_t t, bool grey) {
    if (grey) return std::llabs(grey_of(h) - grey_of(n)) <= t;
    for (int c = 0; c < 3; ++c) {
        if (std::llabs(int{h[c]} - int{n[c]}) > t) return false;
    }
    return true;
}

bool reference_window(const checked_image& hay, const checked_image& needle, std::int64_t nw,
                      std::int64_t nh, std::int64_t x, std::int64_t y, std::int64_t t,
                      bool grey) {
    for (std::int64_t j = 0; j < nh; ++j) {
        for (std::int64_t i = 0; i < nw; ++i) {
            if (!pixel_close(hay.at(x + i, y + j, "haystack"), needle.at(i, j, "needle"), t,
                             grey)) {
                return false;
            }
        }
    }
    return true;
}

std::optional<point> reference_find(const checked_image& hay, const checked_image& needle,
                                    std::int64_t nw, std::int64_t nh, const region& r,
                                    std::int64_t t, bool grey) {
    if (std::int64_t{r.right} - r.left < nw || std::int64_t{r.bottom} - r.top < nh) {
        return std::nullopt;
    }
    for (std::int64_t y = r.top; y <= std::int64_t{r.bottom} - nh; ++y) {
        for (std::int64_t x = r.left; x <= std::int64_t{r.right} - nw; ++x) {
            // A needle without pixels matches at once, whatever the tolerance.
            if (nw <= 0 || nh <= 0) return point{x, y};
            if (reference_window(hay, needle, nw, nh, x, y, t, grey)) return point{x, y};
        }
    }
    return std::nullopt;
}

// Left to right, a match moves the scan on by the needle's width.
std::vector<point> reference_locate(const checked_image& hay, const checked_image& needle,
                                    std::int64_t hw, std::int64_t hh, std::int64_t nw,
                                    std::int64_t nh, std::int64_t t) {
    std::vector<point> out;
    if (hw - nw < 0) return out;
    for (std::int64_t y = 0; y <= hh - nh; ++y) {
        std::int64_t x = 0;
        while (x <= hw - nw) {
            if (nh <= 0 || reference_window(hay, needle, nw, nh, x, y, t, false)) {
                out.push_back({x, y});
                x += nw;
            } else {
                ++x;
            }
        }
    }
    return out;
}
