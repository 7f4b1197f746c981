// The Windows backend against the real user32 and gdi32 (run under Wine on a
// virtual X display by scripts/test-windows): the screen geometry, a capture
// of a window painted with known pixels and the search over it, the pointer
// landing on every pixel, and mouse and key input arriving at a window.
//
// MELVORA_TEST_MONITORS names the monitors of the display the tests run on, so
// the geometry is checked against what the display was started with;
// MELVORA_TEST_DPI, the desktop's scale (LogPixels) when it is not 96.
//
// The tests reason in physical pixels: their thread is made per-monitor
// aware, as the README asks of a caller, except where a test chooses the
// thread's awareness itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "input/input.hpp"
#include "platform/desktop.hpp"
#include "screen/screen.hpp"
#include "search/search.hpp"

namespace melvora {
namespace platform {

// Readable failures.
void PrintTo(const rect& r, std::ostream* os) {
    *os << r.width << "x" << r.height << (r.left < 0 ? "" : "+") << r.left << (r.top < 0 ? "" : "+")
        << r.top;
}
void PrintTo(const monitor& m, std::ostream* os) {
    *os << (m.is_primary ? "*" : "");
    PrintTo(rect{m.x, m.y, m.width, m.height}, os);
}

}  // namespace platform

namespace {

using platform::process_desktop;

// ---------------------------------------------------------------------------
// The calling thread's DPI awareness, through the calls Windows 10 added
// (looked up: absent on older systems, and mingw's headers may not declare
// them).

using dpi_context = HANDLE;  // DPI_AWARENESS_CONTEXT
const dpi_context unaware = reinterpret_cast<dpi_context>(-1);
const dpi_context system_aware = reinterpret_cast<dpi_context>(-2);
const dpi_context per_monitor_aware = reinterpret_cast<dpi_context>(-3);
const dpi_context per_monitor_aware_v2 = reinterpret_cast<dpi_context>(-4);
const dpi_context unaware_gdi_scaled = reinterpret_cast<dpi_context>(-5);

template <typename F>
F user32_function(const char* name) {
    const FARPROC p = GetProcAddress(GetModuleHandleA("user32.dll"), name);
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

struct thread_dpi {
    using set_fn = dpi_context(WINAPI*)(dpi_context);
    using get_fn = dpi_context(WINAPI*)();
    using equal_fn = BOOL(WINAPI*)(dpi_context, dpi_context);
    set_fn set = user32_function<set_fn>("SetThreadDpiAwarenessContext");
    get_fn get = user32_function<get_fn>("GetThreadDpiAwarenessContext");
    equal_fn equal = user32_function<equal_fn>("AreDpiAwarenessContextsEqual");

    bool available() const { return set != nullptr && get != nullptr && equal != nullptr; }
    // Whether the thread's context is `c` now.
    bool is(dpi_context c) const { return equal(get(), c) != FALSE; }
    // Makes the thread as aware as the system lets it be.
    void make_aware() const {
        if (set != nullptr && set(per_monitor_aware_v2) == nullptr) {
            set(per_monitor_aware);
        }
    }
};

class aware_thread : public ::testing::Environment {
public:
    void SetUp() override { thread_dpi{}.make_aware(); }
};
const auto* const aware_environment = ::testing::AddGlobalTestEnvironment(new aware_thread);

// Allocations fail while this is set (operator new below): memory running
// out at a chosen point, on this thread alone.
thread_local bool allocations_fail = false;

// ---------------------------------------------------------------------------
// A top-most test window: paints what it is given and logs the input messages
// it receives.

struct logged_message {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    bool shift_down;  // GetKeyState(VK_SHIFT) while the message was handled
};

bool is_logged(UINT m) {
    switch (m) {
        case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
        case WM_MBUTTONDOWN: case WM_MBUTTONUP:
        case WM_KEYDOWN: case WM_KEYUP: case WM_CHAR: case WM_SYSKEYDOWN: case WM_SYSKEYUP:
            return true;
        default:
            return false;
    }
}

class test_window {
public:
    test_window(int x, int y, int width, int height, std::function<void(HDC)> paint)
        : paint_(std::move(paint)) {
        hwnd_ = CreateWindowExA(WS_EX_TOPMOST, class_name(), "melvora test", WS_POPUP, x, y,
                                width, height, nullptr, nullptr, GetModuleHandleA(nullptr), this);
        EXPECT_NE(hwnd_, nullptr);
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
        UpdateWindow(hwnd_);
        pump_for(100);
    }
    test_window(const test_window&) = delete;
    test_window& operator=(const test_window&) = delete;
    ~test_window() {
        DestroyWindow(hwnd_);
        pump_for(20);
    }

    HWND hwnd() const { return hwnd_; }
    std::vector<logged_message>& log() { return log_; }

    POINT client_origin() const {
        POINT p{0, 0};
        ClientToScreen(hwnd_, &p);
        return p;
    }

    // Dispatches messages until `done` holds or `timeout_ms` passes.
    static bool pump_until(const std::function<bool()>& done, DWORD timeout_ms = 3000) {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        for (;;) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (done()) {
                return true;
            }
            if (GetTickCount64() >= deadline) {
                return false;
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    }
    static void pump_for(DWORD ms) {
        pump_until([] { return false; }, ms);
    }

private:
    static const char* class_name() {
        static const char* name = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = procedure;
            wc.hInstance = GetModuleHandleA(nullptr);
            wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
            wc.lpszClassName = "melvora_test_window";
            RegisterClassA(&wc);
            return wc.lpszClassName;
        }();
        return name;
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTA*>(l);
            SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<test_window*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self != nullptr) {
            if (m == WM_PAINT) {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(hwnd, &ps);
                self->paint_(dc);
                EndPaint(hwnd, &ps);
                return 0;
            }
            if (is_logged(m)) {
                self->log_.push_back({m, w, l, (GetKeyState(VK_SHIFT) & 0x8000) != 0});
            }
        }
        return DefWindowProcA(hwnd, m, w, l);
    }

    HWND hwnd_ = nullptr;
    std::function<void(HDC)> paint_;
    std::vector<logged_message> log_;
};

// ---------------------------------------------------------------------------
// Screen geometry.

// The monitors the display was started with, from MELVORA_TEST_MONITORS:
// "WxH+X+Y" items separated by spaces, the primary one marked with a leading
// '*', e.g. "*1280x1024+0+0 640x480-640+0". Empty when the variable is unset.
std::vector<platform::monitor> expected_monitors() {
    std::vector<platform::monitor> out;
    const char* s = std::getenv("MELVORA_TEST_MONITORS");
    while (s != nullptr && *s != '\0') {
        while (*s == ' ') {
            ++s;
        }
        platform::monitor m;
        m.is_primary = *s == '*' ? 1 : 0;
        s += m.is_primary;
        int used = 0;
        if (std::sscanf(s, "%dx%d%d%d%n", &m.width, &m.height, &m.x, &m.y, &used) != 4) {
            break;
        }
        out.push_back(m);
        s += used;
    }
    return out;
}

platform::rect bounding_box(const std::vector<platform::monitor>& monitors) {
    if (monitors.empty()) {
        return {};
    }
    std::int32_t left = monitors[0].x, top = monitors[0].y;
    std::int32_t right = left + monitors[0].width, bottom = top + monitors[0].height;
    for (const auto& m : monitors) {
        left = std::min(left, m.x);
        top = std::min(top, m.y);
        right = std::max(right, m.x + m.width);
        bottom = std::max(bottom, m.y + m.height);
    }
    return {left, top, right - left, bottom - top};
}

std::vector<platform::monitor> sorted(std::vector<platform::monitor> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    });
    return v;
}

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

// A point on a monitor in column x (or row y): the virtual screen may have
// corners that no monitor covers, and the pointer never goes there.
POINT on_a_monitor_in_column(const std::vector<platform::monitor>& monitors, std::int32_t x) {
    for (const auto& m : monitors) {
        if (x >= m.x && x < m.x + m.width) {
            return {x, m.y + m.height / 2};
        }
    }
    return {x, 0};
}
POINT on_a_monitor_in_row(const std::vector<platform::monitor>& monitors, std::int32_t y) {
    for (const auto& m : monitors) {
        if (y >= m.y && y < m.y + m.height) {
            return {m.x + m.width / 3, y};
        }
    }
    return {0, y};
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

// Holds every GDI object the process can still create, so that the next
// creation fails; objects are given back one at a time. GDI's handle table is
// the real limit a leaking capture would run into.
class gdi_exhaustion {
public:
    gdi_exhaustion() {
        while (HBITMAP b = CreateBitmap(1, 1, 1, 1, nullptr)) {
            held_.push_back(b);
        }
    }
    gdi_exhaustion(const gdi_exhaustion&) = delete;
    gdi_exhaustion& operator=(const gdi_exhaustion&) = delete;
    ~gdi_exhaustion() {
        for (HBITMAP b : held_) {
            DeleteObject(b);
        }
    }
    std::size_t held() const { return held_.size(); }
    void give_back_one() {
        DeleteObject(held_.back());
        held_.pop_back();
    }
    // How many objects could still be created (creates and frees them).
    static int still_free() {
        std::vector<HBITMAP> probe;
        while (HBITMAP b = CreateBitmap(1, 1, 1, 1, nullptr)) {
            probe.push_back(b);
        }
        for (HBITMAP b : probe) {
            DeleteObject(b);
        }
        return static_cast<int>(probe.size());
    }

private:
    std::vector<HBITMAP> held_;
};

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

// ---------------------------------------------------------------------------
// Mouse and keyboard input.

POINT cursor() {
    POINT p{-1, -1};
    GetCursorPos(&p);
    return p;
}

// Every column and every row of the virtual screen, each at a point that some
// monitor shows; `move` puts the pointer on a screen point.
template <typename Move>
void expect_cursor_lands_everywhere(Move move) {
    const platform::rect vs = process_desktop().virtual_screen();
    const auto monitors = process_desktop().monitors();
    std::vector<POINT> targets;
    for (std::int32_t x = vs.left; x < vs.left + vs.width; ++x) {
        targets.push_back(on_a_monitor_in_column(monitors, x));
    }
    for (std::int32_t y = vs.top; y < vs.top + vs.height; ++y) {
        targets.push_back(on_a_monitor_in_row(monitors, y));
    }
    for (const POINT& t : targets) {
        move(t);
        const POINT p = cursor();
        ASSERT_EQ(p.x, t.x) << "asked for " << t.x << "," << t.y;
        ASSERT_EQ(p.y, t.y) << "asked for " << t.x << "," << t.y;
    }
    std::printf("cursor landed on %zu points: %d columns and %d rows of a %d x %d screen at %d,%d\n",
                targets.size(), vs.width, vs.height, vs.width, vs.height, vs.left, vs.top);
}

TEST(Win32Mouse, MoveLandsOnEveryColumnAndEveryRow) {
    auto& d = process_desktop();
    expect_cursor_lands_everywhere([&](POINT t) { ASSERT_TRUE(input::move_mouse_abs(d, t.x, t.y)); });
}

TEST(Win32Mouse, RawMoveLandsOnEveryColumnAndEveryRow) {
    auto& d = process_desktop();
    const platform::rect vs = d.virtual_screen();
    expect_cursor_lands_everywhere([&](POINT t) {
        // Raw coordinates are offsets from the virtual screen's corner.
        ASSERT_TRUE(input::mouse_event_raw(d, platform::mouse_flags::move, t.x - vs.left,
                                           t.y - vs.top));
    });
}

// A batch is sent whole or, beyond the size the backend's buffer holds, not
// at all: refused at run time, in every build, before any record is copied.
TEST(Win32Mouse, BatchesBeyondTheLimitAreRefusedWhole) {
    auto& d = process_desktop();
    const platform::rect vs = d.virtual_screen();
    const auto monitors = d.monitors();
    // Moves to distinct points on a monitor; a batch that is sent leaves the
    // cursor on its last one.
    auto move_to = [&](std::int32_t i) {
        const POINT t = on_a_monitor_in_column(monitors, vs.left + 10 + i);
        platform::mouse_record m;
        m.dx = input::normalised(std::int64_t{t.x} - vs.left, vs.width);
        m.dy = input::normalised(std::int64_t{t.y} - vs.top, vs.height);
        m.flags = platform::mouse_flags::move | platform::mouse_flags::absolute |
                  platform::mouse_flags::virtual_desk;
        return std::pair{platform::input_record::of(m), t};
    };
    const struct {
        std::size_t size;
        bool sent;
    } cases[] = {{1, true}, {platform::max_input_batch, true},
                 {platform::max_input_batch + 1, false}, {64, false}, {0, true}};
    std::int32_t next = 0;
    for (const auto& c : cases) {
        std::vector<platform::input_record> batch;
        POINT last = cursor();
        for (std::size_t i = 0; i < c.size; ++i) {
            auto [record, target] = move_to(next++);
            batch.push_back(record);
            last = target;
        }
        const POINT before = cursor();
        if (c.sent) {
            d.send_input(batch);
            EXPECT_EQ(cursor().x, last.x) << c.size << " records";
            EXPECT_EQ(cursor().y, last.y) << c.size << " records";
        } else {
            EXPECT_THROW(d.send_input(batch), std::length_error) << c.size << " records";
            EXPECT_EQ(cursor().x, before.x) << c.size << " records: something was sent";
            EXPECT_EQ(cursor().y, before.y) << c.size << " records: something was sent";
        }
    }
}

class Win32InputWindow : public ::testing::Test {
protected:
    static constexpr int window_x = 300, window_y = 200, window_w = 320, window_h = 240;
    test_window window{window_x, window_y, window_w, window_h, [](HDC) {}};

    void SetUp() override {
        // The window must be under the pointer and hold the keyboard focus.
        input::move_mouse_abs(process_desktop(), window_x + 1, window_y + 1);
        test_window::pump_until([&] { return GetForegroundWindow() == window.hwnd(); });
        test_window::pump_for(50);
        window.log().clear();
    }

    // Waits for `count` logged messages and returns them.
    std::vector<logged_message> wait_for(std::size_t count) {
        test_window::pump_until([&] { return window.log().size() >= count; });
        test_window::pump_for(30);  // anything unexpected after them shows up too
        auto got = window.log();
        window.log().clear();
        return got;
    }

    static POINT client_point(LPARAM l) {
        return {static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
    }
};

TEST_F(Win32InputWindow, ButtonsArriveAtTheCursor) {
    auto& d = process_desktop();
    const struct {
        int button;
        UINT down, up;
        int vk;
    } cases[] = {
        {0, WM_LBUTTONDOWN, WM_LBUTTONUP, VK_LBUTTON},
        {1, WM_RBUTTONDOWN, WM_RBUTTONUP, VK_RBUTTON},
        {2, WM_RBUTTONDOWN, WM_RBUTTONUP, VK_RBUTTON},  // any nonzero button is the right one
    };
    int step = 0;
    for (const auto& c : cases) {
        const POINT client{37 + 50 * step, 21 + 30 * step};
        ++step;
        input::move_mouse_abs(d, window_x + client.x, window_y + client.y);
        input::mouse_down(d, c.button);
        const auto down = wait_for(1);
        EXPECT_TRUE(GetAsyncKeyState(c.vk) & 0x8000) << "button " << c.button << " not held";
        input::mouse_up(d, c.button);
        const auto up = wait_for(1);
        EXPECT_FALSE(GetAsyncKeyState(c.vk) & 0x8000) << "button " << c.button << " still held";

        ASSERT_EQ(down.size(), 1u) << "button " << c.button;
        ASSERT_EQ(up.size(), 1u) << "button " << c.button;
        EXPECT_EQ(down[0].message, c.down) << "button " << c.button;
        EXPECT_EQ(up[0].message, c.up) << "button " << c.button;
        for (const auto& m : {down[0], up[0]}) {
            const POINT p = client_point(m.lparam);
            EXPECT_EQ(p.x, client.x) << "button " << c.button;
            EXPECT_EQ(p.y, client.y) << "button " << c.button;
        }
    }
}

TEST_F(Win32InputWindow, RawMoveAndPressArrivesAtItsPosition) {
    auto& d = process_desktop();
    const platform::rect vs = d.virtual_screen();
    const POINT client{123, 87};
    const std::int32_t x = window_x + client.x - vs.left, y = window_y + client.y - vs.top;
    namespace mf = platform::mouse_flags;

    input::mouse_event_raw(d, mf::move | mf::left_down, x, y);
    const auto down = wait_for(1);
    input::mouse_event_raw(d, mf::left_up, x, y);
    const auto up = wait_for(1);

    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].message, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(client_point(down[0].lparam).x, client.x);
    EXPECT_EQ(client_point(down[0].lparam).y, client.y);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].message, static_cast<UINT>(WM_LBUTTONUP));
    EXPECT_EQ(cursor().x, window_x + client.x);
    EXPECT_EQ(cursor().y, window_y + client.y);
}

TEST_F(Win32InputWindow, PressKeyIsOneDownAndOneUp) {
    auto& d = process_desktop();
    const struct {
        std::int32_t code;
        WPARAM vk;
    } cases[] = {
        {'A', 'A'}, {'7', '7'}, {VK_RETURN, VK_RETURN}, {VK_F1, VK_F1}, {VK_LEFT, VK_LEFT},
        {65536 + 'C', 'C'},  // only the low 16 bits are the key
    };
    for (const auto& c : cases) {
        input::press_key(d, c.code);
        std::vector<logged_message> keys;
        for (const auto& m : wait_for(2)) {
            if (m.message != WM_CHAR) {
                keys.push_back(m);
            }
        }
        ASSERT_EQ(keys.size(), 2u) << "key " << c.code;
        EXPECT_EQ(keys[0].message, static_cast<UINT>(WM_KEYDOWN)) << "key " << c.code;
        EXPECT_EQ(keys[0].wparam, c.vk) << "key " << c.code;
        EXPECT_EQ(keys[1].message, static_cast<UINT>(WM_KEYUP)) << "key " << c.code;
        EXPECT_EQ(keys[1].wparam, c.vk) << "key " << c.code;
    }
}

TEST_F(Win32InputWindow, HeldShiftStaysDownUntilReleased) {
    auto& d = process_desktop();
    input::key_event(d, VK_SHIFT, 0);
    const auto pressed = wait_for(1);
    EXPECT_TRUE(GetAsyncKeyState(VK_SHIFT) & 0x8000);
    input::press_key(d, 'B');
    const auto typed = wait_for(3);
    input::key_event(d, VK_SHIFT, platform::key_flags::key_up);
    const auto released = wait_for(1);
    EXPECT_FALSE(GetAsyncKeyState(VK_SHIFT) & 0x8000);

    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(pressed[0].wparam, static_cast<WPARAM>(VK_SHIFT));

    // B pressed and released with Shift down, typing a capital B.
    ASSERT_EQ(typed.size(), 3u);
    EXPECT_EQ(typed[0].message, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(typed[0].wparam, static_cast<WPARAM>('B'));
    EXPECT_TRUE(typed[0].shift_down);
    EXPECT_EQ(typed[1].message, static_cast<UINT>(WM_CHAR));
    EXPECT_EQ(typed[1].wparam, static_cast<WPARAM>('B'));
    EXPECT_EQ(typed[2].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(typed[2].wparam, static_cast<WPARAM>('B'));
    EXPECT_TRUE(typed[2].shift_down);

    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].message, static_cast<UINT>(WM_KEYUP));
    EXPECT_EQ(released[0].wparam, static_cast<WPARAM>(VK_SHIFT));
}

// ---------------------------------------------------------------------------
// Physical pixels whatever the calling thread's DPI awareness, and the
// thread's own awareness given back on every path.

// What the desktop looks like in physical pixels (read by an aware thread).
struct physical_view {
    platform::rect screen;
    std::vector<platform::monitor> monitors;
    std::vector<std::uint8_t> pixels;
};

class Win32Dpi : public ::testing::Test {
protected:
    thread_dpi dpi;
    physical_view physical;

    void SetUp() override {
        if (!dpi.available()) {
            GTEST_SKIP() << "no per-thread DPI awareness on this system";
        }
        dpi.make_aware();
        physical.screen = process_desktop().virtual_screen();
        physical.monitors = process_desktop().monitors();
        physical.pixels.assign(static_cast<std::size_t>(screen::capture_size(physical.screen)), 0);
        process_desktop().capture(physical.screen, physical.pixels.data());
    }
    void TearDown() override {
        if (dpi.available()) {
            dpi.make_aware();
        }
    }

    // The contexts this system lets a thread take, each with a name.
    std::vector<std::pair<const char*, dpi_context>> contexts() const {
        const std::pair<const char*, dpi_context> all[] = {
            {"unaware", unaware},
            {"system aware", system_aware},
            {"per-monitor aware", per_monitor_aware},
            {"per-monitor aware V2", per_monitor_aware_v2},
            {"unaware, GDI scaled", unaware_gdi_scaled}};
        std::vector<std::pair<const char*, dpi_context>> taken;
        for (const auto& c : all) {
            if (dpi.set(c.second) != nullptr) {
                taken.push_back(c);
            }
        }
        dpi.make_aware();
        return taken;
    }
};

// A scaled desktop shows a thread that is not aware another screen: the test
// can only prove anything where it does.
TEST_F(Win32Dpi, AnUnawareThreadSeesTheScaledScreen) {
    char text[16] = "96";
    GetEnvironmentVariableA("MELVORA_TEST_DPI", text, sizeof text);
    const int logpixels = std::atoi(text);
    ASSERT_NE(dpi.set(unaware), nullptr);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    dpi.make_aware();
    std::printf("an unaware thread sees %d x %d of the %d x %d physical pixels at %d DPI\n",
                width, height, physical.screen.width, physical.screen.height, logpixels);
    if (logpixels != 96) {
        EXPECT_EQ(width, MulDiv(physical.screen.width, 96, logpixels));
        EXPECT_EQ(height, MulDiv(physical.screen.height, 96, logpixels));
    }
}

TEST_F(Win32Dpi, EveryCallSeesPhysicalPixelsAndGivesTheThreadItsContextBack) {
    auto& d = process_desktop();
    const platform::rect vs = physical.screen;
    POINT target{};  // another one for each context: a move that missed shows
    // Each call is made from a thread of the context under test; `then` checks
    // what it did once the thread is aware again (the cursor, read in
    // physical pixels).
    const struct {
        const char* call;
        std::function<void()> run;
        std::function<void()> then;
    } calls[] = {
        {"virtual_screen", [&] { EXPECT_EQ(d.virtual_screen(), vs); }, {}},
        {"monitors", [&] { EXPECT_EQ(d.monitors(), physical.monitors); }, {}},
        {"capture", [&] {
             std::vector<std::uint8_t> got(physical.pixels.size(), 0xAB);
             d.capture(vs, got.data());
             EXPECT_TRUE(got == physical.pixels) << "not the physical screen's pixels";
         }, {}},
        {"send_input", [&] { ASSERT_TRUE(input::move_mouse_abs(d, target.x, target.y)); },
         [&] {
             const POINT p = cursor();
             EXPECT_EQ(p.x, target.x);
             EXPECT_EQ(p.y, target.y);
         }},
        {"mouse_button", [&] { d.mouse_button(0); }, {}},  // no button flag: no event
        // Calls that fail inside.
        {"send_input refused", [&] {
             const std::vector<platform::input_record> batch(platform::max_input_batch + 1);
             EXPECT_THROW(d.send_input(batch), std::length_error);
         }, {}},
        {"monitors out of memory", [&] {
             allocations_fail = true;
             EXPECT_THROW(d.monitors(), std::bad_alloc);
             allocations_fail = false;
         }, {}},
        {"capture without GDI objects", [&] {
             std::vector<std::uint8_t> got(physical.pixels.size(), 0xAB);
             {
                 gdi_exhaustion full;
                 d.capture(vs, got.data());
             }
             EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](auto b) { return b == 0; }))
                 << "a capture with no bitmap to be had is all zeros";
         }, {}},
    };
    const auto taken = contexts();
    ASSERT_FALSE(taken.empty());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto& [name, context] = taken[i];
        target = on_a_monitor_in_column(physical.monitors,
                                        vs.left + vs.width * 3 / 4 + 7 * static_cast<int>(i));
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(c.call) + " from a thread " + name);
            ASSERT_NE(dpi.set(context), nullptr);
            c.run();
            EXPECT_TRUE(dpi.is(context)) << "the thread's context was not given back";
            dpi.make_aware();
            if (c.then) {
                c.then();
            }
        }
    }
    std::printf("%zu calls from threads of %zu contexts\n", std::size(calls), taken.size());
}

}  // namespace
}  // namespace melvora

// Replaceable global allocation functions (what std::vector uses), failing on
// request; the sized and array forms default to these.
void* operator new(std::size_t size) {
    if (melvora::allocations_fail) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
// (GCC takes the replacement's free for a mismatch with new.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
