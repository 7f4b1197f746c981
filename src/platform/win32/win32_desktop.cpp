// The desktop on Windows, over user32 and gdi32:
//   virtual screen  GetSystemMetrics(SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN,
//                                    SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN)
//   monitors        EnumDisplayMonitors, GetMonitorInfoA
//   capture         GetDC, CreateCompatibleDC, CreateCompatibleBitmap,
//                   SelectObject, BitBlt, GetDIBits, DeleteObject, DeleteDC,
//                   ReleaseDC
//   input           SendInput (moves, raw mouse events, keys), mouse_event
//                   (buttons)
//   DPI             SetThreadDpiAwarenessContext (looked up at run time:
//                   LoadLibraryExW, GetProcAddress, FreeLibrary)
#include <windows.h>  // lean, without min/max (CMakeLists.txt)

#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace melvora::platform {
namespace {

// The records are handed to the platform with these sizes; a header that laid
// them out differently would make SendInput refuse every event.
static_assert(sizeof(MONITORINFO) == 40);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
#ifdef _WIN64
static_assert(sizeof(INPUT) == 40);
#endif

// Owns one GDI/user handle; `release` gives it back on every path.
template <typename Handle, typename Release>
class owned {
public:
    owned(Handle h, Release release) : handle_(h), release_(release) {}
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    ~owned() {
        if (handle_ != nullptr) {
            release_(handle_);
        }
    }
    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    Handle handle_;
    Release release_;
};

auto screen_dc() {
    return owned(GetDC(nullptr), [](HDC dc) { ReleaseDC(nullptr, dc); });
}
auto memory_dc(HDC compatible_with) {
    return owned(CreateCompatibleDC(compatible_with), [](HDC dc) { DeleteDC(dc); });
}
auto compatible_bitmap(HDC dc, int width, int height) {
    return owned(CreateCompatibleBitmap(dc, width, height), [](HBITMAP b) { DeleteObject(b); });
}

// Every call works in physical pixels, whatever the process's DPI awareness:
// on a scaled desktop a thread that is not per-monitor aware sees scaled
// metrics and monitors, a capture clipped to them and moves scaled by the
// factor, so the functions would disagree with each other. The thread is
// switched to per-monitor awareness for the call and given back its own
// context on every path; the process's setting and other threads are left
// alone. V2 from Windows 10 1703, V1 from 1607; without the call (Windows
// 8.1) nothing is switched. Looked up at run time so that the module loads
// there and imports nothing more.
class physical_pixels {
public:
    physical_pixels() {
        if (set_ != nullptr) {
            previous_ = set_(per_monitor_aware_v2);
            if (previous_ == nullptr) {  // refused (before 1703): V1
                previous_ = set_(per_monitor_aware);
            }
        }
    }
    physical_pixels(const physical_pixels&) = delete;
    physical_pixels& operator=(const physical_pixels&) = delete;
    ~physical_pixels() {
        if (previous_ != nullptr) {
            set_(previous_);
        }
    }

private:
    // DPI_AWARENESS_CONTEXT is a handle; these are its documented values.
    using context = HANDLE;
    using set_context = context(WINAPI*)(context);
    static inline const context per_monitor_aware = reinterpret_cast<context>(-3);
    static inline const context per_monitor_aware_v2 = reinterpret_cast<context>(-4);

    static set_context lookup() {
        static const set_context found = [] {
            // user32 is loaded (the module imports it), so the function stays
            // valid once this reference is given back; LoadLibraryExW and
            // FreeLibrary are imported by the C runtime already.
            const auto user32 = owned(
                LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), FreeLibrary);
            const FARPROC p =
                user32 ? GetProcAddress(user32.get(), "SetThreadDpiAwarenessContext") : nullptr;
            // (Through void(*)(): GCC warns about casts between other function types.)
            return reinterpret_cast<set_context>(reinterpret_cast<void (*)()>(p));
        }();
        return found;
    }

    const set_context set_ = lookup();
    context previous_ = nullptr;
};

struct enumeration {
    std::vector<monitor> found;
    bool out_of_memory = false;
};

BOOL CALLBACK collect_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
    auto& e = *reinterpret_cast<enumeration*>(data);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoA(handle, &info)) {
        return TRUE;  // gone since the enumeration began: leave it out
    }
    const RECT& r = info.rcMonitor;
    // No exception may unwind through the platform's frames: note it, stop
    // the enumeration, and throw once it has returned.
    try {
        e.found.push_back(monitor{r.left, r.top, r.right - r.left, r.bottom - r.top,
                                  static_cast<std::uint8_t>(info.dwFlags & MONITORINFOF_PRIMARY)});
    } catch (const std::bad_alloc&) {
        e.out_of_memory = true;
        return FALSE;
    }
    return TRUE;
}

INPUT to_platform(const input_record& r) {
    INPUT in{};
    if (r.type == input_record::kind::mouse) {
        in.type = INPUT_MOUSE;
        in.mi.dx = r.mouse.dx;
        in.mi.dy = r.mouse.dy;
        in.mi.mouseData = r.mouse.mouse_data;
        in.mi.dwFlags = r.mouse.flags;
    } else {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = r.key.virtual_key;
        in.ki.wScan = r.key.scan_code;
        in.ki.dwFlags = r.key.flags;
    }
    return in;
}

class win32_desktop final : public desktop {
public:
    rect virtual_screen() override {
        const physical_pixels dpi;
        return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }

    std::vector<monitor> monitors() override {
        const physical_pixels dpi;
        enumeration e;
        EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&e));
        if (e.out_of_memory) {
            throw std::bad_alloc();
        }
        return std::move(e.found);
    }

    void capture(const rect& area, std::uint8_t* bgra) override {
        const std::size_t row_bytes = static_cast<std::size_t>(area.width) * 4;
        const std::size_t total = row_bytes * static_cast<std::size_t>(area.height);
        const physical_pixels dpi;

        // Declared in this order so they are released in reverse: the
        // off-screen context's own bitmap selected back, then our bitmap
        // deleted, then the off-screen context, then the screen context.
        const auto screen = screen_dc();
        if (!screen) {
            std::memset(bgra, 0, total);
            return;
        }
        const auto off_screen = memory_dc(screen.get());
        if (!off_screen) {
            std::memset(bgra, 0, total);
            return;
        }
        // A bitmap that cannot be had (a screen too large for the GDI heap)
        // leaves a black capture, as every other failure here does.
        const auto bitmap = compatible_bitmap(screen.get(), area.width, area.height);
        if (!bitmap) {
            std::memset(bgra, 0, total);
            return;
        }
        // Windows refuses to delete a bitmap that is still selected into a
        // context (DeleteObject fails), and deleting the context does not free
        // it: without selecting the original back, every capture would leak a
        // screen-sized bitmap and, after some thousands, GDI would run out.
        const auto reselect =
            owned(SelectObject(off_screen.get(), bitmap.get()),
                  [dc = off_screen.get()](HGDIOBJ original) { SelectObject(dc, original); });
        BitBlt(off_screen.get(), 0, 0, area.width, area.height, screen.get(), area.left, area.top,
               SRCCOPY);

        BITMAPINFO info{};
        BITMAPINFOHEADER& h = info.bmiHeader;
        h.biSize = sizeof(BITMAPINFOHEADER);
        h.biWidth = area.width;
        h.biHeight = -area.height;  // negative: rows top to bottom
        h.biPlanes = 1;
        h.biBitCount = 32;
        h.biCompression = BI_RGB;

        // The rows go straight into the caller's buffer. Rows of 32-bit pixels
        // need no padding, so every row GetDIBits reports is written in full;
        // the rest, if any, we zero.
        const int rows = GetDIBits(off_screen.get(), bitmap.get(), 0,
                                   static_cast<UINT>(area.height), bgra, &info, DIB_RGB_COLORS);
        const std::size_t written =
            rows > 0 && rows <= area.height ? static_cast<std::size_t>(rows) * row_bytes : 0;
        std::memset(bgra + written, 0, total - written);
    }

    void send_input(std::span<const input_record> records) override {
        // Batches are small and bounded (desktop.hpp): no heap. A larger one
        // breaks that contract; it is refused whole, in every build, before
        // the array is touched (SendInput's batch is atomic, so splitting it
        // would change what other input may come between its events).
        INPUT batch[max_input_batch];
        const physical_pixels dpi;
        if (records.size() > std::size(batch)) {
            throw std::length_error("input batch of " + std::to_string(records.size()) +
                                    " records; at most " + std::to_string(std::size(batch)));
        }
        for (std::size_t i = 0; i < records.size(); ++i) {
            batch[i] = to_platform(records[i]);
        }
        SendInput(static_cast<UINT>(records.size()), batch, static_cast<int>(sizeof(INPUT)));
    }

    void mouse_button(std::uint32_t flags) override {
        const physical_pixels dpi;
        mouse_event(flags, 0, 0, 0, 0);
    }
};

}  // namespace

desktop& process_desktop() {
    static win32_desktop d;
    return d;
}

void release_held_input() noexcept {}

}  // namespace melvora::platform
