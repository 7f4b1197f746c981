// The error trap of error_trap.hpp: the process-wide handlers it installs,
// and what they record.
#include "platform/x11/error_trap.hpp"

namespace melvora::platform::x11 {
namespace {

// The connection watched by the live trap, and what happened on it.
Display* watched = nullptr;
// Zero stands for no error, as X error codes start at 1. Only the first since the trap began or
// since forget_errors() is kept.
int first_error = 0;
bool io_failed = false;
XErrorHandler previous = nullptr;
XIOErrorHandler previous_io = nullptr;

int on_error(Display* d, XErrorEvent* e) {
    if (d == watched) {
        if (first_error == 0) {
            first_error = e->error_code;
        }
        return 0;
    }
    return previous != nullptr ? previous(d, e) : 0;
}

int on_io_error(Display* d) {
    if (d == watched) {
        io_failed = true;
        return 0;
    }
    return previous_io != nullptr ? previous_io(d) : 0;
}

}  // namespace

// A trap made while another is live leaves the handlers and the recorded state alone, so it reads
// what the outer one has caught.
error_trap::error_trap(const xlib_library& x, Display* d) : x_(x), display_(d), installs_(watched == nullptr) {
    if (installs_) {
        watched = d;
        first_error = 0;
        io_failed = false;
        previous = x_.XSetErrorHandler(&on_error);
        previous_io = x_.XSetIOErrorHandler(&on_io_error);
    }
}

error_trap::~error_trap() {
    if (installs_) {
        x_.XSetErrorHandler(previous);
        x_.XSetIOErrorHandler(previous_io);
        watched = nullptr;
    }
}

bool error_trap::sync_failed() {
    // With NextRequest at 11 and request 10 processed, nothing is outstanding and XSync is
    // skipped; with only 8 processed it runs.
    if (LastKnownRequestProcessed(display_) != NextRequest(display_) - 1) {
        x_.XSync(display_, False);
    }
    return first_error != 0 || io_failed;
}

bool error_trap::connection_lost() const { return io_failed; }

// io_failed stays set: a refused request can be forgiven, a lost connection cannot.
void error_trap::forget_errors() { first_error = 0; }

void stay_alive(Display*, void*) {}

}  // namespace melvora::platform::x11
