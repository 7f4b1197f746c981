// OS calls: sd-bus through the loaded table (sd_bus_new, sd_bus_set_address,
// sd_bus_set_bus_client, sd_bus_start, sd_bus_process, sd_bus_wait,
// sd_bus_is_ready, sd_bus_is_open, sd_bus_get_fd, sd_bus_close,
// sd_bus_unref), secure_getenv, getpid, fstat and close.
#include "platform/linux/session_bus.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/sdbus_library.hpp"

namespace melvora::platform {
namespace {

using clock = std::chrono::steady_clock;

// Where sd_bus_open_user would connect: the variable as given, else the
// runtime folder's socket, escaped as a bus address value.
std::optional<std::string> session_address() {
    if (const char* address = secure_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        return std::string(address);
    }
    const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) {
        return std::nullopt;
    }
    std::string out = "unix:path=";
    for (const unsigned char c : std::string_view(runtime)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("-_/.\\*", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    out += "/bus";
    return out;
}

// The one connection of the process still waiting for its bus.
struct waiting_connection {
    std::mutex lock;
    std::optional<session_bus> bus;
    std::string address;
    pid_t owner = 0;
};

waiting_connection& waiting() {
    // Never destroyed: an exit handler may still open the bus.
    static waiting_connection* const w = new waiting_connection;
    return *w;
}

}  // namespace

std::optional<session_bus> session_bus::start(const sdbus_library& b, const char* address) {
    sd_bus* bus = nullptr;
    if (b.sd_bus_new(&bus) < 0 || bus == nullptr) {
        return std::nullopt;
    }
    session_bus out(b, nullptr);
    out.bus_ = bus;
    if (b.sd_bus_set_address(bus, address) < 0 || b.sd_bus_set_bus_client(bus, 1) < 0 || b.sd_bus_start(bus) < 0) {
        return std::nullopt;  // closed with `out`
    }
    out.fd_ = b.sd_bus_get_fd(bus);
    out.socket_ = socket_identity::of_fd(out.fd_);
    return out;
}

session_bus::progress session_bus::drive(clock::time_point deadline, bool* moved) {
    for (;;) {
        const int r = b_->sd_bus_process(bus_, nullptr);
        if (r < 0 || b_->sd_bus_is_open(bus_) <= 0) {
            return progress::failed;
        }
        if (b_->sd_bus_is_ready(bus_) > 0) {
            return progress::running;
        }
        if (r > 0 && moved != nullptr) {
            *moved = true;
        }
        const auto now = clock::now();
        if (now >= deadline) {
            return progress::waiting;
        }
        if (r > 0) {
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
        if (b_->sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count())) < 0) {
            return progress::failed;
        }
    }
}

std::optional<session_bus> session_bus::open(const sdbus_library& b) {
    const auto address = session_address();
    if (!address) {
        return std::nullopt;
    }
    waiting_connection& w = waiting();
    const std::lock_guard<std::mutex> hold(w.lock);
    if (w.bus && w.owner != getpid()) {
        w.bus->abandon();  // the parent's
        w.bus.reset();
    }
    if (w.bus && w.address != *address) {
        w.bus.reset();
    }
    // One left waiting by an earlier open has had its wait: it is only
    // looked at, unless the bus has begun to answer it (the rest of the
    // authentication and Hello are further round trips). One that failed
    // meanwhile (a bus daemon restarted, or sd-bus's own 90 s run out) is
    // made again, with the wait.
    if (w.bus) {
        bool moved = false;
        progress p = w.bus->drive(clock::now(), &moved);
        if (p == progress::waiting && moved) {
            p = w.bus->drive(clock::now() + connect_timeout);
        }
        switch (p) {
            case progress::running: {
                std::optional<session_bus> out(std::move(*w.bus));
                w.bus.reset();
                return out;
            }
            case progress::waiting:
                return std::nullopt;
            case progress::failed:
                w.bus.reset();
                break;
        }
    }
    auto bus = start(b, address->c_str());
    if (!bus) {
        return std::nullopt;
    }
    switch (bus->drive(clock::now() + connect_timeout)) {
        case progress::running:
            return bus;
        case progress::waiting:
            w.bus.emplace(std::move(*bus));
            w.address = *address;
            w.owner = getpid();
            return std::nullopt;
        case progress::failed:
            break;
    }
    return std::nullopt;
}

session_bus::session_bus(const sdbus_library& b, sd_bus* bus)
    : b_(&b), bus_(bus), fd_(bus != nullptr ? b.sd_bus_get_fd(bus) : -1), socket_(socket_identity::of_fd(fd_)) {}

// Nulling the source's bus_ leaves one owner: the moved-from destructor then closes nothing.
session_bus::session_bus(session_bus&& other) noexcept
    : b_(other.b_),
      bus_(std::exchange(other.bus_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      socket_(other.socket_) {}

session_bus::~session_bus() {
    if (bus_ != nullptr) {
        // Close needs the pointer, so the reference is dropped last.
        b_->sd_bus_close(bus_);
        b_->sd_bus_unref(bus_);
    }
}

void session_bus::abandon() {
    if (bus_ != nullptr && socket_) {
        socket_->close_if_same(fd_);
    }
    fd_ = -1;
    // A null bus_ makes the destructor skip sd-bus; the child's copy of the bus object stays
    // unfreed.
    bus_ = nullptr;
}

}  // namespace melvora::platform
