// The PipeWire library of the GNOME backend, loaded when the backend is
// first asked for rather than linked: the module then imports on machines
// without it, and a Linux wheel needs nothing outside the manylinux policy.
// Every function of it that the backend calls is resolved once into one
// table, and the backend calls nothing else of it: the SPA headers are
// header-only, and the PipeWire macros it uses (loop, core listener) call
// through the objects' own method tables. D-Bus is sd-bus, shared with the
// KDE backend (linux/sdbus_library.hpp).
#pragma once

#include <pipewire/pipewire.h>

namespace melvora::platform::gnome {

#define MELVORA_PIPEWIRE_FUNCTIONS(F) \
    F(pw_init)                        \
    F(pw_thread_loop_new)             \
    F(pw_thread_loop_destroy)         \
    F(pw_thread_loop_get_loop)        \
    F(pw_thread_loop_start)           \
    F(pw_thread_loop_stop)            \
    F(pw_thread_loop_lock)            \
    F(pw_thread_loop_unlock)          \
    F(pw_thread_loop_signal)          \
    F(pw_thread_loop_get_time)        \
    F(pw_thread_loop_timed_wait_full) \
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

struct pipewire_library {
#define MELVORA_MEMBER(name) decltype(&::name) name = nullptr;
    MELVORA_PIPEWIRE_FUNCTIONS(MELVORA_MEMBER)
#undef MELVORA_MEMBER
};

// The table, loaded on the first call; nullptr, on this and every later
// call, when the library or one of its functions is missing.
const pipewire_library* loaded_pipewire_library();

}  // namespace melvora::platform::gnome
