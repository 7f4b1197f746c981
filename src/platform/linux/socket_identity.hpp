// Which open socket a descriptor number named when a connection was made.
// A forked child shares its parent's connections; it may close its copy and
// open something else that gets the same number. Closing that number blindly
// (as a library's close does) would then close the child's own file, and
// put the next connection under its number. So a child closes the number
// only while it still is the socket recorded at connect.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace melvora::platform {

class socket_identity {
public:
    socket_identity() = default;

    // Records what `fd` is now; empty when it is not an open socket.
    explicit socket_identity(int fd) {
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
            device_ = st.st_dev;
            inode_ = st.st_ino;
            known_ = true;
        }
    }

    bool known() const { return known_; }

    // Whether `fd` is the recorded socket.
    bool is(int fd) const {
        struct stat st {};
        return known_ && fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ &&
               st.st_ino == inode_;
    }

    // Closes `fd` when it still is the recorded socket; true when it did.
    bool close_if_same(int fd) const { return is(fd) && close(fd) == 0; }

private:
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool known_ = false;
};

}  // namespace melvora::platform
