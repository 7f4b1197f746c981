// The Linux backends, each a desktop made once per process on first use, and
// the rule that picks which one answers (linux_desktop.cpp).
#pragma once

#include "platform/desktop.hpp"

namespace melvora::platform {

// A wlroots compositor on $WAYLAND_DISPLAY (sway, Hyprland, river, labwc,
// Wayfire...); nullptr when $WAYLAND_DISPLAY does not connect or the
// compositor lacks a protocol the module needs. One that offered them and
// has stopped answering keeps this desktop, which then answers as with no
// screen.
desktop* wlroots_backend();
// Releases what the wlroots desktop holds pressed, if it was made.
void release_held_wlroots() noexcept;

// What the two release_held_ functions do with a backend's desktop, `made`
// (null if it never was): its release_held(), at the end of the process.
template <class Desktop>
void release_held_at_exit(Desktop* made) noexcept {
    if (made == nullptr) {
        return;
    }
    try {
        made->release_held();
    } catch (...) {
        // The process is ending: what could not be sent stays as it is.
    }
}

// GNOME on Wayland, through mutter's RemoteDesktop and ScreenCast session-bus
// interfaces; null without $WAYLAND_DISPLAY, without sd-bus, or when the
// session bus has no mutter offering them. Where mutter is there but no
// session can be had (libpipewire missing, a locked screen refusing one), a
// desktop with no screen.
desktop* gnome_backend();

// KDE Plasma on Wayland, through KWin's EIS server (input), its outputs
// (monitors) and its ScreenShot2 interface (capture); null without
// $WAYLAND_DISPLAY, without sd-bus, or when the session bus has no KWin
// serving its EIS object.
desktop* kde_backend();
// Releases what the KDE desktop holds pressed, if it was made, and ends its
// EIS connection.
void release_held_kde() noexcept;

// X11 on $DISPLAY (an X server, or XWayland); empty without one.
desktop& x11_backend();

}  // namespace melvora::platform
