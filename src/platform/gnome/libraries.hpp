// The D-Bus and PipeWire libraries of the GNOME backend, loaded when the
// backend is first asked for rather than linked: the module then imports on
// machines without them, and a Linux wheel needs nothing outside the
// manylinux policy. Every function of theirs that the backend calls is
// resolved once into one table, and the backend calls nothing else of them:
// the SPA headers are header-only, and the PipeWire macros it uses (loop,
// core listener) call through the objects' own method tables.
//
// D-Bus is sd-bus, from libsystemd.so.0, or from libelogind.so.0 (the same
// interface) on distributions without systemd.
#pragma once

#include <pipewire/pipewire.h>
#include <systemd/sd-bus.h>

namespace melvora::platform::gnome {

#define MELVORA_SDBUS_FUNCTIONS(F)     \
    F(sd_bus_open_user)                \
    F(sd_bus_get_fd)                   \
    F(sd_bus_close)                    \
    F(sd_bus_unref)                    \
    F(sd_bus_message_new_method_call)  \
    F(sd_bus_message_appendv)          \
    F(sd_bus_call)                     \
    F(sd_bus_add_match)                \
    F(sd_bus_slot_unref)               \
    F(sd_bus_process)                  \
    F(sd_bus_wait)                     \
    F(sd_bus_message_read)             \
    F(sd_bus_message_enter_container)  \
    F(sd_bus_message_exit_container)   \
    F(sd_bus_message_skip)             \
    F(sd_bus_message_unref)            \
    F(sd_bus_error_free)

#define MELVORA_PIPEWIRE_FUNCTIONS(F) \
    F(pw_init)                        \
    F(pw_loop_new)                    \
    F(pw_loop_destroy)                \
    F(pw_context_new)                 \
    F(pw_context_destroy)             \
    F(pw_context_connect)             \
    F(pw_core_disconnect)             \
    F(pw_properties_new)              \
    F(pw_stream_new)                  \
    F(pw_stream_destroy)              \
    F(pw_stream_add_listener)         \
    F(pw_stream_connect)              \
    F(pw_stream_get_state)            \
    F(pw_stream_set_active)           \
    F(pw_stream_update_params)        \
    F(pw_stream_dequeue_buffer)       \
    F(pw_stream_queue_buffer)

struct sdbus {
#define MELVORA_MEMBER(name) decltype(&::name) name = nullptr;
    MELVORA_SDBUS_FUNCTIONS(MELVORA_MEMBER)
};

struct pipewire {
    MELVORA_PIPEWIRE_FUNCTIONS(MELVORA_MEMBER)
#undef MELVORA_MEMBER
};

// The tables, loaded on the first call; nullptr, on this and every later
// call, when the library or one of its functions is missing.
const sdbus* loaded_sdbus();
const pipewire* loaded_pipewire();

}  // namespace melvora::platform::gnome
