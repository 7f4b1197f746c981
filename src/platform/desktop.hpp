// The desktop as screen/ and input/ see it: the virtual screen, the monitors,
// a capture of a rectangle, and input injection. Windows has one
// implementation (win32/); a Linux build has one per desktop (x11/, wlroots/,
// gnome/, kde/), of which linux/ picks the one that answers at run time;
// none/ is a build without a screen. Tests hand screen/ and input/ a
// recording fake instead.
//
// Coordinates follow the Windows convention everywhere: origin at the primary
// monitor's top-left corner, x to the right, y down; monitors left of or above
// the primary have negative coordinates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace melvora::platform {

// The rectangle that bounds all monitors.
struct rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const rect&, const rect&) = default;
};

struct monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t is_primary = 0;
    friend bool operator==(const monitor&, const monitor&) = default;
};

// Mirrors the platform's MOUSEINPUT: dx/dy are normalised absolute coordinates
// (0..65535 across the virtual screen) when flags hold ABSOLUTE|VIRTUALDESK.
struct mouse_record {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouse_data = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const mouse_record&, const mouse_record&) = default;
};

// Mirrors KEYBDINPUT.
struct key_record {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const key_record&, const key_record&) = default;
};

struct input_record {
    enum class kind : std::uint8_t { mouse, key };
    kind type = kind::mouse;
    mouse_record mouse{};
    key_record key{};

    static input_record of(const mouse_record& m) { return {kind::mouse, m, {}}; }
    static input_record of(const key_record& k) { return {kind::key, {}, k}; }
    friend bool operator==(const input_record&, const input_record&) = default;
};

namespace mouse_flags {
inline constexpr std::uint32_t move = 0x0001;
inline constexpr std::uint32_t left_down = 0x0002;
inline constexpr std::uint32_t left_up = 0x0004;
inline constexpr std::uint32_t right_down = 0x0008;
inline constexpr std::uint32_t right_up = 0x0010;
inline constexpr std::uint32_t middle_down = 0x0020;
inline constexpr std::uint32_t middle_up = 0x0040;
inline constexpr std::uint32_t xbutton_down = 0x0080;
inline constexpr std::uint32_t xbutton_up = 0x0100;
inline constexpr std::uint32_t wheel = 0x0800;
inline constexpr std::uint32_t hwheel = 0x1000;
inline constexpr std::uint32_t virtual_desk = 0x4000;
inline constexpr std::uint32_t absolute = 0x8000;
}  // namespace mouse_flags

namespace key_flags {
inline constexpr std::uint32_t extended_key = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;
inline constexpr std::uint32_t unicode = 0x0004;
inline constexpr std::uint32_t scan_code = 0x0008;
}  // namespace key_flags

// The largest batch input/ sends: press_key's key down and key up. Backends
// may size their buffers by it.
inline constexpr std::size_t max_input_batch = 2;

class desktop {
public:
    virtual ~desktop() = default;

    // Current on every call: monitors come and go. A backend whose platform
    // announces every change (X11) may keep it until one is announced.
    virtual rect virtual_screen() = 0;

    // The monitors whose information could be read, in the platform's
    // enumeration order; one that cannot be read is left out.
    virtual std::vector<monitor> monitors() = 0;

    // Copies `area` of the screen into `bgra` (area.width * area.height * 4
    // bytes, B, G, R, X, rows top-down; width and height >= 1). The buffer
    // arrives uninitialised: the backend writes every byte, zeros wherever the
    // screen could not be read. Failures are otherwise silent. Throws
    // std::bad_alloc when memory runs out, after releasing what it holds.
    virtual void capture(const rect& area, std::uint8_t* bgra) = 0;

    // Injects the records in order, as one batch of at most max_input_batch
    // records; a backend with a buffer of that size (Windows) refuses a larger
    // batch whole with std::length_error. Refused events are lost silently.
    virtual void send_input(std::span<const input_record> records) = 0;

    // One button event at the cursor (flags: mouse_flags::left_down etc.).
    virtual void mouse_button(std::uint32_t flags) = 0;
};

// Numbers the calls of the module's functions: the binding boundary starts
// each with begin_call(). One function asks its desktop several times; a
// backend that found the desktop stuck (a wait ran out) answers the rest of
// that call without asking again, and asks afresh in the next one.
namespace detail {
inline std::atomic<std::uint64_t> call_serial{0};
}
inline void begin_call() { detail::call_serial.fetch_add(1, std::memory_order_relaxed); }
inline std::uint64_t current_call() { return detail::call_serial.load(std::memory_order_relaxed); }

// The process's real desktop for this build's platform. Never fails: without
// a screen it behaves as a desktop of size 0 with no monitors.
desktop& process_desktop();

// Releases the keys and buttons the module pressed and did not release, on
// desktops that would keep them pressed after the process has gone; nothing
// where the system releases them itself. For the end of the process (it
// makes no connection); never throws.
void release_held_input() noexcept;

}  // namespace melvora::platform
