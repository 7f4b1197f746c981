/*
 * Turns mouse and keyboard requests into platform input records and hands them to the desktop the
 * caller passes in. Absolute mouse moves read the virtual screen, stop if it is empty, and scale
 * each pixel offset through normalised() before sending one record. Key calls build their records
 * directly, and button calls go through the desktop's own mouse_button(). Nothing is kept here
 * between calls.
 */
#include "input/input.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace melvora::input {

using platform::input_record;
using platform::key_record;
using platform::mouse_record;
namespace mf = platform::mouse_flags;

std::int32_t normalised(std::int64_t offset, std::int32_t extent) {
    // The platform maps n back to pixel floor(n * extent / 65536); the
    // smallest n landing on `offset` is the ceiling of the exact quotient.
    // offset * 65536 stays far inside 64 bits for any 33-bit offset.
    const std::int64_t num = offset * 65536;
    std::int64_t q = num / extent;  // truncates toward zero: the ceiling for num <= 0
    // With extent 1920 and offset 1 the quotient is 34.13: n = 34 maps back to pixel 0, n = 35 to
    // pixel 1, so the remainder must round up.
    if (num > 0 && num % extent != 0) {
        ++q;
    }
    // Small extents can leave the int32 range: offset 40000 with extent 1 gives 2621440000, which
    // saturates instead of wrapping to a negative position.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        q, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

namespace {

// The two flags belong together: normalised() is given the extents of the whole virtual screen, so
// the result must not be read against the primary monitor alone.
constexpr std::uint32_t absolute_virtual_desk = mf::absolute | mf::virtual_desk;

void send_one(platform::desktop& d, const input_record& r) { d.send_input({&r, 1}); }

}  // namespace

bool move_mouse_abs(platform::desktop& d, std::int32_t x, std::int32_t y) {
    const platform::rect vs = d.virtual_screen();
    // This also keeps a zero extent away from the division in normalised().
    if (vs.width <= 0 || vs.height <= 0) {
        return false;
    }
    // Widening before the subtraction matters, since a large x minus a negative left edge can
    // overflow 32 bits. With left -1920 and width 3840, x = 100 is offset 2020 and is sent as
    // 34475.
    send_one(d, input_record::of(mouse_record{
                    normalised(std::int64_t{x} - vs.left, vs.width),
                    normalised(std::int64_t{y} - vs.top, vs.height), 0,
                    mf::move | absolute_virtual_desk}));
    return true;
}

bool mouse_event_raw(platform::desktop& d, std::int32_t flags, std::int32_t x, std::int32_t y) {
    const platform::rect vs = d.virtual_screen();
    if (vs.width <= 0 || vs.height <= 0) {
        return false;
    }
    // x and y are already offsets from the virtual screen's top-left corner.
    send_one(d, input_record::of(mouse_record{normalised(x, vs.width), normalised(y, vs.height),
                                              0,
                                              static_cast<std::uint32_t>(flags) | absolute_virtual_desk}));
    return true;
}

void mouse_down(platform::desktop& d, std::int32_t button) {
    d.mouse_button(button != 0 ? mf::right_down : mf::left_down);
}

void mouse_up(platform::desktop& d, std::int32_t button) {
    d.mouse_button(button != 0 ? mf::right_up : mf::left_up);
}

namespace {

// Going through unsigned makes negative codes well defined: -1 becomes 0xFFFF, and 0x10041 becomes
// 0x41.
std::uint16_t low16(std::int32_t key_code) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(key_code) & 0xFFFFu);
}

}  // namespace

void key_event(platform::desktop& d, std::int32_t key_code, std::int32_t flags) {
    send_one(d, input_record::of(key_record{low16(key_code), 0, static_cast<std::uint32_t>(flags)}));
}

// Press and release travel in one send_input() call, in that order, so the key is not left waiting
// for a second call to release it.
void press_key(platform::desktop& d, std::int32_t key_code) {
    const input_record batch[] = {
        input_record::of(key_record{low16(key_code), 0, 0}),
        input_record::of(key_record{low16(key_code), 0, platform::key_flags::key_up}),
    };
    static_assert(std::size(batch) <= platform::max_input_batch);
    d.send_input(batch);
}

}  // namespace melvora::input
