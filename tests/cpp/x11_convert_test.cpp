// The conversion of X server images to B, G, R, X on every layout a server may
// send, including those no local test server produces (big-endian servers,
// 30-bit and 15-bit colour, packed 24-bit pixels, padded rows), through a
// palette or, for DirectColor, a colormap table per channel.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "platform/x11/image_convert.hpp"

namespace melvora::platform::x11 {
namespace {

struct layout_case {
    std::string name;
    int bits_per_pixel;
    bool msb_first;
    std::uint32_t red, green, blue;
};

const layout_case layouts[] = {
    {"32-bit xRGB, little-endian", 32, false, 0xff0000, 0xff00, 0xff},
    {"32-bit xRGB, big-endian", 32, true, 0xff0000, 0xff00, 0xff},
    {"32-bit xBGR", 32, false, 0xff, 0xff00, 0xff0000},
    {"30-bit colour", 32, false, 0x3ff00000, 0xffc00, 0x3ff},
    {"30-bit colour, big-endian", 32, true, 0x3ff00000, 0xffc00, 0x3ff},
    {"packed 24-bit", 24, false, 0xff0000, 0xff00, 0xff},
    {"packed 24-bit, big-endian", 24, true, 0xff0000, 0xff00, 0xff},
    {"16-bit 565", 16, false, 0xf800, 0x7e0, 0x1f},
    {"16-bit 565, big-endian", 16, true, 0xf800, 0x7e0, 0x1f},
    {"15-bit 555", 16, false, 0x7c00, 0x3e0, 0x1f},
    {"8-bit 332", 8, false, 0xe0, 0x1c, 0x03},
};

int shift_of(std::uint32_t mask) {
    int s = 0;
    while (((mask >> s) & 1u) == 0) {
        ++s;
    }
    return s;
}

// What an X server makes of an n-bit field: its bits repeated until they
// fill a byte (5-bit abcde -> abcdeabc), the top 8 of a wider one.
std::uint8_t scaled(std::uint32_t value, std::uint32_t mask) {
    const int bits = std::popcount(mask);
    std::uint32_t repeated = value;
    int width = bits;
    while (width < 8) {
        repeated = (repeated << bits) | value;
        width += bits;
    }
    return static_cast<std::uint8_t>(repeated >> (width - 8));
}

// Stores one pixel value in the image's byte order.
void store(std::uint8_t* p, std::uint32_t pixel, int bytes, bool msb_first) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<std::uint8_t>(pixel >> (8 * (msb_first ? bytes - 1 - i : i)));
    }
}

constexpr std::uint8_t untouched = 0xEE;

// An image of random pixels in `c`'s layout with padded rows, converted into
// the middle of a larger buffer; checks every pixel and that nothing around
// the target rectangle was written.
TEST(ImageConvert, EveryLayoutGivesScaledChannels) {
    std::mt19937 rng(42);
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.name);
        const int w = 9, h = 4, bytes = c.bits_per_pixel / 8;
        const image_layout layout{w, h, static_cast<std::size_t>(w * bytes + 5), c.bits_per_pixel,
                                  c.msb_first, c.red, c.green, c.blue};
        std::vector<std::uint8_t> src(layout.bytes_per_line * h, 0x5A);
        std::vector<std::array<std::uint8_t, 3>> expected;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint32_t pixel = 0;
                std::array<std::uint8_t, 3> bgr{};
                const std::uint32_t masks[3] = {c.blue, c.green, c.red};
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t max = masks[k] >> shift_of(masks[k]);
                    const std::uint32_t v = rng() % (max + 1);
                    pixel |= v << shift_of(masks[k]);
                    bgr[k] = scaled(v, masks[k]);
                }
                if (c.bits_per_pixel == 32) {
                    pixel |= ~(c.red | c.green | c.blue) & (rng() | 0xC0000000u);  // noise in unused bits
                }
                expected.push_back(bgr);
                store(src.data() + y * layout.bytes_per_line + x * bytes, pixel, bytes, c.msb_first);
            }
        }
        const std::size_t stride = (w + 2) * 4;
        std::vector<std::uint8_t> dst(stride * (h + 2), untouched);
        to_bgrx(src.data(), layout, {}, dst.data() + stride + 4, stride);
        for (int y = 0; y < h + 2; ++y) {
            for (int x = 0; x < w + 2; ++x) {
                const std::uint8_t* d = dst.data() + y * stride + x * 4;
                if (y == 0 || y == h + 1 || x == 0 || x == w + 1) {
                    ASSERT_EQ(d[0], untouched) << x << "," << y;
                    continue;
                }
                const auto& e = expected[(y - 1) * w + (x - 1)];
                ASSERT_EQ(d[0], e[0]) << "blue at " << x << "," << y;
                ASSERT_EQ(d[1], e[1]) << "green at " << x << "," << y;
                ASSERT_EQ(d[2], e[2]) << "red at " << x << "," << y;
            }
        }
    }
}

TEST(ImageConvert, FullScaleChannelsReachZeroAnd255) {
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.name);
        const int bytes = c.bits_per_pixel / 8;
        const image_layout layout{2, 1, static_cast<std::size_t>(2 * bytes), c.bits_per_pixel,
                                  c.msb_first, c.red, c.green, c.blue};
        std::vector<std::uint8_t> src(2 * bytes, 0);
        const std::uint32_t white = c.red | c.green | c.blue;
        store(src.data() + bytes, white, bytes, c.msb_first);  // pixel 1 white, pixel 0 black
        std::uint8_t dst[8];
        to_bgrx(src.data(), layout, {}, dst, 8);
        EXPECT_EQ((std::vector<int>{dst[0], dst[1], dst[2], dst[4], dst[5], dst[6]}),
                  (std::vector<int>{0, 0, 0, 255, 255, 255}));
    }
}

// The 5-bit levels Xvfb reports for its 16- and 15-bit TrueColor maps
// (XQueryColors, as xwd dumps them), and the 6-bit ones of 5-6-5 green;
// rounding v * 255 / 31 gives 25 for 3 and 230 for 28.
TEST(ImageConvert, NarrowFieldsTakeTheServersLevels) {
    struct row {
        std::uint32_t field;
        int red;    // of 5 bits
        int green;  // of 6 bits
    };
    const row rows[] = {{0, 0, 0}, {1, 8, 4}, {3, 24, 12}, {4, 33, 16}, {13, 107, 52}, {28, 231, 113}, {31, 255, 125}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.field);
        const std::uint16_t pixel = static_cast<std::uint16_t>(r.field << 11 | r.field << 5);
        const image_layout layout{1, 1, 2, 16, false, 0xf800, 0x7e0, 0x1f};
        std::uint8_t dst[4];
        to_bgrx(reinterpret_cast<const std::uint8_t*>(&pixel), layout, {}, dst, 4);
        EXPECT_EQ(dst[2], r.red);
        EXPECT_EQ(dst[1], r.green);
        EXPECT_EQ(dst[0], 0);
    }
}

TEST(ImageConvert, PaletteIndicesLookUpTheirColours) {
    const std::vector<std::array<std::uint8_t, 3>> colours = {
        {1, 2, 3}, {10, 20, 30}, {100, 110, 120}, {7, 8, 9}};
    // Index 200 lies past the palette: it takes the last entry.
    const std::uint8_t src[] = {2, 0, 3, 1, 200, 0, 0, 0};
    const image_layout layout{5, 1, 8, 8, false, 0, 0, 0};
    std::uint8_t dst[20];
    to_bgrx(src, layout, {colours, {}, {}, {}}, dst, sizeof dst);
    const int expected[5][3] = {{100, 110, 120}, {1, 2, 3}, {7, 8, 9}, {10, 20, 30}, {7, 8, 9}};
    for (int x = 0; x < 5; ++x) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(dst[x * 4 + k], expected[x][k]) << x;
        }
    }
}

// DirectColor: each field of a pixel indexes its own channel's table. The
// tables here are scrambled, so that scaling a field (right for TrueColor)
// or sharing one table between the channels gives other bytes. Every layout
// above, and Xvfb's 8-bit one, with blue in the top bits and fewer levels
// than the others.
TEST(ImageConvert, DirectColorFieldsIndexTheirOwnChannelTables) {
    std::vector<layout_case> direct(std::begin(layouts), std::end(layouts));
    direct.push_back({"8-bit, blue on top", 8, false, 0x7, 0x38, 0xc0});
    std::mt19937 rng(5);
    for (const auto& c : direct) {
        SCOPED_TRACE(c.name);
        const std::uint32_t masks[3] = {c.blue, c.green, c.red};
        std::vector<std::uint8_t> tables[3];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t levels = (masks[k] >> shift_of(masks[k])) + 1;
            for (std::uint32_t i = 0; i < levels; ++i) {
                tables[k].push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        const int w = 7, h = 3, bytes = c.bits_per_pixel / 8;
        const image_layout layout{w, h, static_cast<std::size_t>(w * bytes + 3), c.bits_per_pixel,
                                  c.msb_first, c.red, c.green, c.blue};
        std::vector<std::uint8_t> src(layout.bytes_per_line * h);
        std::vector<std::array<std::uint8_t, 3>> expected;
        for (int i = 0; i < w * h; ++i) {
            std::uint32_t pixel = 0;
            std::array<std::uint8_t, 3> bgr{};
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t v = rng() % tables[k].size();
                pixel |= v << shift_of(masks[k]);
                bgr[k] = tables[k][v];
            }
            expected.push_back(bgr);
            store(src.data() + (i / w) * layout.bytes_per_line + (i % w) * bytes, pixel, bytes,
                  c.msb_first);
        }
        const colour_map map{{}, tables[2], tables[1], tables[0]};
        std::vector<std::uint8_t> dst(w * h * 4);
        to_bgrx(src.data(), layout, map, dst.data(), w * 4);
        for (int i = 0; i < w * h; ++i) {
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(dst[i * 4 + k], expected[i][k]) << "pixel " << i << ", channel " << k;
            }
        }
    }
}

TEST(ImageConvert, DirectColorFieldsPastAShortTableTakeItsLastEntry) {
    // A 3-3-2 layout whose tables stop early: the map the server reported was
    // smaller than the fields.
    const std::vector<std::uint8_t> red = {10, 11}, green = {20}, blue = {30, 31, 32};
    const image_layout layout{2, 1, 2, 8, false, 0xe0, 0x1c, 0x03};
    const std::uint8_t src[] = {0x00, 0xff};  // every field 0, then every field at its maximum
    std::uint8_t dst[8];
    to_bgrx(src, layout, {{}, red, green, blue}, dst, sizeof dst);
    EXPECT_EQ((std::vector<int>{dst[0], dst[1], dst[2], dst[4], dst[5], dst[6]}),
              (std::vector<int>{30, 20, 10, 32, 20, 11}));
}

}  // namespace
}  // namespace melvora::platform::x11
