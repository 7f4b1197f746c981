// The libraries of the KDE backend, loaded when the backend is first asked
// for rather than linked, as the other Linux backends load theirs: sd-bus
// (libsystemd.so.0, or libelogind.so.0) for KWin's session-bus interfaces,
// libei (libei.so.1) to send input through KWin's EIS server, and
// libxkbcommon (libxkbcommon.so.0) to read the keymap KWin hands the EIS
// keyboard. Each table holds every function of its library the backend
// calls; a library missing, or lacking one of them, gives no table.
//
// libei and libxkbcommon are described here from their documented C
// interfaces (opaque objects, plain functions, the enumerations' values):
// no header of theirs is needed to build.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

namespace melvora::platform::kde {

#define MELVORA_KDE_SDBUS_FUNCTIONS(F)  \
    F(sd_bus_open_user)                 \
    F(sd_bus_get_fd)                    \
    F(sd_bus_get_events)                \
    F(sd_bus_close)                     \
    F(sd_bus_unref)                     \
    F(sd_bus_message_new_method_call)   \
    F(sd_bus_message_append)            \
    F(sd_bus_message_open_container)    \
    F(sd_bus_message_close_container)   \
    F(sd_bus_call)                      \
    F(sd_bus_call_async)                \
    F(sd_bus_process)                   \
    F(sd_bus_message_read)              \
    F(sd_bus_message_enter_container)   \
    F(sd_bus_message_exit_container)    \
    F(sd_bus_message_peek_type)         \
    F(sd_bus_message_skip)              \
    F(sd_bus_message_get_error)         \
    F(sd_bus_message_ref)               \
    F(sd_bus_message_unref)             \
    F(sd_bus_slot_unref)                \
    F(sd_bus_error_free)

struct sdbus {
#define MELVORA_KDE_MEMBER(name) decltype(&::name) name = nullptr;
    MELVORA_KDE_SDBUS_FUNCTIONS(MELVORA_KDE_MEMBER)
#undef MELVORA_KDE_MEMBER
};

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

// libxkbcommon, for reading a keymap: which key carries which keysym.
namespace xkb {

struct context;
struct keymap;

#define MELVORA_XKB_FUNCTIONS(F)                                                                    \
    F(context*, xkb_context_new, (int flags))                                                       \
    F(void, xkb_context_unref, (context*))                                                          \
    F(keymap*, xkb_keymap_new_from_string, (context*, const char* text, int format, int flags))     \
    F(void, xkb_keymap_unref, (keymap*))                                                            \
    F(std::uint32_t, xkb_keymap_min_keycode, (keymap*))                                             \
    F(std::uint32_t, xkb_keymap_max_keycode, (keymap*))                                             \
    F(int, xkb_keymap_key_get_syms_by_level,                                                        \
      (keymap*, std::uint32_t key, std::uint32_t layout, std::uint32_t level,                      \
       const std::uint32_t** syms))

// xkb_context_flags: no include paths, no RMLVO names from the environment
// (a keymap from a string needs neither).
inline constexpr int context_no_files = (1 << 0) | (1 << 1);
inline constexpr int format_text_v1 = 1;

struct library {
#define MELVORA_XKB_MEMBER(ret, name, args) ret(*name) args = nullptr;
    MELVORA_XKB_FUNCTIONS(MELVORA_XKB_MEMBER)
#undef MELVORA_XKB_MEMBER
};

}  // namespace xkb

// The tables, loaded on the first call; nullptr, on this and every later
// call, when the library or one of its functions is missing.
const sdbus* loaded_sdbus();
const ei::library* loaded_libei();
const xkb::library* loaded_xkbcommon();

}  // namespace melvora::platform::kde
