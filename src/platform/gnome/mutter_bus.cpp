// OS calls: sd-bus through the loaded table (method calls with a timeout,
// processing what arrived).
#include "platform/gnome/mutter_bus.hpp"

#include <cerrno>
#include <cstdarg>
#include <utility>

#include "platform/linux/sdbus_holders.hpp"

namespace melvora::platform::gnome {

mutter_bus::mutter_bus(const sdbus_library& bus, session_bus connection) : b_(&bus), bus_(std::move(connection)) {}

int mutter_bus::call(sd_bus_message** reply, const char* destination, const char* path, const char* interface,
                     const char* member, const char* types, ...) {
    // A request after one that went unanswered would queue behind it: the
    // caller would wait again on a compositor already found stuck.
    if (timed_out_) {
        return -ETIMEDOUT;
    }
    sdbus_message_holder request(*b_);
    int r = b_->sd_bus_message_new_method_call(bus_.get(), &request.m, destination, path, interface, member);
    if (r < 0) {
        return r;
    }
    if (*types != '\0') {
        va_list args;
        va_start(args, types);
        r = b_->sd_bus_message_appendv(request.m, types, args);
        va_end(args);
        if (r < 0) {
            return r;
        }
    }
    sdbus_error_holder e(*b_);
    // sd-bus's own default would be 25 s. The bus daemon's NoReply error
    // maps to the same errno.
    r = b_->sd_bus_call(bus_.get(), request.m, call_timeout_usec, &e.error, reply);
    if (r == -ETIMEDOUT) {
        timed_out_ = true;
    }
    return r;
}

bool mutter_bus::dispatch() {
    int r;
    while ((r = b_->sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    return r >= 0;
}

}  // namespace melvora::platform::gnome
