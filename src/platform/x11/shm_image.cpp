// The shared-memory image of shm_image.hpp: creating, attaching and
// releasing the segment.
#include "platform/x11/shm_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>

namespace melvora::platform::x11 {

void shm_image::start(const xlib_library& x, Display* d, bool offered) {
    abandon();
    x_ = &x;
    display_ = d;
    usable_ = offered && x.has_xext;
}

XImage* shm_image::for_capture(error_trap& trap, Visual* visual, int depth, int w, int h) {
    if (!usable_) {
        return nullptr;
    }
    if (image_ != nullptr && image_->width == w && image_->height == h) {
        return image_;
    }
    switch (create(trap, visual, depth, w, h)) {
        case outcome::attached:
            return image_;
        case outcome::refused:
            usable_ = false;
            return nullptr;
        case outcome::failed_here:
            return nullptr;
    }
    return nullptr;
}

shm_image::outcome shm_image::create(error_trap& trap, Visual* visual, int depth, int w, int h) {
    release();
    image_ = x_->XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                 &info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (image_ == nullptr) {
        return outcome::failed_here;
    }
    const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * h;
    info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
        release();
        return outcome::failed_here;
    }
    void* addr = shmat(info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        release();
        return outcome::failed_here;
    }
    info_.shmaddr = image_->data = static_cast<char*>(addr);
    info_.readOnly = False;
    trap.forget_errors();
    const Bool sent = x_->XShmAttach(display_, &info_);
    const bool refused = trap.sync_failed();
    attached_ = sent != 0 && !refused;
    // Marked for removal now that the server holds it (or never will): the
    // kernel frees it once both sides detach, even if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    if (!attached_) {
        trap.forget_errors();
        release();
        return outcome::refused;
    }
    return outcome::attached;
}

void shm_image::abandon() {
    attached_ = false;
    release();
}

void shm_image::release() {
    if (attached_) {
        x_->XShmDetach(display_, &info_);
        x_->XSync(display_, False);  // the server must let go before we do
        attached_ = false;
    }
    if (info_.shmaddr != nullptr) {
        shmdt(info_.shmaddr);
    }
    if (info_.shmid >= 0 && !removed_) {
        shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    if (image_ != nullptr) {
        image_->data = nullptr;  // the segment is not XDestroyImage's to free
        XDestroyImage(image_);
    }
    image_ = nullptr;
    info_ = {};
    info_.shmid = -1;
    removed_ = false;
}

}  // namespace melvora::platform::x11
