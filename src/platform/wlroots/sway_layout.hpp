// Which keyboard layout a sway session has active, asked over sway's IPC
// socket ($SWAYSOCK, GET_INPUTS). Wayland tells a client the active layout
// group only while it has the keyboard focus, which the module never has;
// sway reports it for every keyboard of its seats.
//
// OS calls: socket, connect, send, recv, poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace melvora::platform::wlroots {

// From GET_INPUTS' reply: the layout a user's keyboard with the layouts
// `names` has active. The module's own keyboard is among them, with the
// layout `ours` it last sent unless sway switched it since: the first such
// keyboard at another layout is the user's switch. Nothing when none has
// other layouts or the reply is not sway's.
std::optional<std::uint32_t> active_layout_in(std::string_view inputs_json, const std::vector<std::string>& names,
                                              std::uint32_t ours);

// GET_INPUTS' reply from the sway of $SWAYSOCK, within `timeout`; nothing
// without sway.
std::optional<std::string> sway_inputs(std::chrono::milliseconds timeout);

}  // namespace melvora::platform::wlroots
