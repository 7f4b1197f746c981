// The Wayland client's pure parts on inputs no test compositor produces:
// pixel formats other than the one sway's renderer offers, bottom-up
// buffers, parts of turned pictures; and the layout rule on mixed and
// fractional scales and outputs not yet described, with where the wlroots
// backend's pointer lands on such layouts and off every output.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/wayland/layout.hpp"
#include "platform/wayland/pixel_convert.hpp"
#include "platform/wlroots/pointer_motion.hpp"

namespace melvora::platform::wayland {
namespace {

using wlroots::motion_to;

// --- pixel formats -----------------------------------------------------------

struct format_case {
    const char* name;
    std::uint32_t format;
    std::array<std::uint8_t, 4> memory;  // one pixel as the compositor wrote it
    std::array<std::uint8_t, 3> bgr;     // what the capture holds
};

constexpr std::uint32_t le(std::uint32_t b, std::uint32_t g, std::uint32_t r, bool rgb_low) {
    // A 2:10:10:10 pixel: blue in the low bits for the RGB formats.
    return rgb_low ? (b | g << 10 | r << 20) : (r | g << 10 | b << 20);
}

std::array<std::uint8_t, 4> bytes_of(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

TEST(WaylandPixels, EveryOfferedFormatBecomesBgr) {
    const format_case cases[] = {
        {"XRGB8888", shm_format::xrgb8888, {10, 20, 30, 0}, {10, 20, 30}},
        {"ARGB8888", shm_format::argb8888, {10, 20, 30, 255}, {10, 20, 30}},
        {"XBGR8888", shm_format::xbgr8888, {30, 20, 10, 0}, {10, 20, 30}},
        {"ABGR8888", shm_format::abgr8888, {30, 20, 10, 255}, {10, 20, 30}},
        // 10-bit levels scaled to 8 bits, rounded: 1023 -> 255, 512 -> 128, 4 -> 1.
        {"XRGB2101010", shm_format::xrgb2101010, bytes_of(le(1023, 512, 4, true)), {255, 128, 1}},
        {"ARGB2101010", shm_format::argb2101010, bytes_of(le(0, 1, 2, true) | 3u << 30), {0, 0, 0}},
        {"XBGR2101010", shm_format::xbgr2101010, bytes_of(le(1023, 512, 4, false)), {255, 128, 1}},
        {"ABGR2101010", shm_format::abgr2101010, bytes_of(le(2, 1020, 1023, false)), {0, 254, 255}},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(converts(c.format));
        std::array<std::uint8_t, 4> out{};
        convert_buffer({c.memory.data(), c.format, 1, 1, 4, false, 0}, 0, 0, 1, 1, out.data(), 4);
        EXPECT_EQ((std::array<std::uint8_t, 3>{out[0], out[1], out[2]}), c.bgr);
    }
    EXPECT_FALSE(converts(shm_format::fourcc('R', 'G', '2', '4')));  // 3 bytes a pixel
    EXPECT_FALSE(converts(shm_format::fourcc('R', 'G', '1', '6')));
}

// A w x h XRGB buffer whose pixel (x, y) holds x in blue and y in green, with
// `pad` bytes after each row.
std::vector<std::uint8_t> numbered(int w, int h, int pad) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(w * 4 + pad) * h, 0xEE);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &b[static_cast<std::size_t>(y) * (w * 4 + pad) + x * 4];
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 7;
            p[3] = 0;
        }
    }
    return b;
}

// The buffer pixel (x, y) that seen pixel (u, v) shows, read back.
std::pair<int, int> shown(const std::vector<std::uint8_t>& out, int stride, int u, int v) {
    const std::uint8_t* p = &out[static_cast<std::size_t>(v) * stride + u * 4];
    return {p[0], p[1]};
}

TEST(WaylandPixels, BottomUpRowsAreTurnedUpright) {
    const auto b = numbered(5, 3, 8);
    std::vector<std::uint8_t> out(5 * 3 * 4);
    convert_buffer({b.data(), shm_format::xrgb8888, 5, 3, 28, true, 0}, 0, 0, 5, 3, out.data(), 20);
    for (int v = 0; v < 3; ++v) {
        for (int u = 0; u < 5; ++u) {
            EXPECT_EQ(shown(out, 20, u, v), std::make_pair(u, 2 - v));
        }
    }
}

TEST(WaylandPixels, APartOfATurnedPictureIsTheSameAsTheWholeCut) {
    // Every transform, bottom-up or not, in both the copying and the
    // converting path: a part equals the same part of the whole picture.
    for (std::uint32_t format : {shm_format::xrgb8888, shm_format::xbgr8888}) {
        for (int t = 0; t < 8; ++t) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE(testing::Message() << "format " << format << " transform " << t
                                                << " y_invert " << invert);
                const int w = 6, h = 4;
                const auto b = numbered(w, h, 4);
                const buffer_view view{b.data(), format, w, h, w * 4 + 4, invert, t};
                const int sw = (t & 1) ? h : w, sh = (t & 1) ? w : h;
                std::vector<std::uint8_t> whole(static_cast<std::size_t>(sw * sh * 4));
                convert_buffer(view, 0, 0, sw, sh, whole.data(), sw * 4);
                std::vector<std::uint8_t> part(2 * 3 * 4);
                convert_buffer(view, 1, 1, 2, 3, part.data(), 8);
                for (int v = 0; v < 3; ++v) {
                    for (int u = 0; u < 2; ++u) {
                        EXPECT_EQ(0, std::memcmp(&part[v * 8 + u * 4], &whole[(v + 1) * sw * 4 + (u + 1) * 4], 3));
                    }
                }
                // Every buffer pixel is shown exactly once.
                std::vector<int> seen(w * h, 0);
                for (int i = 0; i < sw * sh; ++i) {
                    const std::uint8_t* p = &whole[i * 4];
                    const int x = format == shm_format::xbgr8888 ? p[2] : p[0];
                    ASSERT_LT(x, w);
                    ASSERT_LT(p[1], h);
                    ++seen[p[1] * w + x];
                }
                EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), w * h);
            }
        }
    }
}

// --- layout ------------------------------------------------------------------

output_geometry output(int lx, int ly, int lw, int lh, int mw, int mh, int transform = 0) {
    return {lx, ly, lw, lh, mw, mh, transform};
}

std::vector<rect> screens(const layout& l) {
    std::vector<rect> out;
    for (const auto& o : l.outputs) out.push_back(o.screen);
    return out;
}

TEST(WaylandLayout, UniformScalesArePhysicalPixels) {
    struct layout_case {
        const char* name;
        std::vector<output_geometry> outputs;
        std::vector<rect> expected;
        std::size_t primary;
    };
    const layout_case cases[] = {
        {"scale 1, one output above and left",
         {output(0, 0, 1280, 720, 1280, 720), output(-800, -600, 800, 600, 800, 600)},
         {{0, 0, 1280, 720}, {-800, -600, 800, 600}}, 0},
        {"scale 2",
         {output(0, 0, 640, 360, 1280, 720), output(640, 0, 400, 300, 800, 600)},
         {{0, 0, 1280, 720}, {1280, 0, 800, 600}}, 0},
        // 800 / 1.5 = 533.33 logical pixels, rounded down by the compositor:
        // the output's logical extent ends at physical 799.5, and its last
        // column shows what lies past it.
        {"scale 1.5, read back from the rounded logical sizes",
         {output(0, 0, 853, 480, 1280, 720), output(853, 0, 533, 400, 800, 600)},
         {{0, 0, 1280, 720}, {1280, 0, 799, 600}}, 0},
        {"turned by 90: the mode's width is the picture's height",
         {output(0, 0, 1280, 720, 1280, 720), output(1280, 0, 600, 800, 800, 600, 1)},
         {{0, 0, 1280, 720}, {1280, 0, 600, 800}}, 0},
        {"no output at the logical origin: the first listed is primary",
         {output(100, 50, 800, 600, 800, 600), output(900, 50, 800, 600, 800, 600)},
         {{0, 0, 800, 600}, {800, 0, 800, 600}}, 0},
        {"the output at the origin is primary wherever it is listed",
         {output(-1280, 0, 1280, 720, 1280, 720), output(0, 0, 800, 600, 800, 600)},
         {{-1280, 0, 1280, 720}, {0, 0, 800, 600}}, 1},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        const layout l = place(c.outputs);
        EXPECT_EQ(screens(l), c.expected);
        EXPECT_EQ(l.primary, c.primary);
    }
}

TEST(WaylandLayout, MixedScalesKeepEveryPixelAndNeverOverlap) {
    // A scale-2 output beside a scale-1 one: placed at logical x 2 (the
    // largest scale), the scale-1 output keeps its 800 pixels and leaves the
    // rest of its share black.
    const std::vector<output_geometry> outputs = {output(0, 0, 640, 360, 1280, 720),
                                                  output(640, 0, 800, 600, 800, 600)};
    const layout l = place(outputs);
    EXPECT_EQ(screens(l), (std::vector<rect>{{0, 0, 1280, 720}, {1280, 0, 800, 600}}));
    EXPECT_EQ(bounds(l), (rect{0, 0, 2080, 720}));
    // The scale-1 output's pixel 10 is its logical 10.5, over the layout's
    // logical box (0, 0, 1440, 600).
    const auto m = motion_to(l, outputs, 1280 + 10, 20);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x_extent, 1440u * 256);
    EXPECT_EQ(m->y_extent, 600u * 256);
    EXPECT_EQ(m->x, std::uint32_t((640 + 10.5) * 256));
    EXPECT_EQ(m->y, std::uint32_t(20.5 * 256));
    // On the scale-2 output, physical pixel 101 is logical 50.75.
    const auto n = motion_to(l, outputs, 101, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->x, std::uint32_t(50.75 * 256));
}

TEST(WaylandLayout, AtAFractionalScaleThePointerIsOnTheCompositorsPixel) {
    // 1280 pixels at scale 1.5 are 853 logical ones (853.33, rounded down).
    const std::vector<output_geometry> outputs = {output(0, 0, 853, 480, 1280, 720)};
    const layout l = place(outputs);
    ASSERT_DOUBLE_EQ(l.outputs[0].scale, 1.5);
    // Pixel 640's centre is logical 640.5 / 1.5.
    const auto mid = motion_to(l, outputs, 640, 0);
    ASSERT_TRUE(mid);
    EXPECT_EQ(mid->x, std::uint32_t(std::floor(640.5 / 1.5 * 256 + 0.5)));
    // The last pixel's centre (853.0) lies on the logical edge: just inside.
    const auto last = motion_to(l, outputs, 1279, 719);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->x, 853u * 256 - 1);
    EXPECT_EQ(last->y, std::uint32_t(std::floor(719.5 / 1.5 * 256 + 0.5)));
    EXPECT_GE(std::floor((last->x / 256.0) * 1.5), 1279);
}

TEST(WaylandLayout, AtFractionalScalesNeighboursNeverShareAPixel) {
    // Side by side and one above the other, at scales whose logical sizes the
    // compositor rounds down: each box ends where the next begins, and the
    // pixels either side of the seam move the pointer onto the output whose
    // box holds them (the one a capture took them from).
    struct seam_case {
        const char* name;
        std::int32_t mode_w, mode_h, logical_w, logical_h;
        double scale;
    };
    const seam_case cases[] = {
        {"2560x1440 at 1.5", 2560, 1440, 1706, 960, 1.5},
        {"2560x1440 at 1.75", 2560, 1440, 1462, 822, 1.75},
        {"1366x768 at 1.25", 1366, 768, 1092, 614, 1.25},
    };
    for (const seam_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<output_geometry> outputs = {
            output(0, 0, c.logical_w, c.logical_h, c.mode_w, c.mode_h),
            output(c.logical_w, 0, c.logical_w, c.logical_h, c.mode_w, c.mode_h),
            output(0, c.logical_h, c.logical_w, c.logical_h, c.mode_w, c.mode_h)};
        const layout l = place(outputs);
        ASSERT_EQ(l.outputs.size(), 3u);
        const rect a = l.outputs[0].screen, right = l.outputs[1].screen, below = l.outputs[2].screen;
        EXPECT_EQ(a.left + a.width, right.left);
        EXPECT_EQ(a.top + a.height, below.top);
        EXPECT_EQ(right.left, std::llround(c.logical_w * c.scale));
        EXPECT_EQ(below.top, std::llround(c.logical_h * c.scale));
        // The logical point each pixel either side of a seam moves to, and
        // the output that holds it (the compositor's: logical x < logical_w
        // is the left one).
        auto lands_x = [&](std::int64_t x) {
            const auto m = motion_to(l, outputs, x, 10);
            return m->x / 256.0 < c.logical_w ? 0 : 1;
        };
        auto lands_y = [&](std::int64_t y) {
            const auto m = motion_to(l, outputs, 10, y);
            return m->y / 256.0 < c.logical_h ? 0 : 2;
        };
        EXPECT_EQ(lands_x(right.left - 1), 0);
        EXPECT_EQ(lands_x(right.left), 1);
        EXPECT_EQ(lands_y(below.top - 1), 0);
        EXPECT_EQ(lands_y(below.top), 2);
    }
}

TEST(WaylandLayout, PointsOffEveryOutputGoToTheNearestPixel) {
    const std::vector<output_geometry> outputs = {output(0, 0, 100, 100, 100, 100),
                                                  output(100, 0, 100, 50, 100, 50)};
    const layout l = place(outputs);
    // (150, 80) lies below the second, shorter output: its bottom row.
    const auto m = motion_to(l, outputs, 150, 80);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, std::uint32_t(150.5 * 256));
    EXPECT_EQ(m->y, std::uint32_t(49.5 * 256));
    EXPECT_FALSE(motion_to(place({}), {}, 0, 0));
}

TEST(WaylandLayout, OutputsNotYetDescribedAreLeftOut) {
    const std::vector<output_geometry> outputs = {output(0, 0, 0, 0, 1280, 720),
                                                  output(0, 0, 800, 600, 0, 0),
                                                  output(5, 5, 800, 600, 800, 600)};
    const layout l = place(outputs);
    ASSERT_EQ(l.outputs.size(), 1u);
    EXPECT_EQ(l.outputs[0].source, 2u);
    EXPECT_EQ(l.outputs[0].screen, (rect{0, 0, 800, 600}));
}

}  // namespace
}  // namespace melvora::platform::wayland
