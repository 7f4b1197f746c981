// Owners of what an sd-bus call hands back through the loaded table: the
// error it may fill and the messages it makes. The library's own cleanup
// attributes need its symbols linked, which the backends never are. And the
// walk over an a{sv} dictionary in a reply, which both desktops' interfaces
// use for their optional values.
#pragma once

#include "platform/linux/sdbus_library.hpp"

namespace melvora::platform {

class sdbus_error_holder {
public:
    explicit sdbus_error_holder(const sdbus_library& b) : b_(b) {}
    sdbus_error_holder(const sdbus_error_holder&) = delete;
    sdbus_error_holder& operator=(const sdbus_error_holder&) = delete;
    ~sdbus_error_holder() { b_.sd_bus_error_free(&error); }
    sd_bus_error error = SD_BUS_ERROR_NULL;

private:
    const sdbus_library& b_;
};

class sdbus_message_holder {
public:
    explicit sdbus_message_holder(const sdbus_library& b) : b_(b) {}
    sdbus_message_holder(const sdbus_message_holder&) = delete;
    sdbus_message_holder& operator=(const sdbus_message_holder&) = delete;
    ~sdbus_message_holder() {
        if (m != nullptr) {
            b_.sd_bus_message_unref(m);
        }
    }
    sd_bus_message* m = nullptr;

private:
    const sdbus_library& b_;
};

// Reads the a{sv} at m, calling on_entry(key) positioned at each variant:
// it returns read_entry::skip to have the variant skipped, read_entry::read
// once it has read it, read_entry::failed to fail the whole dictionary.
enum class read_entry { skip, read, failed };

template <class OnEntry>
bool read_dict(const sdbus_library& b, sd_bus_message* m, OnEntry on_entry) {
    if (b.sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
        return false;
    }
    int r;
    while ((r = b.sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (b.sd_bus_message_read(m, "s", &key) < 0) {
            return false;
        }
        const read_entry done = on_entry(key);
        if (done == read_entry::failed || (done == read_entry::skip && b.sd_bus_message_skip(m, "v") < 0)) {
            return false;
        }
        if (b.sd_bus_message_exit_container(m) < 0) {
            return false;
        }
    }
    return r == 0 && b.sd_bus_message_exit_container(m) >= 0;
}

}  // namespace melvora::platform
