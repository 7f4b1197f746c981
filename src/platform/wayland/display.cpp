// Finding and connecting to $WAYLAND_DISPLAY without blocking, and the
// bounded reads and round trip every Wayland backend waits with (display.hpp).
#include "platform/wayland/display.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/wayland/protocol.hpp"

namespace melvora::platform::wayland {

std::string wayland_display_path() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return {};
    }
    // An absolute name needs no XDG_RUNTIME_DIR; a relative one without it gives an empty path,
    // which connect_socket refuses.
    if (name[0] == '/') {
        return name;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return {};
    }
    return std::string(runtime) + "/" + name;
}

// The socket is non-blocking from the start: a compositor that has stopped
// accepting leaves connections queued until its queue is full, and a
// blocking connect would then wait for it without end (libwayland reads and
// writes without blocking anyway, and waits with poll).
int connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the NUL, so the path has to be shorter than the array, not just as
    // long.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// On success the display owns the descriptor, and disconnecting the display closes it.
wl_display* connect_display(const wayland_library& wl) {
    const int fd = connect_socket(wayland_display_path());
    if (fd < 0) {
        return nullptr;
    }
    wl_display* d = wl.wl_display_connect_to_fd(fd);
    if (d == nullptr) {
        close(fd);
    }
    return d;
}

std::optional<listening_socket> wayland_display_socket() {
    const std::string path = wayland_display_path();
    struct stat st {};
    // stat follows symbolic links, so a link to the socket yields the identity of the socket
    // itself.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return std::nullopt;
    }
    return listening_socket{{st.st_dev, st.st_ino}, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool read_events_until(const wayland_library& wl, wl_display* display,
                       std::chrono::steady_clock::time_point deadline) {
    if (wl.wl_display_dispatch_pending(display) < 0) {
        return false;
    }
    // Another thread may queue events between the dispatch above and this call, hence a loop. A
    // successful prepare is a promise to read or cancel, which every return below keeps.
    while (wl.wl_display_prepare_read(display) != 0) {
        if (wl.wl_display_dispatch_pending(display) < 0) {
            return false;
        }
    }
    // A broken pipe is left to the read, which finds out why (the
    // compositor's error event, or the hang-up) and marks the display failed.
    if (wl.wl_display_flush(display) < 0 && errno != EAGAIN && errno != EPIPE) {
        wl.wl_display_cancel_read(display);
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        wl.wl_display_cancel_read(display);
        return false;
    }
    // Only readability is awaited: bytes the flush could not send because of EAGAIN stay buffered
    // for the flush of a later call.
    pollfd p{wl.wl_display_get_fd(display), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready <= 0) {
        const bool interrupted = ready < 0 && errno == EINTR;
        wl.wl_display_cancel_read(display);
        // A timeout or a signal is no connection error; the caller checks its condition and its
        // deadline again.
        return ready == 0 || interrupted;
    }
    // This ends the prepared read even when it fails, so no cancel follows.
    if (wl.wl_display_read_events(display) < 0) {
        return false;
    }
    return wl.wl_display_dispatch_pending(display) >= 0;
}

// The listener is attached before anything is dispatched, so the done event cannot be missed. The
// caller owns the returned proxy, and `data` must stay valid until that proxy is destroyed.
wl_proxy* send_sync(const wayland_library& wl, wl_display* display, const protocol::callback_listener& listener,
                    void* data) {
    wl_proxy* sync = wl.wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(display), protocol::op::display_sync,
                                               &protocol::callback, 1, 0, nullptr);
    if (sync != nullptr) {
        protocol::listen(wl, sync, listener, data);
    }
    return sync;
}

bool roundtrip_until(const wayland_library& wl, wl_display* display,
                     std::chrono::steady_clock::time_point deadline) {
    static const protocol::callback_listener done_events = {
        [](void* data, wl_proxy*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    // Written by the handler through its address, which is why the proxy may not outlive this
    // function.
    bool done = false;
    wl_proxy* sync = send_sync(wl, display, done_events, &done);
    if (sync == nullptr) {
        return false;
    }
    // One read may bring only unrelated events, or none, so it repeats until the flag is set, the
    // time is up or the connection fails.
    while (!done && std::chrono::steady_clock::now() < deadline && read_events_until(wl, display, deadline)) {
    }
    // Needed on success and failure alike: the done handler does not destroy the proxy, and a late
    // event for a destroyed one is dropped by libwayland.
    wl.wl_proxy_destroy(sync);
    return done;
}

// The globals come as events, so the caller has to attach a listener and then wait, for example
// with roundtrip_until.
wl_proxy* get_registry(const wayland_library& wl, wl_display* display) {
    return wl.wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(display), protocol::op::display_get_registry,
                                     &protocol::registry, 1, 0, nullptr);
}

// The version is passed on unchanged: the caller keeps it within what the compositor announced and
// what `interface` describes, since asking for more than was announced is a protocol error.
wl_proxy* bind_global(const wayland_library& wl, wl_proxy* registry, std::uint32_t name,
                      const wl_interface& interface, std::uint32_t version) {
    return wl.wl_proxy_marshal_flags(registry, protocol::op::registry_bind, &interface, version, 0, name,
                                     interface.name, version, nullptr);
}

}  // namespace melvora::platform::wayland
