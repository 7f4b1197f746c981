// libei (libei.so.1), with which the KDE backend sends input through
// KWin's EIS server, loaded when the backend is first asked for rather than
// linked, as the other Linux backends load theirs. The table holds every
// function of it the backend calls; the library missing, or lacking one of
// them, gives no table. sd-bus (linux/sdbus_library.hpp) and libxkbcommon
// (linux/xkb_library.hpp) are shared with the other backends.
//
// libei is described here from its documented C interface (opaque objects,
// plain functions, the enumerations' values): no header of it is needed to
// build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace melvora::platform::kde {

// libei, as a sender ("client" side of an EIS server).
namespace ei {

struct context;  // struct ei
struct event;
struct seat;
struct device;
struct region;
struct keymap;
struct ping;

// enum ei_event_type
enum event_type : int {
    connect = 1,
    disconnect = 2,
    seat_added = 3,
    seat_removed = 4,
    device_added = 5,
    device_removed = 6,
    device_paused = 7,
    device_resumed = 8,
    keyboard_modifiers = 9,
    pong = 90,
};

// enum ei_device_capability
enum capability : int {
    pointer = 1 << 0,
    pointer_absolute = 1 << 1,
    keyboard = 1 << 2,
    touch = 1 << 3,
    scroll = 1 << 4,
    button = 1 << 5,
};

// enum ei_keymap_type
inline constexpr int keymap_xkb = 1;

using log_handler = void (*)(context*, int priority, const char* message, void* log_context);

#define MELVORA_EI_FUNCTIONS(F)                                                                     \
    F(context*, ei_new_sender, (void* user_data))                                                   \
    F(void, ei_configure_name, (context*, const char* name))                                        \
    F(void, ei_log_set_handler, (context*, log_handler))                                            \
    F(int, ei_setup_backend_fd, (context*, int fd))                                                 \
    F(int, ei_get_fd, (context*))                                                                   \
    F(void, ei_dispatch, (context*))                                                                \
    F(event*, ei_get_event, (context*))                                                             \
    F(context*, ei_unref, (context*))                                                               \
    F(std::uint64_t, ei_now, (context*))                                                            \
    F(event_type, ei_event_get_type, (event*))                                                      \
    F(event*, ei_event_unref, (event*))                                                             \
    F(seat*, ei_event_get_seat, (event*))                                                           \
    F(device*, ei_event_get_device, (event*))                                                       \
    F(void, ei_seat_bind_capabilities, (seat*, ...))                                                \
    F(device*, ei_device_ref, (device*))                                                            \
    F(device*, ei_device_unref, (device*))                                                          \
    F(bool, ei_device_has_capability, (device*, capability))                                        \
    F(void, ei_device_start_emulating, (device*, std::uint32_t sequence))                           \
    F(void, ei_device_frame, (device*, std::uint64_t time))                                         \
    F(void, ei_device_pointer_motion_absolute, (device*, double x, double y))                       \
    F(void, ei_device_button_button, (device*, std::uint32_t button, bool is_press))                \
    F(void, ei_device_keyboard_key, (device*, std::uint32_t keycode, bool is_press))                \
    F(region*, ei_device_get_region, (device*, std::size_t index))                                  \
    F(std::uint32_t, ei_region_get_x, (region*))                                                    \
    F(std::uint32_t, ei_region_get_y, (region*))                                                    \
    F(std::uint32_t, ei_region_get_width, (region*))                                                \
    F(std::uint32_t, ei_region_get_height, (region*))                                               \
    F(double, ei_region_get_physical_scale, (region*))                                              \
    F(keymap*, ei_device_keyboard_get_keymap, (device*))                                            \
    F(int, ei_keymap_get_type, (keymap*))                                                           \
    F(int, ei_keymap_get_fd, (keymap*))                                                             \
    F(std::size_t, ei_keymap_get_size, (keymap*))                                                   \
    F(std::uint32_t, ei_event_keyboard_get_xkb_group, (event*))                                     \
    F(ping*, ei_new_ping, (context*))                                                               \
    F(void, ei_ping, (ping*))                                                                       \
    F(ping*, ei_ping_unref, (ping*))                                                                \
    F(ping*, ei_event_pong_get_ping, (event*))

struct library {
#define MELVORA_EI_MEMBER(ret, name, args) ret(*name) args = nullptr;
    MELVORA_EI_FUNCTIONS(MELVORA_EI_MEMBER)
#undef MELVORA_EI_MEMBER
};

}  // namespace ei

// Named as the other backends' tables are; defined inside ei, where the
// function list's unqualified types resolve.
using ei_library = ei::library;

// The table, loaded on the first call; nullptr, on this and every later
// call, when the library or one of its functions is missing.
const ei_library* loaded_ei_library();

}  // namespace melvora::platform::kde
