// The shared-memory image: an XImage whose pixels live in a SysV segment the
// server attaches (MIT-SHM), so that XShmGetImage lands the screen in our
// memory without going through the socket. Kept across captures of the same
// size: creating and attaching a segment costs more than the copy of a
// full-HD screen.
//
// OS calls: XShmCreateImage, XShmAttach, XShmDetach (libXext), shmget,
// shmat, shmdt, shmctl.
#pragma once

#include "platform/x11/error_trap.hpp"
#include "platform/x11/xlib_library.hpp"

namespace melvora::platform::x11 {

class shm_image {
public:
    shm_image() = default;
    shm_image(const shm_image&) = delete;
    shm_image& operator=(const shm_image&) = delete;
    ~shm_image() { release(); }

    // Starts on a new connection, with nothing held: `offered` tells whether
    // the server has MIT-SHM and libXext is loaded.
    void start(const xlib_library& x, Display* d, bool offered);

    // An attached w x h image, created (and the previous one released) when
    // the one held has another size; nullptr when shared memory cannot serve
    // this capture. A server that refuses the segment (it runs on another
    // machine, or may not attach it) is not asked again on this connection;
    // a failure of our own (no segment to be had just now, an allocation) is
    // tried again on the next capture.
    XImage* for_capture(error_trap& trap, Visual* visual, int depth, int w, int h);

    // Drops the image without talking to the server: for a connection that
    // is dead or belongs to the parent of a forked process.
    void abandon();

private:
    enum class outcome { attached, refused, failed_here };
    outcome create(error_trap& trap, Visual* visual, int depth, int w, int h);
    void release();

    const xlib_library* x_ = nullptr;
    Display* display_ = nullptr;
    bool usable_ = false;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{0, -1, nullptr, False};
    bool attached_ = false;
    bool removed_ = false;
};

}  // namespace melvora::platform::x11
