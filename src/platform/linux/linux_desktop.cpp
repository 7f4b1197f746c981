// Which desktop answers on Linux. Every backend is compiled into the one
// module and loads its libraries on first use, so the choice is made here, at
// run time, from what the session offers, on every call: a compositor that
// starts, stops or restarts is followed.
//
// The rule: the first backend in `backends` that can answer now. The wlroots
// backend answers when $WAYLAND_DISPLAY connects and the compositor offers
// every protocol the module's functions use; the GNOME one when
// $WAYLAND_DISPLAY is set and mutter's RemoteDesktop and ScreenCast have
// owners on the session bus (with no screen while mutter grants no session,
// rather than XWayland's X clients alone); the KDE one when $WAYLAND_DISPLAY
// is set and KWin serves its EIS object on the session bus; X11 always answers (empty
// without a $DISPLAY it can open), so it comes last: there it serves an X
// server, or the XWayland of a compositor no backend above it serves. A
// backend keeps the connection it made, so asking costs nothing once the
// answer is known. The wlroots backend remembers a compositor that answered
// without its protocols by the compositor's socket file, and never connects
// to it or waits on it again; one that stopped answering costs a call at
// most one bounded wait (wlroots/wlroots_desktop.hpp).
//
// MELVORA_CORE_BACKEND names one backend for the whole process instead (read
// once, on first use); the desktop is then empty while that one cannot
// answer. An unknown name is treated as unset.
#include <cstdlib>
#include <cstring>

#include "platform/empty_desktop.hpp"
#include "platform/linux/backends.hpp"

namespace melvora::platform {

#ifndef MELVORA_GNOME_BACKEND
// Built without the GNOME headers: GNOME gets XWayland.
desktop* gnome_backend() { return nullptr; }
#endif
#ifndef MELVORA_KDE_BACKEND
// Built without the sd-bus header: KDE Plasma gets XWayland.
desktop* kde_backend() { return nullptr; }
void release_held_kde() noexcept {}
#endif

namespace {

desktop* x11_always() { return &x11_backend(); }

struct choice {
    const char* name;  // for MELVORA_CORE_BACKEND
    desktop* (*backend)();
};

constexpr choice backends[] = {
    {"wlroots", &wlroots_backend},
    {"gnome", &gnome_backend},
    {"kde", &kde_backend},
    {"x11", &x11_always},
};

const choice* forced_backend() {
    const char* name = std::getenv("MELVORA_CORE_BACKEND");
    if (name != nullptr) {
        for (const choice& c : backends) {
            if (std::strcmp(name, c.name) == 0) {
                return &c;
            }
        }
    }
    return nullptr;
}

}  // namespace

desktop& process_desktop() {
    static const choice* const forced = forced_backend();
    static empty_desktop empty;
    if (forced != nullptr) {
        desktop* d = forced->backend();
        return d != nullptr ? *d : empty;
    }
    for (const choice& c : backends) {
        if (desktop* d = c.backend()) {
            return *d;
        }
    }
    return empty;
}

// wlroots compositors keep a virtual pointer's buttons pressed after its
// client has gone (sway releases the keys of a virtual keyboard, not the
// buttons); KWin 6.7 crashes when an EIS client goes holding a modifier.
// mutter releases what a remote-desktop session held when it closes.
void release_held_input() noexcept {
    release_held_wlroots();
    release_held_kde();
}

}  // namespace melvora::platform
