// The outputs as a Wayland client reads them, for every backend here that
// places them (wlroots, KDE): wl_output says the output's mode, transform and
// (from version 4) name; its xdg-output says where it lies in the
// compositor's logical layout and how large it is there (wl_output's own
// x, y are 0 on wlroots). What they say goes into an output_geometry, which
// layout.hpp places.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/wayland/layout.hpp"
#include "platform/wayland/wayland_library.hpp"

namespace melvora::platform::wayland {

struct output_info {
    wl_proxy* output = nullptr;
    wl_proxy* xdg = nullptr;
    std::uint32_t global_name = 0;
    std::uint32_t version = 1;
    output_geometry geometry;
    std::string name;            // wl_output.name, from version 4
    bool removed = false;        // the global went away: to be released
    bool out_of_memory = false;  // the name could not be kept
};

// Binds the registry's wl_output global `name` at `version` (at most the one
// described here) and listens to it; nullptr when the bind fails.
std::unique_ptr<output_info> bind_output(const wayland_library& wl, wl_proxy* registry, std::uint32_t name,
                                         std::uint32_t version);
// Asks `xdg_manager` for the output's xdg-output and listens to it; left
// without one when that fails.
void describe_output(const wayland_library& wl, wl_proxy* xdg_manager, output_info& o);
// Destroys the output's objects on our side only: for a connection going
// away, where nothing more is sent.
void forget_output(const wayland_library& wl, output_info& o);
// Destroys them on both sides: for an output whose global went away, on a
// connection kept.
void release_output(const wayland_library& wl, output_info& o);

}  // namespace melvora::platform::wayland
