// Reaching the compositor that $WAYLAND_DISPLAY names and waiting for its
// answers, for every backend that speaks Wayland to it (wlroots, KDE): the
// socket, connected without blocking; the bounded reads; one bounded round
// trip; the registry and binding its globals.
//
// Every wait is bounded: libwayland's own roundtrip and dispatch wait
// without limit, and a stopped compositor would then hold the caller, and
// the interpreter lock with it, for good.
//
// OS calls: socket, connect, poll, stat, close.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/socket_identity.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wayland/wayland_library.hpp"

namespace melvora::platform::wayland {

// The path $WAYLAND_DISPLAY names; empty without one.
std::string wayland_display_path();
// The socket at `path`, connected and non-blocking; -1 without one.
int connect_socket(const std::string& path);
// A display on the socket $WAYLAND_DISPLAY names, connected without
// blocking; nullptr without one (the socket is closed then).
wl_display* connect_display(const wayland_library& wl);

// Which compositor a socket path leads to now: the socket file's identity
// and the time it was made, since a file system may give a new socket the
// inode of one removed. A compositor that restarts binds a new file.
struct listening_socket {
    socket_identity file;
    std::int64_t changed_sec = 0, changed_nsec = 0;
    friend bool operator==(const listening_socket&, const listening_socket&) = default;
};

// The socket $WAYLAND_DISPLAY names (a name in $XDG_RUNTIME_DIR, or a path);
// empty when it names none.
std::optional<listening_socket> wayland_display_socket();

// Dispatches what is queued, then reads what arrives until `deadline` at most
// and dispatches it: false on a connection error, true otherwise (also when
// the deadline passed with nothing read).
bool read_events_until(const wayland_library& wl, wl_display* display,
                       std::chrono::steady_clock::time_point deadline);

// A sync request whose done event goes to `listener` (which libwayland
// keeps: it must outlive the request); nullptr when it could not be sent.
wl_proxy* send_sync(const wayland_library& wl, wl_display* display, const protocol::callback_listener& listener,
                    void* data);

// A round trip that gives up at `deadline`: true once the compositor has
// processed everything sent before it and its answers have been handled.
// For a connection that is dropped when this fails: one that ran out leaves
// nothing owed behind that a later wait could still take.
bool roundtrip_until(const wayland_library& wl, wl_display* display,
                     std::chrono::steady_clock::time_point deadline);

// The display's registry; nullptr when it could not be asked for.
wl_proxy* get_registry(const wayland_library& wl, wl_display* display);
// Global `name` of the registry bound as `interface` at `version`.
wl_proxy* bind_global(const wayland_library& wl, wl_proxy* registry, std::uint32_t name,
                      const wl_interface& interface, std::uint32_t version);

}  // namespace melvora::platform::wayland
