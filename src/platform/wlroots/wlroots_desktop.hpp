// The desktop on a wlroots compositor (sway, Hyprland, river, labwc,
// Wayfire...): monitors from xdg-output, capture through
// ext-image-copy-capture or wlr-screencopy (capture.cpp), input through one
// virtual pointer and one virtual keyboard (input.cpp).
//
// One connection per process, opened on first use and kept, as the X11
// backend keeps its display: a call that finds it lost (the compositor
// restarted or ended it) opens $WAYLAND_DISPLAY afresh within the call, and a
// forked child opens its own instead of touching its parent's. The two
// virtual devices are made on first input and kept too: destroying a virtual
// keyboard releases its keys (a Shift held across calls would let go), and
// each new device makes every client rebind and the compositor resend its
// keymap.
//
// A compositor that stops answering (stopped, or busy beyond reply_timeout)
// costs one bounded wait: the call answers as with no screen, and the
// connection is kept without another request on it. Each later call waits
// at most reply_timeout for the reply it still owes; once that comes, the
// call connects afresh and answers from the compositor. A compositor that
// answered without the wlroots protocols is remembered by its socket file,
// so that the choice of backend never connects to it, or waits on it, again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/wlroots/connection.hpp"
#include "platform/wlroots/keyboard_map.hpp"

namespace melvora::platform::wlroots {

class wlroots_desktop final : public desktop {
public:
    // Begins a call of the module: whether this desktop answers it.
    // $WAYLAND_DISPLAY connects (or is connected) and the compositor offers
    // every protocol the module uses; or the compositor did, and has stopped
    // answering: then this desktop answers as with no screen.
    bool available();

    // Releases the keys and buttons the module pressed and did not release,
    // waiting reply_timeout at most for the compositor to take them.
    void release_held();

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
    // The connection of this process, opened if need be; nullptr without
    // one. It may be stalled.
    connection* current();
    // Forgets the connection, remembering the buttons held on it for the
    // next connection to the same compositor.
    void drop();
    void after_fork();

    layout current_layout(connection& c, std::vector<output_geometry>& geometries);
    // The capture (capture.cpp).
    void capture_from(connection& c, const rect& area, std::uint8_t* bgra);

    // Input (input.cpp).
    bool ensure_devices(connection& c);
    void move_pointer(connection& c, const mouse_record& m);
    void press_buttons(connection& c, std::uint32_t flags);
    // Keys from now on go to the layout the user has active, where the
    // compositor says which it is.
    void follow_layout();
    void send_key(connection& c, const key_record& k);
    void send_key_code(connection& c, std::uint16_t key, bool press);
    void release_orphaned(connection& c);

    void release_buttons(connection& c, const std::vector<std::uint32_t>& buttons);

    std::unique_ptr<connection> connection_;
    pid_t owner_pid_ = 0;
    std::chrono::steady_clock::time_point call_deadline_{};
    // The last compositor that answered without the wlroots protocols.
    std::optional<listening_socket> not_wlroots_;

    // The virtual devices' state on the current connection.
    std::optional<keyboard_map> keymap_;
    keyboard_map::modifiers mods_;
    // Whether sway failed to say which layout is active.
    bool sway_silent_ = false;
    std::vector<std::uint16_t> held_keys_;
    std::vector<std::uint32_t> held_buttons_;
    // Buttons held on a connection given up while its compositor lived on:
    // the compositor keeps them pressed, so the next connection to it
    // releases them.
    std::vector<std::uint32_t> orphaned_buttons_;
    std::optional<listening_socket> orphaned_on_;
};

}  // namespace melvora::platform::wlroots
