// Virtual-screen capture, over the desktop interface. (The monitor list is
// the desktop's own, read as it is.)
#pragma once

#include <cstdint>

#include "platform/desktop.hpp"

namespace melvora::screen {

// Bytes a capture of `area` takes: width * height * 4, or 0 when either side
// is 0 or less.
std::int64_t capture_size(const platform::rect& area);

// Fills `bgra` (capture_size(area) bytes) with the screen's pixels over `area`,
// which the caller read once from d.virtual_screen(). Nothing happens for an
// empty area.
void capture_into(platform::desktop& d, const platform::rect& area, std::uint8_t* bgra);

}  // namespace melvora::screen
