// Owners of what an sd-bus call hands back through the loaded table: the
// error it may fill and the messages it makes. The library's own cleanup
// attributes need its symbols linked, which the backends never are.
#pragma once

#include "platform/linux/sdbus_library.hpp"

namespace melvora::platform {

class sdbus_error_holder {
public:
    explicit sdbus_error_holder(const sdbus& b) : b_(b) {}
    sdbus_error_holder(const sdbus_error_holder&) = delete;
    sdbus_error_holder& operator=(const sdbus_error_holder&) = delete;
    ~sdbus_error_holder() { b_.sd_bus_error_free(&error); }
    sd_bus_error error = SD_BUS_ERROR_NULL;

private:
    const sdbus& b_;
};

class sdbus_message_holder {
public:
    explicit sdbus_message_holder(const sdbus& b) : b_(b) {}
    sdbus_message_holder(const sdbus_message_holder&) = delete;
    sdbus_message_holder& operator=(const sdbus_message_holder&) = delete;
    ~sdbus_message_holder() {
        if (m != nullptr) {
            b_.sd_bus_message_unref(m);
        }
    }
    sd_bus_message* m = nullptr;

private:
    const sdbus& b_;
};

}  // namespace melvora::platform
