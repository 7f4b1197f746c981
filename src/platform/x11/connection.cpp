// The connection's life of connection.hpp: open, the extension queries,
// close, and what a forked child does with its parent's connection.
#include "platform/x11/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace melvora::platform::x11 {
namespace {

// What the server offers, asked inside the trap: a server that dies here
// ends the queries, and the caller gives the connection up.
offers query_extensions(const xlib_library& x, Display* d, const error_trap& trap) {
    offers o;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (x.has_xrandr && x.XRRQueryExtension(d, &event_base, &error_base) != 0 &&
        x.XRRQueryVersion(d, &major, &minor) != 0) {
        o.randr_monitors = major > 1 || (major == 1 && minor >= 5);
        o.randr_event_base = event_base;
    }
    if (x.has_xext && !trap.connection_lost()) {
        o.shm = x.XShmQueryExtension(d) != 0;
    }
    if (x.has_xtst && !trap.connection_lost()) {
        o.xtest = x.XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != 0;
    }
    if (trap.connection_lost()) {
        o = {};
    }
    return o;
}

// Asks the server to tell us whatever changes the layout, so that a capture
// on an unchanged one need not ask: the root window's size (ConfigureNotify,
// also sent when RandR monitors are set or deleted) and, with RandR
// monitors, the screen, CRTCs and outputs.
void watch_layout(const xlib_library& x, Display* d, const offers& o) {
    const Window root = DefaultRootWindow(d);
    x.XSelectInput(d, root, StructureNotifyMask);
    if (o.randr_monitors) {
        x.XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
}

}  // namespace

bool connection::had_live_connection() const {
    return display_ != nullptr && !lost_ && owner_pid_ == getpid();
}

Display* connection::current() {
    if (display_ != nullptr && owner_pid_ != getpid()) {
        leave_after_fork();
    }
    if (display_ != nullptr && lost_) {
        close_lost();
    }
    if (display_ != nullptr) {
        return display_;
    }
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    x_ = loaded_xlib_library();
    if (x_ == nullptr) {
        return nullptr;  // no libX11: as without a display
    }
    if (!throttle_.may_try(name, retry_throttle::clock::now())) {
        return nullptr;
    }
    return open(name);
}

Display* connection::open(const char* name) {
    Display* d = x_->XOpenDisplay(name);
    if (d == nullptr) {
        throttle_.failed(name, retry_throttle::clock::now());
        return nullptr;
    }
    bool lost = false;
    offers found;
    {
        // Every step after the open runs trapped: a server lost here means
        // no screen for this call, never the end of the process.
        error_trap trap(*x_, d);
        if (x_->XSetIOErrorExitHandler != nullptr) {
            x_->XSetIOErrorExitHandler(d, &stay_alive, nullptr);
        }
        const int fd = ConnectionNumber(d);
        // Not for programs this process executes: they would hold the
        // connection open, and could write into it.
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        struct stat st {};
        socket_.reset();
        if (fstat(fd, &st) == 0) {
            socket_ = file_identity{st.st_dev, st.st_ino};
        }
        found = query_extensions(*x_, d, trap);
        if (!trap.connection_lost()) {
            watch_layout(*x_, d, found);
        }
        trap.sync_failed();
        lost = trap.connection_lost();
    }
    display_ = d;
    owner_pid_ = getpid();
    ++serial_;
    if (lost) {
        // The server went away while we were asking it: no screen for this
        // call, and a later one tries again (throttled).
        lost_ = true;
        close_lost();
        throttle_.failed(name, retry_throttle::clock::now());
        return nullptr;
    }
    lost_ = false;
    offers_ = found;
    shm_.start(*x_, d, found.shm);
    throttle_.succeeded();
    return d;
}

void connection::leave_after_fork() {
    // A forked child shares the parent's socket and its segment: touching
    // either would corrupt the parent's session. The child's copy of the
    // socket is closed, but only while its descriptor provably still is that
    // socket: the child may have closed it and opened something else under
    // the same number.
    shm_.abandon();
    const int fd = ConnectionNumber(display_);
    struct stat st {};
    if (socket_ && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_->device &&
        st.st_ino == socket_->inode) {
        close(fd);
    }
    socket_.reset();
    display_ = nullptr;  // the Display itself is the parent's to free
    offers_ = {};
}

void connection::close_lost() {
    shm_.abandon();
    {
        error_trap trap(*x_, display_);
        x_->XCloseDisplay(display_);
    }
    display_ = nullptr;
    socket_.reset();
    offers_ = {};
}

}  // namespace melvora::platform::x11
