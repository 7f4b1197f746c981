// OS calls: sd-bus through the loaded table (sd_bus_open_user,
// sd_bus_get_fd, sd_bus_close, sd_bus_unref), fstat and close.
#include "platform/linux/session_bus.hpp"

#include <utility>

#include "platform/linux/sdbus_library.hpp"

namespace melvora::platform {

std::optional<session_bus> session_bus::open(const sdbus& b) {
    sd_bus* bus = nullptr;
    if (b.sd_bus_open_user(&bus) < 0 || bus == nullptr) {
        return std::nullopt;
    }
    return session_bus(b, bus);
}

// fd_ is declared before socket_, so it is already set when of_fd reads it.
session_bus::session_bus(const sdbus& b, sd_bus* bus)
    : b_(&b), bus_(bus), fd_(b.sd_bus_get_fd(bus)), socket_(socket_identity::of_fd(fd_)) {}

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
