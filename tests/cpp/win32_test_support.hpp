// What the tests of the Windows backend share (win32_*_test.cpp): the
// calling thread's DPI awareness, a top-most test window that paints what it
// is given and logs its input, the geometry the display was started with
// (MELVORA_TEST_MONITORS), and GDI run out on purpose.
//
// The tests reason in physical pixels: their thread is made per-monitor
// aware (win32_test_support.cpp), as the README asks of a caller, except
// where a test chooses the thread's awareness itself.
#pragma once

#include <windows.h>  // lean, without min/max (CMakeLists.txt)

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
inline void PrintTo(const rect& r, std::ostream* os) {
    *os << r.width << "x" << r.height << (r.left < 0 ? "" : "+") << r.left << (r.top < 0 ? "" : "+")
        << r.top;
}
inline void PrintTo(const monitor& m, std::ostream* os) {
    *os << (m.is_primary ? "*" : "");
    PrintTo(rect{m.x, m.y, m.width, m.height}, os);
}

}  // namespace platform

namespace win32_testing {

using platform::process_desktop;

// ---------------------------------------------------------------------------
// The calling thread's DPI awareness, through the calls Windows 10 added
// (looked up: absent on older systems, and mingw's headers may not declare
// them).

using dpi_context = HANDLE;  // DPI_AWARENESS_CONTEXT
inline const dpi_context unaware = reinterpret_cast<dpi_context>(-1);
inline const dpi_context system_aware = reinterpret_cast<dpi_context>(-2);
inline const dpi_context per_monitor_aware = reinterpret_cast<dpi_context>(-3);
inline const dpi_context per_monitor_aware_v2 = reinterpret_cast<dpi_context>(-4);
inline const dpi_context unaware_gdi_scaled = reinterpret_cast<dpi_context>(-5);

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

// Allocations fail while this is set (operator new, win32_test_support.cpp):
// memory running out at a chosen point, on this thread alone.
extern thread_local bool allocations_fail;

// ---------------------------------------------------------------------------
// A top-most test window: paints what it is given and logs the input messages
// it receives.

struct logged_message {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    bool shift_down;  // GetKeyState(VK_SHIFT) while the message was handled
};

inline bool is_logged(UINT m) {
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
inline std::vector<platform::monitor> expected_monitors() {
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

inline platform::rect bounding_box(const std::vector<platform::monitor>& monitors) {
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

inline std::vector<platform::monitor> sorted(std::vector<platform::monitor> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    });
    return v;
}

// Where the pointer is.
inline POINT cursor() {
    POINT p{-1, -1};
    GetCursorPos(&p);
    return p;
}

// A point on a monitor in column x (or row y): the virtual screen may have
// corners that no monitor covers, and the pointer never goes there.
inline POINT on_a_monitor_in_column(const std::vector<platform::monitor>& monitors, std::int32_t x) {
    for (const auto& m : monitors) {
        if (x >= m.x && x < m.x + m.width) {
            return {x, m.y + m.height / 2};
        }
    }
    return {x, 0};
}
inline POINT on_a_monitor_in_row(const std::vector<platform::monitor>& monitors, std::int32_t y) {
    for (const auto& m : monitors) {
        if (y >= m.y && y < m.y + m.height) {
            return {m.x + m.width / 3, y};
        }
    }
    return {0, y};
}

// ---------------------------------------------------------------------------
// GDI run out.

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

}  // namespace win32_testing
}  // namespace melvora
