// Windows-shaped mouse records as every Linux backend replays them: the pixel
// an absolute position lands on, and the button events its flags make, in the
// order Windows applies them. One decoding, so that a record lands on the
// same pixel and presses the same buttons whichever desktop receives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/desktop.hpp"

namespace melvora::platform::linux_mouse {

// The pixel coordinate `n` of an absolute record falls on, along an extent
// from `origin` over `extent` pixels (extent > 0): floor(n * extent / 65536)
// from the corner, as Windows maps it, kept on the extent.
std::int64_t record_pixel(std::int32_t n, std::int32_t origin, std::int32_t extent);

struct pixel {
    std::int64_t x = 0, y = 0;
};

// The pixel of the record's position over `area` (the virtual screen for
// every record this module builds); nothing for an empty area.
std::optional<pixel> record_point(const mouse_record& m, const rect& area);

enum class button : std::uint8_t { left, right, middle };

// BTN_LEFT, BTN_RIGHT, BTN_MIDDLE (linux/input-event-codes.h).
constexpr std::uint32_t evdev_code(button b) {
    return b == button::left ? 0x110u : b == button::right ? 0x111u : 0x112u;
}

struct button_event {
    button which = button::left;
    bool pressed = false;
};

struct button_events {
    std::array<button_event, 6> events{};
    std::size_t count = 0;
    const button_event* begin() const { return events.data(); }
    const button_event* end() const { return events.data() + count; }
    bool empty() const { return count == 0; }
};

// The button events of `flags`, in the order Windows applies them: left,
// right, then middle, each down before up. The module has no wheel or
// extra-button data to send: such flags arrive with a mouseData of 0, which
// does nothing.
button_events buttons_of(std::uint32_t flags);

}  // namespace melvora::platform::linux_mouse
