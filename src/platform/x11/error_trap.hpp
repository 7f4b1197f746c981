// The error trap: X errors on our connection, caught while one of our calls
// runs, so that none of them ends the process.
//
// Xlib reports two kinds. A protocol error (a refused XShmAttach, an
// XGetImage racing a screen resize) goes to the error handler, which by
// default prints it and exits; here it is recorded and the call degrades. A
// lost connection (the server went away) is Xlib's "I/O error": the
// process-wide I/O handler runs, then the display's exit handler, and both
// exit by default. While a trap is alive the first returns; the second is
// replaced on each display right after it is opened (stay_alive), which
// libX11 1.7 and later allow. An older libX11 still exits there: there is no
// way to survive it short of a longjmp out of Xlib.
#pragma once

#include "platform/x11/xlib_library.hpp"

namespace melvora::platform::x11 {

// Xlib's error handlers are process-wide. While a trap is alive, errors on
// its connection are recorded and swallowed; errors on any other connection
// go to the handlers that were installed before, as if we were not there.
// Our calls never nest traps; one made inside another only watches.
class error_trap {
public:
    error_trap(const xlib_library& x, Display* d);
    error_trap(const error_trap&) = delete;
    error_trap& operator=(const error_trap&) = delete;
    ~error_trap();

    // Waits until the server has processed everything sent so far, so that
    // errors caused by it have arrived; then reports whether any did. No
    // round trip when what came back already answers the last request sent
    // (a reply, or an event sent after the server processed it): the server
    // works in order, so its errors and those of every request before it
    // came first.
    bool sync_failed();
    bool connection_lost() const;
    void forget_errors();

private:
    const xlib_library& x_;
    Display* display_;
    bool installs_;
};

// The exit handler for XSetIOErrorExitHandler. Returning instead of exiting
// leaves the connection marked dead: every later Xlib call on it fails at
// once without touching the socket.
void stay_alive(Display*, void*);

}  // namespace melvora::platform::x11
