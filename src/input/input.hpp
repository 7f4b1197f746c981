// Mouse and keyboard input, built as the platform's own input records and
// handed to the desktop.
#pragma once

#include <cstdint>

#include "platform/desktop.hpp"

namespace melvora::input {

// The normalised absolute coordinate for a pixel offset from the virtual
// screen's edge: the smallest n with floor(n * extent / 65536) == offset, that
// is ceil(offset * 65536 / extent), in 64-bit arithmetic and correct for
// negative offsets; saturated to the int32 range. extent must be >= 1.
std::int32_t normalised(std::int64_t offset, std::int32_t extent);

// Both return false, and send nothing, when the virtual screen has a width or
// height of 0 or less: no normalised coordinate means anything then.
bool move_mouse_abs(platform::desktop& d, std::int32_t x, std::int32_t y);
bool mouse_event_raw(platform::desktop& d, std::int32_t flags, std::int32_t x, std::int32_t y);

// Button 0 is the left button, any other value the right one.
void mouse_down(platform::desktop& d, std::int32_t button);
void mouse_up(platform::desktop& d, std::int32_t button);

// Key codes keep their low 16 bits.
void key_event(platform::desktop& d, std::int32_t key_code, std::int32_t flags);
void press_key(platform::desktop& d, std::int32_t key_code);

}  // namespace melvora::input
