// sd-bus, loaded on first use rather than linked, for every Linux backend
// that speaks to its desktop over the session bus (GNOME's mutter, KDE's
// KWin): from libsystemd.so.0, or from libelogind.so.0 (the same interface)
// on distributions without systemd. One table for them all, so the library
// is looked up once per process whichever backend asks first.
#pragma once

#include <systemd/sd-bus.h>

namespace melvora::platform {

// Every sd-bus function a backend calls; a library lacking one gives no
// table, so no backend ever meets a null entry.
#define MELVORA_SDBUS_FUNCTIONS(F)     \
    F(sd_bus_new)                      \
    F(sd_bus_set_address)              \
    F(sd_bus_set_bus_client)           \
    F(sd_bus_start)                    \
    F(sd_bus_is_open)                  \
    F(sd_bus_is_ready)                 \
    F(sd_bus_get_fd)                   \
    F(sd_bus_get_events)               \
    F(sd_bus_close)                    \
    F(sd_bus_unref)                    \
    F(sd_bus_message_new_method_call)  \
    F(sd_bus_message_append)           \
    F(sd_bus_message_appendv)          \
    F(sd_bus_message_open_container)   \
    F(sd_bus_message_close_container)  \
    F(sd_bus_call)                     \
    F(sd_bus_call_async)               \
    F(sd_bus_add_match)                \
    F(sd_bus_process)                  \
    F(sd_bus_wait)                     \
    F(sd_bus_message_read)             \
    F(sd_bus_message_enter_container)  \
    F(sd_bus_message_exit_container)   \
    F(sd_bus_message_peek_type)        \
    F(sd_bus_message_skip)             \
    F(sd_bus_message_get_error)        \
    F(sd_bus_message_ref)              \
    F(sd_bus_message_unref)            \
    F(sd_bus_slot_unref)               \
    F(sd_bus_error_free)

struct sdbus_library {
#define MELVORA_SDBUS_MEMBER(name) decltype(&::name) name = nullptr;
    MELVORA_SDBUS_FUNCTIONS(MELVORA_SDBUS_MEMBER)
#undef MELVORA_SDBUS_MEMBER
};

// The table, loaded on the first call; nullptr, on this and every later
// call, when neither library loads or one of the functions is missing.
const sdbus_library* loaded_sdbus_library();

}  // namespace melvora::platform
