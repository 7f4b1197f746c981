// The protocol objects the Wayland backends use, described for libwayland-client:
// the core interfaces (callback, registry, output, shm, buffer, seat) and the
// extensions: xdg-output (output positions in the layout), wlr-screencopy or
// ext-image-copy-capture with ext-image-capture-source (capture),
// wlr-virtual-pointer and virtual-keyboard (input). Written from
// the protocols' published message lists; only what the library needs to
// marshal our requests and dispatch the events we listen to. Request
// opcodes are each message's index in its interface.
#pragma once

#include <cstdint>

#include "platform/wayland/wayland_library.hpp"

namespace melvora::platform::wayland::protocol {

extern const wl_interface callback;
extern const wl_interface registry;
extern const wl_interface output;
extern const wl_interface shm;
extern const wl_interface shm_pool;
extern const wl_interface buffer;
extern const wl_interface seat;
extern const wl_interface keyboard;
extern const wl_interface xdg_output_manager;
extern const wl_interface xdg_output;
extern const wl_interface screencopy_manager;
extern const wl_interface screencopy_frame;
extern const wl_interface image_capture_source;
extern const wl_interface output_source_manager;
extern const wl_interface image_copy_manager;
extern const wl_interface image_copy_session;
extern const wl_interface image_copy_frame;
extern const wl_interface virtual_pointer_manager;
extern const wl_interface virtual_pointer;
extern const wl_interface virtual_keyboard_manager;
extern const wl_interface virtual_keyboard;

// Request opcodes.
namespace op {
inline constexpr std::uint32_t display_sync = 0;
inline constexpr std::uint32_t display_get_registry = 1;
inline constexpr std::uint32_t registry_bind = 0;
inline constexpr std::uint32_t output_release = 0;  // since 3
inline constexpr std::uint32_t shm_create_pool = 0;
inline constexpr std::uint32_t shm_pool_create_buffer = 0;
inline constexpr std::uint32_t shm_pool_destroy = 1;
inline constexpr std::uint32_t buffer_destroy = 0;
inline constexpr std::uint32_t seat_get_keyboard = 1;
inline constexpr std::uint32_t xdg_output_manager_get_xdg_output = 1;
inline constexpr std::uint32_t xdg_output_destroy = 0;
inline constexpr std::uint32_t screencopy_capture_output = 0;
inline constexpr std::uint32_t screencopy_frame_copy = 0;
inline constexpr std::uint32_t screencopy_frame_destroy = 1;
inline constexpr std::uint32_t image_capture_source_destroy = 0;
inline constexpr std::uint32_t output_source_manager_create_source = 0;
inline constexpr std::uint32_t image_copy_manager_create_session = 0;
inline constexpr std::uint32_t image_copy_session_create_frame = 0;
inline constexpr std::uint32_t image_copy_session_destroy = 1;
inline constexpr std::uint32_t image_copy_frame_destroy = 0;
inline constexpr std::uint32_t image_copy_frame_attach_buffer = 1;
inline constexpr std::uint32_t image_copy_frame_damage_buffer = 2;
inline constexpr std::uint32_t image_copy_frame_capture = 3;
inline constexpr std::uint32_t virtual_pointer_manager_create = 0;
inline constexpr std::uint32_t virtual_pointer_motion_absolute = 1;
inline constexpr std::uint32_t virtual_pointer_button = 2;
inline constexpr std::uint32_t virtual_pointer_frame = 4;
inline constexpr std::uint32_t virtual_keyboard_manager_create = 0;
inline constexpr std::uint32_t virtual_keyboard_keymap = 0;
inline constexpr std::uint32_t virtual_keyboard_key = 1;
inline constexpr std::uint32_t virtual_keyboard_modifiers = 2;
}  // namespace op

// Event handlers, one member per event in the interface's order: what
// wl_proxy_add_listener takes. Each starts with the listener's data and the
// object the event came from.
struct callback_listener {
    void (*done)(void* data, wl_proxy*, std::uint32_t callback_data);
};

struct registry_listener {
    void (*global)(void* data, wl_proxy*, std::uint32_t name, const char* interface,
                   std::uint32_t version);
    void (*global_remove)(void* data, wl_proxy*, std::uint32_t name);
};

struct output_listener {
    void (*geometry)(void* data, wl_proxy*, std::int32_t x, std::int32_t y, std::int32_t mm_width,
                     std::int32_t mm_height, std::int32_t subpixel, const char* make,
                     const char* model, std::int32_t transform);
    void (*mode)(void* data, wl_proxy*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                 std::int32_t refresh);
    void (*done)(void* data, wl_proxy*);
    void (*scale)(void* data, wl_proxy*, std::int32_t factor);
    void (*name)(void* data, wl_proxy*, const char* name);
    void (*description)(void* data, wl_proxy*, const char* description);
};

struct seat_listener {
    void (*capabilities)(void* data, wl_proxy*, std::uint32_t capabilities);
    void (*name)(void* data, wl_proxy*, const char* name);
};

// Bound through a version-1 seat: keymap, enter, leave, key, modifiers. Only
// the keymap is read; the others never come to a client without a surface.
struct keyboard_listener {
    void (*keymap)(void* data, wl_proxy*, std::uint32_t format, std::int32_t fd, std::uint32_t size);
    void (*enter)(void* data, wl_proxy*, std::uint32_t serial, wl_proxy* surface, wl_array* keys);
    void (*leave)(void* data, wl_proxy*, std::uint32_t serial, wl_proxy* surface);
    void (*key)(void* data, wl_proxy*, std::uint32_t serial, std::uint32_t time, std::uint32_t key,
                std::uint32_t state);
    void (*modifiers)(void* data, wl_proxy*, std::uint32_t serial, std::uint32_t depressed,
                      std::uint32_t latched, std::uint32_t locked, std::uint32_t group);
};

inline constexpr std::uint32_t seat_capability_keyboard = 2;
inline constexpr std::uint32_t keymap_format_xkb_v1 = 1;

struct xdg_output_listener {
    void (*logical_position)(void* data, wl_proxy*, std::int32_t x, std::int32_t y);
    void (*logical_size)(void* data, wl_proxy*, std::int32_t width, std::int32_t height);
    void (*done)(void* data, wl_proxy*);
    void (*name)(void* data, wl_proxy*, const char* name);
    void (*description)(void* data, wl_proxy*, const char* description);
};

struct screencopy_frame_listener {
    void (*buffer)(void* data, wl_proxy*, std::uint32_t format, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride);
    void (*flags)(void* data, wl_proxy*, std::uint32_t flags);
    void (*ready)(void* data, wl_proxy*, std::uint32_t sec_hi, std::uint32_t sec_lo,
                  std::uint32_t nsec);
    void (*failed)(void* data, wl_proxy*);
    void (*damage)(void* data, wl_proxy*, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height);
    void (*linux_dmabuf)(void* data, wl_proxy*, std::uint32_t format, std::uint32_t width,
                         std::uint32_t height);
    void (*buffer_done)(void* data, wl_proxy*);
};

// ext-image-copy-capture: a session's buffer constraints, then a frame's
// outcome.
struct image_copy_session_listener {
    void (*buffer_size)(void* data, wl_proxy*, std::uint32_t width, std::uint32_t height);
    void (*shm_format)(void* data, wl_proxy*, std::uint32_t format);
    void (*dmabuf_device)(void* data, wl_proxy*, wl_array* device);
    void (*dmabuf_format)(void* data, wl_proxy*, std::uint32_t format, wl_array* modifiers);
    void (*done)(void* data, wl_proxy*);
    void (*stopped)(void* data, wl_proxy*);
};

struct image_copy_frame_listener {
    void (*transform)(void* data, wl_proxy*, std::uint32_t transform);
    void (*damage)(void* data, wl_proxy*, std::int32_t x, std::int32_t y, std::int32_t width,
                   std::int32_t height);
    void (*presentation_time)(void* data, wl_proxy*, std::uint32_t sec_hi, std::uint32_t sec_lo,
                              std::uint32_t nsec);
    void (*ready)(void* data, wl_proxy*);
    void (*failed)(void* data, wl_proxy*, std::uint32_t reason);
};

// wl_output.mode flags; screencopy frame flags.
inline constexpr std::uint32_t mode_current = 1;
inline constexpr std::uint32_t frame_y_invert = 1;

// Adds `listener` (one of the structs above) to `proxy`.
template <class Listener>
void listen(const wayland_library& wl, wl_proxy* proxy, const Listener& listener, void* data) {
    wl.wl_proxy_add_listener(proxy,
                             reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)),
                             data);
}

}  // namespace melvora::platform::wayland::protocol
