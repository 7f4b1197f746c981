// How the fuzzer turns its input into one call as a caller could make it:
// claimed sizes, a region, a confidence, buffers of a length around what
// the sizes need, and pixels that repeat so that needles match. Included by
// search_fuzzer.cpp alone, inside its unnamed namespace, after its limits.
#pragma once

// --- deriving a call from the input ----------------------------------------

// Sizes a caller may claim besides small ones: zero and negatives, and values
// whose products with each other or with 4 pass 2^31 or 2^32.
constexpr std::int32_t special_sizes[] = {
    0,          1,          -1,         -2,         std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max(),       std::numeric_limits<std::int32_t>::max() - 1,
    23170,      23171,      46340,      46341,      65535,      65536,      65537,
    1 << 29,    (1 << 29) + 1,          1 << 30,    -(1 << 30), 536870911,  1 << 16 | 1,
};

std::int32_t derive_size(FuzzedDataProvider& in, int small_max) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    if (kind < 200) return in.ConsumeIntegralInRange<std::int32_t>(0, small_max);
    if (kind < 208) return in.ConsumeIntegralInRange<std::int32_t>(-3, -1);
    if (kind < 248) return in.PickValueInArray(special_sizes);
    return in.ConsumeIntegral<std::int32_t>();
}

std::int32_t clamp32(std::int64_t v) {
    using limits = std::numeric_limits<std::int32_t>;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, limits::min(), limits::max()));
}

// A coordinate near 0..extent, a little outside it, or anything at all.
std::int32_t derive_coordinate(FuzzedDataProvider& in, std::int32_t extent) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    const std::int64_t e = extent < 0 ? 0 : extent > 4096 ? 4096 : extent;
    if (kind < 224) return clamp32(in.ConsumeIntegralInRange<std::int64_t>(-2, e + 2));
    if (kind < 248) return in.PickValueInArray(special_sizes);
    return in.ConsumeIntegral<std::int32_t>();
}

region derive_region(FuzzedDataProvider& in, std::int32_t hw, std::int32_t hh) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:  // the whole haystack, the usual call
            return {0, 0, hw, hh};
        case 1: {  // inside the haystack
            const std::int32_t w = hw < 0 ? 0 : hw, h = hh < 0 ? 0 : hh;
            region r;
            r.left = in.ConsumeIntegralInRange<std::int32_t>(0, w);
            r.top = in.ConsumeIntegralInRange<std::int32_t>(0, h);
            r.right = in.ConsumeIntegralInRange<std::int32_t>(r.left, w);
            r.bottom = in.ConsumeIntegralInRange<std::int32_t>(r.top, h);
            return r;
        }
        default: {  // each edge on its own: outside, empty or inverted too
            region r;
            r.left = derive_coordinate(in, hw);
            r.top = derive_coordinate(in, hh);
            r.right = derive_coordinate(in, hw);
            r.bottom = derive_coordinate(in, hh);
            return r;
        }
    }
}

float derive_confidence(FuzzedDataProvider& in) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // From 2e9f on, (1 - c) * 255 lies beyond the int32 range, or just inside it.
    constexpr float specials[] = {1.0f, 0.0f, 0.8f, 0.6f, 0.4f, 0.2f, 0.9f, 0.99f, 0.5f,
                                  nan,  inf,  -inf, 1.5f, -0.5f, 1e-30f, 2e9f, -1e10f,
                                  -8421503.0f, -8421504.0f,
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::lowest(),
                                  std::numeric_limits<float>::denorm_min()};
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.PickValueInArray(specials);
        case 1: {
            // Near a confidence whose tolerance is a whole number k, where the
            // float rounding decides between k - 1 and k.
            const int k = in.ConsumeIntegralInRange(-2, 260);
            float c = static_cast<float>(1.0 - k / 255.0);
            const int ulps = in.ConsumeIntegralInRange(-2, 2);
            for (int i = 0; i < ulps; ++i) c = std::nextafter(c, inf);
            for (int i = 0; i > ulps; --i) c = std::nextafter(c, -inf);
            return c;
        }
        case 2:
            return in.ConsumeFloatingPointInRange<float>(-0.1f, 1.1f);
        default: {
            const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
            float c;
            std::memcpy(&c, &bits, sizeof c);
            return c;
        }
    }
}

// Bytes for `width` x `height` pixels when that is small, else nothing known.
std::optional<std::size_t> pixel_bytes(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    const auto most = static_cast<std::int64_t>(max_buffer);
    if (width > most || height > most) return std::nullopt;
    const std::int64_t n = width * height * 4;
    if (n > most) return std::nullopt;
    return static_cast<std::size_t>(n);
}

// A length around what the claimed size needs: exact, a few bytes or a row
// short or long, or any small length.
std::size_t derive_length(FuzzedDataProvider& in, std::optional<std::size_t> exact,
                          std::int64_t width) {
    const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
    if (!exact || kind >= 240) return in.ConsumeIntegralInRange<std::size_t>(0, max_buffer);
    std::int64_t n = static_cast<std::int64_t>(*exact);
    if (kind < 160) {
    } else if (kind < 190) {
        n -= in.ConsumeIntegralInRange(1, 4);
    } else if (kind < 210) {
        n += in.ConsumeIntegralInRange(1, 4);
    } else if (kind < 225) {
        n -= width * 4;
    } else {
        n += width * 4;
    }
    if (n < 0) n = 0;
    if (n > static_cast<std::int64_t>(max_buffer)) n = max_buffer;
    return static_cast<std::size_t>(n);
}

// Pixel bytes that repeat, so that needles actually match: a small palette,
// and either palette indices at random, one dominant colour with rare others,
// or a tile repeated across the image. The fourth byte varies at random: no
// search may read it.
void fill_pixels(FuzzedDataProvider& in, std::uint8_t* out, std::size_t length,
                 std::int64_t width) {
    std::uint8_t palette[4][3];
    const int colours = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < colours; ++i) {
        for (auto& channel : palette[i]) channel = in.ConsumeIntegral<std::uint8_t>();
    }
    const int pattern = in.ConsumeIntegralInRange(0, 2);
    const std::int64_t tile = in.ConsumeIntegralInRange(1, 5);
    std::uint32_t state = in.ConsumeIntegral<std::uint32_t>() | 1;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const std::int64_t w = width > 0 ? width : 1;
    for (std::size_t p = 0; p * 4 < length; ++p) {
        int index = 0;
        if (pattern == 0) {
            index = static_cast<int>(next() % colours);
        } else if (pattern == 1) {
            index = next() % 16 == 0 ? static_cast<int>(next() % colours) : 0;
        } else {
            const std::int64_t x = static_cast<std::int64_t>(p) % w;
            const std::int64_t y = static_cast<std::int64_t>(p) / w;
            index = static_cast<int>((x % tile + y % tile * 3) % colours);
        }
        std::uint8_t pixel[4] = {palette[index][0], palette[index][1], palette[index][2],
                                 static_cast<std::uint8_t>(next())};
        std::memcpy(out + p * 4, pixel, std::min<std::size_t>(4, length - p * 4));
    }
}

// A heap block of exactly `length` bytes: nothing readable after it.
struct exact_buffer {
    std::unique_ptr<std::uint8_t, decltype(&std::free)> bytes;
    std::size_t length;

    explicit exact_buffer(std::size_t n)
        : bytes(static_cast<std::uint8_t*>(std::malloc(n)), &std::free), length(n) {
        if (!bytes) std::abort();
    }
    std::uint8_t* data() const { return bytes.get(); }
};

// The needle: cut from the haystack where it fits (then some pixels nudged by
// about the tolerance, so that both sides of the limit are met), or drawn on
// its own palette.
void fill_needle(FuzzedDataProvider& in, const exact_buffer& needle, std::int64_t nw,
                 const exact_buffer& hay, std::int64_t hw, std::int64_t hay_rows,
                 std::int64_t nh, std::int32_t tolerance) {
    const bool cut = in.ConsumeBool() && nw > 0 && nh > 0 && hw >= nw && hay_rows >= nh;
    if (!cut) {
        fill_pixels(in, needle.data(), needle.length, nw);
        return;
    }
    const std::int64_t cx = in.ConsumeIntegralInRange<std::int64_t>(0, hw - nw);
    const std::int64_t cy = in.ConsumeIntegralInRange<std::int64_t>(0, hay_rows - nh);
    for (std::size_t p = 0; p * 4 < needle.length; ++p) {
        const std::int64_t x = cx + static_cast<std::int64_t>(p) % nw;
        const std::int64_t y = cy + static_cast<std::int64_t>(p) / nw;
        const std::size_t from = static_cast<std::size_t>((y * hw + x) * 4);
        const std::size_t n = std::min<std::size_t>(4, needle.length - p * 4);
        if (y < hay_rows && from + n <= hay.length) {
            std::memcpy(needle.data() + p * 4, hay.data() + from, n);
        }
    }
    const int nudges = in.ConsumeIntegralInRange(0, 3);
    const int step = tolerance >= 0 && tolerance < 255 ? tolerance : 0;
    for (int i = 0; i < nudges && needle.length > 0; ++i) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, needle.length - 1);
        const int delta = (step + in.ConsumeIntegralInRange(0, 1)) * (in.ConsumeBool() ? 1 : -1);
        const int v = needle.data()[at] + delta;
        needle.data()[at] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}
