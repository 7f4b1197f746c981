// The X libraries, loaded when the desktop is first needed rather than linked:
// the module then imports and searches on machines without them, and a Linux
// wheel needs nothing outside the manylinux policy. Every function the X11
// backend calls is resolved once into one table; the backend calls nothing
// else of the X libraries (their macros only read Display and XImage fields,
// or call through an XImage's own function pointers).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace melvora::platform::x11 {

// (library, function) for every function the backend needs.
#define MELVORA_XLIB_FUNCTIONS(F)           \
    F(libX11, XOpenDisplay)                 \
    F(libX11, XCloseDisplay)                \
    F(libX11, XSetErrorHandler)             \
    F(libX11, XSetIOErrorHandler)           \
    F(libX11, XSync)                        \
    F(libX11, XPending)                     \
    F(libX11, XNextEvent)                   \
    F(libX11, XRefreshKeyboardMapping)      \
    F(libX11, XGetGeometry)                 \
    F(libX11, XGetImage)                    \
    F(libX11, XQueryColors)                 \
    F(libX11, XKeysymToKeycode)             \
    F(libXext, XShmQueryExtension)          \
    F(libXext, XShmCreateImage)             \
    F(libXext, XShmAttach)                  \
    F(libXext, XShmDetach)                  \
    F(libXext, XShmGetImage)                \
    F(libXtst, XTestQueryExtension)         \
    F(libXtst, XTestFakeMotionEvent)        \
    F(libXtst, XTestFakeButtonEvent)        \
    F(libXtst, XTestFakeKeyEvent)           \
    F(libXrandr, XRRQueryExtension)         \
    F(libXrandr, XRRQueryVersion)           \
    F(libXrandr, XRRGetMonitors)            \
    F(libXrandr, XRRFreeMonitors)

struct xlib {
#define MELVORA_XLIB_MEMBER(library, name) decltype(&::name) name = nullptr;
    MELVORA_XLIB_FUNCTIONS(MELVORA_XLIB_MEMBER)
#undef MELVORA_XLIB_MEMBER

    // Optional: libX11 1.7 and later. Declared here rather than taken from
    // the header, so that older headers still build.
    using io_exit_handler = void (*)(Display*, void*);
    void (*XSetIOErrorExitHandler)(Display*, io_exit_handler, void*) = nullptr;
};

// The table, loaded on the first call (libX11.so.6, libXext.so.6,
// libXtst.so.6, libXrandr.so.2); nullptr, on this and every later call, when
// a library or a required function is missing.
const xlib* loaded_xlib();

}  // namespace melvora::platform::x11
