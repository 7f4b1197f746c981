#include "platform/linux/mouse_records.hpp"

#include <algorithm>

namespace melvora::platform::linux_mouse {

std::int64_t record_pixel(std::int32_t n, std::int32_t origin, std::int32_t extent) {
    // |n * extent| < 2^63 for any 32-bit n and extent; floor, not truncation,
    // for the negative n a hand-made record may hold.
    const std::int64_t v = std::int64_t{n} * extent;
    const std::int64_t q = v >= 0 ? v / 65536 : -((-v + 65535) / 65536);
    return std::clamp<std::int64_t>(origin + q, origin, std::int64_t{origin} + extent - 1);
}

std::optional<pixel> record_point(const mouse_record& m, const rect& area) {
    if (area.width <= 0 || area.height <= 0) {
        return std::nullopt;
    }
    return pixel{record_pixel(m.dx, area.left, area.width), record_pixel(m.dy, area.top, area.height)};
}

button_events buttons_of(std::uint32_t flags) {
    namespace mf = mouse_flags;
    static constexpr struct {
        std::uint32_t flag;
        button_event event;
    } order[] = {{mf::left_down, {button::left, true}},     {mf::left_up, {button::left, false}},
                 {mf::right_down, {button::right, true}},   {mf::right_up, {button::right, false}},
                 {mf::middle_down, {button::middle, true}}, {mf::middle_up, {button::middle, false}}};
    button_events out;
    for (const auto& o : order) {
        if ((flags & o.flag) != 0) {
            out.events[out.count++] = o.event;
        }
    }
    return out;
}

}  // namespace melvora::platform::linux_mouse
