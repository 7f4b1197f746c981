// A private connection to the session bus, for the backends that speak to
// their desktop over it (GNOME's mutter, KDE's KWin): their own, not the
// process's shared default one, so that what they set up on it (sessions,
// matches) is theirs alone. Closed with its owner; in a forked child,
// abandoned instead.
//
// Opening it is bounded: sd-bus would wait up to 90 s, with the
// interpreter lock held, for a bus that accepts the connection and never
// authenticates it (a stopped bus daemon). A connection still waiting at
// the deadline is kept, once for the process, and looked at again, without
// a wait, by the next open: a bus that answers again answers it, and a bus
// still stuck costs only the first open a wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/linux/socket_identity.hpp"

struct sd_bus;

namespace melvora::platform {

struct sdbus_library;

class session_bus {
public:
    // The longest one open waits for the bus's authentication and its
    // answer to Hello: the few seconds a call on the bus may take.
    static constexpr std::chrono::milliseconds connect_timeout{3000};

    // From $DBUS_SESSION_BUS_ADDRESS or $XDG_RUNTIME_DIR/bus, running;
    // nothing without a session bus, or while it does not answer.
    static std::optional<session_bus> open(const sdbus_library& b);
    session_bus(session_bus&& other) noexcept;
    session_bus(const session_bus&) = delete;
    session_bus& operator=(const session_bus&) = delete;
    session_bus& operator=(session_bus&&) = delete;
    ~session_bus();

    // Null once abandoned.
    sd_bus* get() const { return bus_; }
    // The connection's socket, noted when it was made (sd-bus refuses to
    // tell a forked child).
    int fd() const { return fd_; }

    // For a forked child: sd-bus refuses every call there, and its close
    // would close the number whatever it names by then. The child closes
    // its copy of the socket only while that number is still the socket
    // (it may have closed it and opened a file under the number), and
    // forgets the rest, which belongs to the parent.
    void abandon();

private:
    enum class progress { running, waiting, failed };

    session_bus(const sdbus_library& b, sd_bus* bus);
    // A connection to `address`, its authentication begun.
    static std::optional<session_bus> start(const sdbus_library& b, const char* address);
    // Moves the connection on until it runs, fails, or `deadline` passes;
    // `moved` is set when anything came from the bus.
    progress drive(std::chrono::steady_clock::time_point deadline, bool* moved = nullptr);

    const sdbus_library* b_;
    sd_bus* bus_;
    int fd_;
    std::optional<socket_identity> socket_;
};

// A client of the bus over a connection of its own: `Client` is built from
// the table and the running connection (a constructor it keeps private,
// befriending this function). Nothing without a session bus.
template <class Client>
std::unique_ptr<Client> open_bus_client(const sdbus_library& b) {
    auto bus = session_bus::open(b);
    return bus ? std::unique_ptr<Client>(new Client(b, std::move(*bus))) : nullptr;
}

}  // namespace melvora::platform
