// Which open socket a descriptor number names, for the Linux backends.
//
// A forked child inherits its parent's connection sockets. Closing the
// child's copy by number alone is wrong once the child has closed that
// number itself and opened something else under it: the backend would close
// the child's file. The socket is recorded (device and inode, which stay the
// same for the life of the open socket) when the connection is made, and the
// number closed only while it still names that socket. The same identity of
// a socket file by its path tells one listening compositor from the next: a
// restarted compositor binds a new socket file, with a new inode.
//
// OS calls: fstat, stat, close.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace melvora::platform {

struct socket_identity {
    dev_t device = 0;
    ino_t inode = 0;

    // The socket open under fd; empty if fd is not an open socket.
    static std::optional<socket_identity> of_fd(int fd) {
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return std::nullopt;
        }
        return socket_identity{st.st_dev, st.st_ino};
    }

    // The socket file at path (a listening socket's name); empty if there is
    // none.
    static std::optional<socket_identity> of_path(const char* path) {
        struct stat st {};
        if (path == nullptr || stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return std::nullopt;
        }
        return socket_identity{st.st_dev, st.st_ino};
    }

    // True if fd still names this socket.
    bool names(int fd) const {
        const auto now = of_fd(fd);
        return now && *now == *this;
    }

    // Closes fd only while it still names this socket; true if it did.
    bool close_if_same(int fd) const {
        if (!names(fd)) {
            return false;
        }
        close(fd);
        return true;
    }

    friend bool operator==(const socket_identity&, const socket_identity&) = default;
};

}  // namespace melvora::platform
