// The Windows backend's screen against the real user32 and gdi32 (run under
// Wine on a virtual X display by scripts/test-windows): the geometry, checked
// against what the display was started with (MELVORA_TEST_MONITORS), a capture
// of a window painted with known pixels and the search over it, and a capture
// with GDI run out.
#include "win32_test_support.hpp"

namespace melvora::win32_testing {
namespace {

TEST(Win32Screen, VirtualScreenIsTheSystemMetricsAndTheDisplay) {
    const platform::rect vs = process_desktop().virtual_screen();
    EXPECT_EQ(vs, (platform::rect{GetSystemMetrics(SM_XVIRTUALSCREEN),
                                  GetSystemMetrics(SM_YVIRTUALSCREEN),
                                  GetSystemMetrics(SM_CXVIRTUALSCREEN),
                                  GetSystemMetrics(SM_CYVIRTUALSCREEN)}));
    const auto expected = expected_monitors();
    if (expected.empty()) {
        GTEST_SKIP() << "MELVORA_TEST_MONITORS not set";
    }
    EXPECT_EQ(vs, bounding_box(expected));
}

TEST(Win32Screen, MonitorsBoundTheVirtualScreenWithOnePrimaryAtTheOrigin) {
    // Every monitor of this display is readable: none may be left out.
    const auto readable = process_desktop().monitors();
    ASSERT_EQ(static_cast<int>(readable.size()), GetSystemMetrics(SM_CMONITORS));

    const auto primary = std::find_if(readable.begin(), readable.end(),
                                      [](const auto& m) { return m.is_primary == 1; });
    ASSERT_NE(primary, readable.end());
    EXPECT_EQ(primary->x, 0);
    EXPECT_EQ(primary->y, 0);
    EXPECT_EQ(primary->width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(primary->height, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_EQ(std::count_if(readable.begin(), readable.end(),
                            [](const auto& m) { return m.is_primary != 0; }),
              1);
    EXPECT_EQ(process_desktop().virtual_screen(), bounding_box(readable));

    const auto expected = expected_monitors();
    if (expected.empty()) {
        GTEST_SKIP() << "MELVORA_TEST_MONITORS not set";
    }
    // The order is the platform's to choose.
    EXPECT_EQ(sorted(readable), sorted(expected));
}

// ---------------------------------------------------------------------------
// Capture and search over a painted window.

struct bgr {
    std::uint8_t b, g, r;
};

constexpr bgr background{0x56, 0x34, 0x12};  // RGB(0x12, 0x34, 0x56)

// A needle of pseudo-random colours: it occurs nowhere but where it is painted.
struct pattern {
    static constexpr int width = 23;
    static constexpr int height = 17;
    std::vector<std::uint8_t> bgrx;

    pattern() : bgrx(width * height * 4) {
        std::uint32_t s = 12345;
        for (std::size_t i = 0; i < bgrx.size(); i += 4) {
            s = s * 1664525u + 1013904223u;
            bgrx[i] = static_cast<std::uint8_t>(s >> 24);
            bgrx[i + 1] = static_cast<std::uint8_t>(s >> 16);
            bgrx[i + 2] = static_cast<std::uint8_t>(s >> 8);
            bgrx[i + 3] = 0;
        }
    }
    search::pixel_image view() const { return {bgrx.data(), width, height}; }

    void paint(HDC dc, int x, int y) const {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(dc, x, y, width, height, 0, 0, 0, height, bgrx.data(), &info,
                          DIB_RGB_COLORS);
    }
};

struct screen_capture {
    platform::rect area;
    std::vector<std::uint8_t> bytes;

    explicit screen_capture(std::uint8_t prefill = 0) {
        area = process_desktop().virtual_screen();
        bytes.assign(static_cast<std::size_t>(screen::capture_size(area)), prefill);
        screen::capture_into(process_desktop(), area, bytes.data());
    }
    search::pixel_image view() const { return {bytes.data(), area.width, area.height}; }
    // The pixel at screen point (x, y).
    bgr at(LONG x, LONG y) const {
        const std::uint8_t* p = view().pixel(x - area.left, y - area.top);
        return {p[0], p[1], p[2]};
    }
};

bool operator==(const bgr& a, const bgr& b) { return a.b == b.b && a.g == b.g && a.r == b.r; }
std::ostream& operator<<(std::ostream& os, const bgr& c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return os << text;
}

class Win32Capture : public ::testing::Test {
protected:
    // Three copies of the needle, two on one row and one on a later row,
    // over a solid background. The window sits away from the corner of the
    // leftmost monitor, which lies left of the virtual screen's origin when
    // there are monitors left of the primary one.
    static constexpr int window_w = 300, window_h = 200;
    static constexpr POINT first{40, 30}, second{150, 30}, third{71, 120};

    static POINT window_position() {
        auto monitors = sorted(process_desktop().monitors());
        return monitors.empty() ? POINT{217, 131}
                                : POINT{monitors[0].x + 217 % (monitors[0].width - window_w),
                                        monitors[0].y + 131 % (monitors[0].height - window_h)};
    }

    pattern needle;
    POINT position = window_position();
    test_window window{position.x, position.y, window_w, window_h, [this](HDC dc) {
                           RECT all{0, 0, window_w, window_h};
                           HBRUSH brush = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
                           FillRect(dc, &all, brush);
                           DeleteObject(brush);
                           needle.paint(dc, first.x, first.y);
                           needle.paint(dc, second.x, second.y);
                           needle.paint(dc, third.x, third.y);
                       }};

    // The window's pixels reach the screen asynchronously (Wine draws them
    // on the X server): wait until the capture shows them.
    screen_capture settled_capture() {
        const POINT o = window.client_origin();
        std::unique_ptr<screen_capture> shot;
        test_window::pump_until([&] {
            shot = std::make_unique<screen_capture>();
            return shot->at(o.x, o.y) == background &&
                   shot->at(o.x + window_w - 1, o.y + window_h - 1) == background &&
                   shot->at(o.x + third.x + pattern::width - 1,
                            o.y + third.y + pattern::height - 1) ==
                       pixel_of_needle(pattern::width - 1, pattern::height - 1);
        }, 10000);
        return std::move(*shot);
    }

    bgr pixel_of_needle(int x, int y) const {
        const std::uint8_t* p = needle.view().pixel(x, y);
        return {p[0], p[1], p[2]};
    }
};

TEST_F(Win32Capture, HoldsThePaintedPixelsAtTheWindowsScreenPosition) {
    const screen_capture shot = settled_capture();
    ASSERT_EQ(shot.bytes.size(), static_cast<std::size_t>(shot.area.width) * shot.area.height * 4);

    const POINT o = window.client_origin();
    EXPECT_EQ(o.x, position.x);  // a pop-up without a frame: client = window
    EXPECT_EQ(o.y, position.y);
    for (int y = 0; y < window_h; ++y) {
        for (int x = 0; x < window_w; ++x) {
            bgr expected = background;
            for (const POINT& at : {first, second, third}) {
                if (x >= at.x && x < at.x + pattern::width && y >= at.y &&
                    y < at.y + pattern::height) {
                    expected = pixel_of_needle(x - at.x, y - at.y);
                }
            }
            ASSERT_EQ(shot.at(o.x + x, o.y + y), expected) << "window pixel " << x << "," << y;
        }
    }
    // Just outside the window is the root window, not the background.
    EXPECT_NE(shot.at(o.x - 1, o.y), background);
    EXPECT_NE(shot.at(o.x + window_w, o.y + window_h - 1), background);
}

// The capture writes straight into an uninitialised buffer (the bytes object
// the module returns) and zeroes only what GetDIBits leaves: every byte must
// come from the capture, none from what the memory held before.
TEST_F(Win32Capture, WritesEveryByteOfTheBuffer) {
    settled_capture();
    const screen_capture zeros(0x00);
    const screen_capture ones(0xFF);
    EXPECT_TRUE(zeros.bytes == ones.bytes) << "bytes left as they were before the capture";
}

TEST_F(Win32Capture, SearchFindsThePaintedNeedle) {
    const screen_capture shot = settled_capture();
    const POINT o = window.client_origin();
    const auto at = [&](POINT p) {
        return search::point{o.x + p.x - shot.area.left, o.y + p.y - shot.area.top};
    };
    const search::region whole{0, 0, shot.area.width, shot.area.height};

    EXPECT_EQ(search::find_first(shot.view(), needle.view(), whole, 0, false), at(first));
    EXPECT_EQ(search::find_first(shot.view(), needle.view(), whole, 0, true), at(first));
    // A region starting past the first copy's column finds the second one.
    const search::region later{static_cast<std::int32_t>(at(first).x) + 1, 0, shot.area.width,
                               shot.area.height};
    EXPECT_EQ(search::find_first(shot.view(), needle.view(), later, 0, false), at(second));
    EXPECT_EQ(search::find_all(shot.view(), needle.view(), 0),
              (std::vector{at(first), at(second), at(third)}));
    // Within the tolerance of a confidence of 0.9.
    EXPECT_EQ(search::find_all(shot.view(), needle.view(), 25).size(), 3u);
}

TEST_F(Win32Capture, ReleasesEverythingAndGivesZerosWhenGdiRunsOut) {
    settled_capture();
    const POINT o = window.client_origin();
    const platform::rect area{o.x, o.y, window_w, window_h};
    const std::size_t size = static_cast<std::size_t>(window_w) * window_h * 4;
    std::vector<std::uint8_t> expected(size);
    process_desktop().capture(area, expected.data());
    ASSERT_EQ((bgr{expected[0], expected[1], expected[2]}), background);

    // With n objects free the capture either has all it needs or fails
    // somewhere along the way (no off-screen context, no bitmap); either way
    // it hands back what it took, and a failed capture is all zeros, never
    // what the buffer held before.
    const std::vector<std::uint8_t> zeros(size, 0);
    int first_success = -1;
    {
        gdi_exhaustion full;
        ASSERT_GT(full.held(), 0u);
        for (int n = 0; n <= 8 && first_success < 0; ++n) {
            if (n > 0) {
                full.give_back_one();
            }
            ASSERT_EQ(gdi_exhaustion::still_free(), n);
            std::vector<std::uint8_t> got(size, 0xAB);
            process_desktop().capture(area, got.data());
            EXPECT_EQ(gdi_exhaustion::still_free(), n) << "the capture kept GDI objects";
            if (got == expected) {
                first_success = n;
            } else {
                ASSERT_TRUE(got == zeros) << n << " objects free: neither the pixels nor zeros";
            }
        }
    }
    EXPECT_GE(first_success, 2) << "a capture needs an off-screen context and a bitmap";
    std::printf("with GDI exhausted the capture gave zeros below %d free objects, the pixels from "
                "then on\n",
                first_success);
}

}  // namespace
}  // namespace melvora::win32_testing
