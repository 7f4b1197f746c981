// The desktop on a wlroots compositor (sway, Hyprland, river, labwc,
// Wayfire...): monitors from xdg-output, capture through wlr-screencopy,
// input through one virtual pointer and one virtual keyboard.
//
// One connection per process, opened on first use and kept, as the X11
// backend keeps its display: a call that finds it lost (the compositor
// restarted or ended it) opens $WAYLAND_DISPLAY afresh within the call, and a
// forked child opens its own instead of touching its parent's. The two
// virtual devices are made on first input and kept too: destroying a virtual
// keyboard releases its keys (a Shift held across calls would let go), and
// each new device makes every client rebind and the compositor resend its
// keymap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/wayland/connection.hpp"

namespace melvora::platform::wayland {

class wayland_desktop final : public desktop {
public:
    // Whether this desktop can answer now: $WAYLAND_DISPLAY connects (or is
    // connected) and the compositor offers every protocol the module uses.
    bool available();

    rect virtual_screen() override;
    std::vector<monitor> monitors() override;
    void capture(const rect& area, std::uint8_t* bgra) override;
    void send_input(std::span<const input_record> records) override;
    void mouse_button(std::uint32_t flags) override;

private:
    // Runs body(connection) and reports whether the connection stayed
    // healthy through it. A connection from an earlier call that turns out
    // lost is replaced at once and the body runs again there; false when no
    // healthy connection could be had.
    template <class Body>
    bool on_compositor(Body&& body);
    // The live connection of this process, opened if need be; nullptr.
    connection* current();
    void drop();

    layout current_layout(connection& c, std::vector<output_geometry>& geometries);
    void capture_from(connection& c, const rect& area, std::uint8_t* bgra);

    // Input (input.cpp).
    bool ensure_devices(connection& c);
    void move_pointer(connection& c, const mouse_record& m);
    void press_buttons(connection& c, std::uint32_t flags);
    void send_key(connection& c, const key_record& k);

    std::unique_ptr<connection> connection_;
    pid_t owner_pid_ = 0;
    std::optional<std::string> failed_name_;
    std::chrono::steady_clock::time_point failed_at_{};

    // The virtual keyboard's state on the current connection.
    std::vector<std::uint16_t> held_keys_;
    std::uint32_t locked_mods_ = 0;
};

}  // namespace melvora::platform::wayland
