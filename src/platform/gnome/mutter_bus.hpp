// The private session-bus connection every mutter interface of this backend
// goes over (DisplayConfig in display_config.cpp, RemoteDesktop and
// ScreenCast in remote_desktop.cpp), with the one bounded method call they
// all use: a mutter that does not answer in time is taken for stuck, and
// the connection asks it nothing more.
#pragma once

#include <cstdint>

#include "platform/linux/session_bus.hpp"

struct sd_bus_message;

namespace melvora::platform {
struct sdbus_library;
}

namespace melvora::platform::gnome {

// Every method call waits at most this long for its answer. A call that
// runs out leaves the connection stuck (timed_out()): it sends nothing more,
// and is dropped.
inline constexpr std::uint64_t call_timeout_usec = 3'000'000;

class mutter_bus {
public:
    mutter_bus(const mutter_bus&) = delete;
    mutter_bus& operator=(const mutter_bus&) = delete;

    // One method call with the arguments `types`, ...; its reply (when
    // `reply` is not null) for the caller to read. sd-bus's result: < 0 on
    // failure.
    int call(sd_bus_message** reply, const char* destination, const char* path, const char* interface,
             const char* member, const char* types, ...);

    // Dispatches what arrived since the last call (signals); false when the
    // connection is broken.
    bool dispatch();

    // A call went unanswered in time: mutter is stuck or gone. Every request after that fails at once, and
    // the connection closes without a word.
    bool timed_out() const { return timed_out_; }

    const sdbus_library& library() const { return *b_; }

protected:
    mutter_bus(const sdbus_library& bus, session_bus connection);
    ~mutter_bus() = default;

    // For a forked child: closes this process's copy of the socket, if the
    // number still is that socket, and forgets the connection, which belongs
    // to the parent.
    void abandon_connection() { bus_.abandon(); }

    const sdbus_library* b_;
    session_bus bus_;

private:
    bool timed_out_ = false;
};

}  // namespace melvora::platform::gnome
