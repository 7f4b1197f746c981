// GNOME's monitors: mutter's org.gnome.Mutter.DisplayConfig, read for the
// monitors, their modes and the logical layout (GetCurrentState), placed in
// the pixels the screen-cast streams record (remote_desktop.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace melvora::platform::gnome {

class mutter_bus;

// A logical monitor, placed: at its position in mutter's layout times the
// layout's scale (below), with its size in device pixels.
struct mutter_monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1.0;
    bool primary = false;
    std::string connector;
};

// In mutter's default "physical" layout mode a layout pixel is a device
// pixel at every scale, and the placed monitors are mutter's layout as it
// is (layout_scale 1). In its "logical" mode (fractional scaling) the layout
// is in logical pixels; there every monitor is placed at its logical
// position times the largest scale, with its own device pixels, so nothing
// is resampled: at one scale for all, that is the device-pixel layout; with
// mixed scales a monitor of smaller scale does not fill its share, and the
// rest of the share is black like any place no monitor covers.
struct mutter_layout {
    std::uint32_t serial = 0;
    bool logical = false;
    double layout_scale = 1.0;
    std::vector<mutter_monitor> monitors;
    std::size_t primary = 0;  // index into monitors; the first when none is marked

    bool empty() const { return monitors.empty(); }
};

// Layout coordinates of the bounding box of the monitors.
rect bounds_of(const mutter_layout& l);

// The monitors as mutter has them now; none when it cannot be asked.
std::optional<mutter_layout> current_layout(mutter_bus& bus);

// Whether this mutter lives through monitor changes while an area stream
// that was read lives on. mutter 43 crashes then; 48 and 51 do not
// (measured with swapped, stacked, rescaled and re-primaried layouts).
// Told by DisplayConfig's Backlight property, which 48 and 51 have and
// 43 has not (their interface versions are the same).
bool keeps_area_streams(mutter_bus& bus);

}  // namespace melvora::platform::gnome
