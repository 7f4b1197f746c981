// The connection's life: opening $DISPLAY on first use (and again, throttled,
// after a failure), what the server offers, noticing a lost connection and
// reopening within the same call, and a forked child's fresh start. What
// lives and dies with one connection, the shared-memory image, is dropped
// here too.
//
// OS calls: XOpenDisplay, XCloseDisplay, XSetIOErrorExitHandler, the
// extension queries (XRRQueryExtension, XRRQueryVersion, XShmQueryExtension,
// XTestQueryExtension), XSelectInput and XRRSelectInput (the layout's change
// events), getpid, fstat, fcntl, close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/x11/error_trap.hpp"
#include "platform/x11/retry_throttle.hpp"
#include "platform/x11/shm_image.hpp"
#include "platform/x11/xlib_library.hpp"

namespace melvora::platform::x11 {

// What the server (and the libraries loaded) offer on the open connection.
struct offers {
    bool randr_monitors = false;  // RandR 1.5
    int randr_event_base = 0;     // with randr_monitors
    bool shm = false;             // MIT-SHM
    bool xtest = false;
};

class connection {
public:
    // Runs body(display, trap) on the connection, opening it if need be, and
    // returns once the server has processed what it sent. A connection from
    // an earlier call that turns out lost (the server went away or was
    // replaced) is closed and $DISPLAY opened afresh, at once, and the body
    // runs again there: the first call after a server change answers from
    // the new server. False when no live connection could be had; the body's
    // answer is then empty.
    template <class Body>
    bool run(Body&& body) {
        bool may_retry = had_live_connection();
        while (Display* d = current()) {
            bool lost = false;
            {
                error_trap trap(*x_, d);
                body(d, trap);
                trap.sync_failed();
                lost = trap.connection_lost();
            }
            if (!lost) {
                return true;
            }
            lost_ = true;  // closed by current() below, or by the next call
            if (!may_retry) {
                return false;
            }
            may_retry = false;
        }
        return false;
    }

    // Valid inside run()'s body.
    const xlib_library& x() const { return *x_; }
    const offers& offered() const { return offers_; }
    shm_image& shm() { return shm_; }
    // Counts the connections opened: state read from the server belongs to
    // the connection whose number it was read on.
    std::uint64_t serial() const { return serial_; }

private:
    bool had_live_connection() const;
    // The open connection, opening it if need be; nullptr without one.
    Display* current();
    Display* open(const char* name);
    void leave_after_fork();
    void close_lost();

    // Which open file the socket is, so that a forked child can tell whether
    // the descriptor number still names it.
    struct file_identity {
        dev_t device = 0;
        ino_t inode = 0;
    };

    const xlib_library* x_ = nullptr;  // set before the first connection
    Display* display_ = nullptr;
    pid_t owner_pid_ = 0;
    std::optional<file_identity> socket_;
    bool lost_ = false;
    offers offers_;
    shm_image shm_;
    retry_throttle throttle_;
    std::uint64_t serial_ = 0;
};

}  // namespace melvora::platform::x11
