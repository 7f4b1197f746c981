// What KWin's screenshot metadata must say for the pixels to be read, and
// how each format it sends becomes B, G, R, X rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/kde/screenshot.hpp"

using melvora::platform::kde::bytes_needed;
using melvora::platform::kde::convert_shot;
using melvora::platform::kde::max_side;
using melvora::platform::kde::shot_metadata;
namespace qf = melvora::platform::kde::qimage_format;

TEST(KdeScreenshot, MetadataThatDescribesNoReadablePictureNeedsNothing) {
    const shot_metadata good{"raw", qf::rgbx8888, 3, 2, 13};
    // The last row unpadded: a pipe may end where the pixels do.
    EXPECT_EQ(bytes_needed(good), 13u + 12u);
    struct bad_case {
        const char* what;
        shot_metadata m;
    };
    const bad_case cases[] = {
        {"another type", {"png", qf::rgbx8888, 3, 2, 12}},
        {"an unknown format", {"raw", 3, 3, 2, 12}},
        {"a stride shorter than a row", {"raw", qf::rgbx8888, 3, 2, 11}},
        {"no width", {"raw", qf::rgbx8888, 0, 2, 12}},
        {"no height", {"raw", qf::rgbx8888, 3, 0, 12}},
        {"too wide", {"raw", qf::argb32, max_side + 1, 1, (max_side + 1) * 4}},
        {"too tall", {"raw", qf::argb32, 1, max_side + 1, 4}},
        // Rows no picture has: what they would take is the metadata's word.
        {"a stride of 2^32-1", {"raw", qf::rgbx8888, 1280, 720, 0xFFFFFFFFu}},
        {"a stride beyond the widest row", {"raw", qf::rgbx8888, 1, 2, max_side * 4 + 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_needed(c.m), 0u) << c.what;
    }
}

TEST(KdeScreenshot, EachFormatBecomesBgrRows) {
    // 3 x 2 pixels, rows of 15 bytes (odd), pixel (x, y) = R x, G y, B 9, A 255.
    for (const std::uint32_t format :
         {qf::rgb32, qf::argb32, qf::argb32_premultiplied, qf::rgbx8888, qf::rgba8888, qf::rgba8888_premultiplied}) {
        const bool rgba = format >= qf::rgbx8888;
        const shot_metadata m{"raw", format, 3, 2, 15};
        std::vector<std::uint8_t> pixels(bytes_needed(m), 0x77);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                std::uint8_t* p = &pixels[y * 15 + x * 4];
                const std::uint8_t r = std::uint8_t(10 + x), g = std::uint8_t(20 + y), b = 9;
                p[0] = rgba ? r : b;
                p[1] = g;
                p[2] = rgba ? b : r;
                p[3] = 255;
            }
        }
        // The part (1, 0, 2, 2) into rows of 8 bytes.
        std::vector<std::uint8_t> out(16, 0);
        convert_shot(m, pixels.data(), 1, 0, 2, 2, out.data(), 8);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 2; ++x) {
                const std::uint8_t* d = &out[y * 8 + x * 4];
                EXPECT_EQ(d[0], 9) << format;
                EXPECT_EQ(d[1], 20 + y) << format;
                EXPECT_EQ(d[2], 11 + x) << format;
            }
        }
    }
}
