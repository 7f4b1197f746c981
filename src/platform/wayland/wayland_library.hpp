// libwayland-client as the Wayland backends see it: the few types of its ABI we
// touch, and a table of the functions we call, filled by dlopen on first use
// (wayland_library.cpp). No header of the library is needed to build: the
// structures below are the library's stable ABI (unchanged since 1.0), and
// everything else goes through opaque pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace melvora::platform::wayland {

// Opaque: a protocol object (wl_proxy) and the connection (wl_display, which
// is a proxy too).
struct wl_proxy;
struct wl_display;
struct wl_interface;

// One request or event: its name, its signature (argument types, with a
// leading "since" version and '?' for nullable), and the interface of each
// object or new-id argument (null for the others).
struct wl_message {
    const char* name;
    const char* signature;
    const wl_interface** types;
};

struct wl_interface {
    const char* name;
    int version;
    int method_count;
    const wl_message* methods;
    int event_count;
    const wl_message* events;
};

struct wl_array {
    std::size_t size;
    std::size_t alloc;
    void* data;
};

using wl_fixed_t = std::int32_t;

// wl_proxy_marshal_flags: destroy the proxy once the request is sent.
inline constexpr std::uint32_t marshal_destroy = 1;

#define MELVORA_WAYLAND_FUNCTIONS(X)                                                           \
    X(wl_display*, wl_display_connect_to_fd, (int fd))                                         \
    X(void, wl_display_disconnect, (wl_display * display))                                     \
    X(int, wl_display_get_fd, (wl_display * display))                                          \
    X(int, wl_display_dispatch_pending, (wl_display * display))                                \
    X(int, wl_display_prepare_read, (wl_display * display))                                    \
    X(int, wl_display_read_events, (wl_display * display))                                     \
    X(void, wl_display_cancel_read, (wl_display * display))                                    \
    X(int, wl_display_flush, (wl_display * display))                                           \
    X(int, wl_display_get_error, (wl_display * display))                                       \
    X(wl_proxy*, wl_proxy_marshal_flags,                                                       \
      (wl_proxy * proxy, std::uint32_t opcode, const wl_interface* interface,                  \
       std::uint32_t version, std::uint32_t flags, ...))                                       \
    X(int, wl_proxy_add_listener, (wl_proxy * proxy, void (**implementation)(void), void* data)) \
    X(void, wl_proxy_destroy, (wl_proxy * proxy))                                              \
    X(std::uint32_t, wl_proxy_get_version, (wl_proxy * proxy))

struct wayland_library {
#define MELVORA_WAYLAND_MEMBER(ret, name, args) ret(*name) args = nullptr;
    MELVORA_WAYLAND_FUNCTIONS(MELVORA_WAYLAND_MEMBER)
#undef MELVORA_WAYLAND_MEMBER
};

// The loaded library, or nullptr when libwayland-client.so.0 is missing or
// older than 1.20 (no wl_proxy_marshal_flags): then there is no Wayland
// backend. Loaded once per process.
const wayland_library* loaded_wayland_library();

}  // namespace melvora::platform::wayland
