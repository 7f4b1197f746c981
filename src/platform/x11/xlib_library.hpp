// The X libraries, loaded one by one when the desktop is first needed rather
// than linked: the module then imports and searches on machines without them,
// and a Linux wheel needs nothing outside the manylinux policy. Every function
// the X11 backend calls is resolved once into one table; the backend calls
// nothing else of the X libraries (their macros only read Display and XImage
// fields, or call through an XImage's own function pointers).
//
// What each library brings, and what the desktop does without it:
//   libX11.so.6     the connection, the root window, XGetImage: required;
//                   without it there is no screen (as without a display).
//   libXext.so.6    MIT-SHM, captures through shared memory; without it
//                   captures use XGetImage (slower, same pixels).
//   libXtst.so.6    XTest, the only way input is sent; without it moves,
//                   buttons and keys are dropped.
//   libXrandr.so.2  RandR 1.5 monitors; without it the root window is the one
//                   monitor.
// libXtst and libXrandr themselves need libXext: a system without libXext
// has neither in practice.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace melvora::platform::x11 {

// The functions used, by the library that has them.
#define MELVORA_LIBX11_FUNCTIONS(F) \
    F(XOpenDisplay)                 \
    F(XCloseDisplay)                \
    F(XSetErrorHandler)             \
    F(XSetIOErrorHandler)           \
    F(XSync)                        \
    F(XSelectInput)                 \
    F(XPending)                     \
    F(XEventsQueued)                \
    F(XNextEvent)                   \
    F(XRefreshKeyboardMapping)      \
    F(XGetGeometry)                 \
    F(XGetImage)                    \
    F(XQueryColors)                 \
    F(XKeysymToKeycode)
#define MELVORA_LIBXEXT_FUNCTIONS(F) \
    F(XShmQueryExtension)            \
    F(XShmCreateImage)               \
    F(XShmAttach)                    \
    F(XShmDetach)                    \
    F(XShmGetImage)
#define MELVORA_LIBXTST_FUNCTIONS(F) \
    F(XTestQueryExtension)           \
    F(XTestFakeMotionEvent)          \
    F(XTestFakeButtonEvent)          \
    F(XTestFakeKeyEvent)
#define MELVORA_LIBXRANDR_FUNCTIONS(F) \
    F(XRRQueryExtension)               \
    F(XRRQueryVersion)                 \
    F(XRRSelectInput)                  \
    F(XRRUpdateConfiguration)          \
    F(XRRGetMonitors)                  \
    F(XRRFreeMonitors)

struct xlib_library {
#define MELVORA_XLIB_MEMBER(name) decltype(&::name) name = nullptr;
    MELVORA_LIBX11_FUNCTIONS(MELVORA_XLIB_MEMBER)
    MELVORA_LIBXEXT_FUNCTIONS(MELVORA_XLIB_MEMBER)
    MELVORA_LIBXTST_FUNCTIONS(MELVORA_XLIB_MEMBER)
    MELVORA_LIBXRANDR_FUNCTIONS(MELVORA_XLIB_MEMBER)
#undef MELVORA_XLIB_MEMBER

    // Optional: libX11 1.7 and later. Declared here rather than taken from
    // the header, so that older headers still build.
    using io_exit_handler = void (*)(Display*, void*);
    void (*XSetIOErrorExitHandler)(Display*, io_exit_handler, void*) = nullptr;

    // Whether each optional library was loaded with every function above;
    // when false, none of its functions is set.
    bool has_xext = false;
    bool has_xtst = false;
    bool has_xrandr = false;
};

// The table, loaded on the first call; nullptr, on this and every later call,
// when libX11 or one of its functions above is missing.
const xlib_library* loaded_xlib_library();

}  // namespace melvora::platform::x11
