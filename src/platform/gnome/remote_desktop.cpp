// OS calls: sd-bus through the loaded table (a connection from session_bus,
// method calls on mutter_bus, signal matches, message reading).
//
// Interfaces: org.gnome.Mutter.RemoteDesktop (CreateSession; Session: Start, Stop,
// Notify*, Closed), org.gnome.Mutter.ScreenCast (CreateSession linked to the
// remote-desktop session; Session: RecordArea, Start, Stop, Closed; Stream:
// PipeWireStreamAdded), and the bus's NameOwnerChanged for both names.
// mutter lets any client of the session bus use them; its only check is
// that the caller made the session, so one connection owns it throughout.
#include "platform/gnome/remote_desktop.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/linux/sdbus_holders.hpp"

namespace melvora::platform::gnome {
namespace {

// Holds two independent groups of state on one bus connection: a remote-desktop session with a
// linked screen cast, which carries input, and a separate screen-cast session, which delivers
// PipeWire nodes. stream_targets turns a layout into the target list that either start function
// accepts, and its order carries through: stream path i and node i belong to target i. A non-empty
// session path means that group is live. The closed flags are set by signal matches, whose
// callbacks run only while messages are processed, so the connection has to be dispatched for them
// to change. Each start function first stops the earlier session of its own group.
constexpr const char* remote_desktop_name = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* screen_cast_name = "org.gnome.Mutter.ScreenCast";
constexpr const char* rd_session_iface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* sc_session_iface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* properties_iface = "org.freedesktop.DBus.Properties";
// Bounds the whole wait for nodes in start_capture, not the wait for each stream.
constexpr auto node_timeout = std::chrono::seconds(5);

}  // namespace

// An empty connector in a target marks an area, which is how record later chooses its method. At
// scale 1.0 two monitors give one area target spanning bounds_of(l). With per_monitor, or at a
// scale such as 1.25, they give two targets, each with its connector and its own rectangle. An
// empty layout gives no targets.
std::vector<stream_target> stream_targets(const mutter_layout& l, bool per_monitor) {
    std::vector<stream_target> out;
    if (l.empty()) {
        return out;
    }
    if (l.layout_scale == 1.0 && !per_monitor) {
        out.push_back({std::string(), bounds_of(l)});
        return out;
    }
    for (const auto& m : l.monitors) {
        out.push_back({m.connector, {m.x, m.y, m.width, m.height}});
    }
    return out;
}

mutter_connection::mutter_connection(const sdbus_library& bus, session_bus connection)
    : mutter_bus(bus, std::move(connection)) {}

// With no connection there is nobody to send Stop to. Otherwise both groups are stopped here,
// while the base class still holds the connection the calls and the slots need. After an earlier
// timeout the Stop calls return at once, so destruction does not wait again.
mutter_connection::~mutter_connection() {
    if (bus_.get() == nullptr) {
        return;
    }
    stop_capture();
    stop_session();
}

std::unique_ptr<mutter_connection> mutter_connection::open(const sdbus_library& bus) {
    return open_bus_client<mutter_connection>(bus);
}

// The slots are set to null without an unref, because they belong to the connection the parent
// goes on using. With both paths empty, has_session() and capturing() turn false, and later stop
// or input calls send nothing.
void mutter_connection::abandon() {
    abandon_connection();
    closed_slot_ = owner_slot_ = capture_closed_slot_ = capture_owner_slot_ = nullptr;
    session_path_.clear();
    capture_path_.clear();
}

// Both names must have an owner. A failed call or an unreadable reply counts as absent, and the
// reply is read only after the call succeeded.
bool mutter_connection::mutter_present() {
    for (const char* name : {remote_desktop_name, screen_cast_name}) {
        sdbus_message_holder reply(*b_);
        // An int rather than a bool: sd-bus writes an int for type "b".
        int has = 0;
        if (call(&reply.m, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s",
                 name) < 0 ||
            b_->sd_bus_message_read(reply.m, "b", &has) < 0 || has == 0) {
            return false;
        }
    }
    return true;
}

// The flag alone is not enough: mark_closed() can set it while no session exists, and that is not
// reported as a closed session.
bool mutter_connection::session_closed() { return !session_path_.empty() && closed_; }

// The match keeps the address of the flag, so the flag must outlive the slot. The flags passed
// here are members, and their slots are released through unwatch.
bool mutter_connection::watch(sd_bus_slot** slot, const std::string& rule, bool* flag) {
    return b_->sd_bus_add_match(
               bus_.get(), slot, rule.c_str(),
               [](sd_bus_message*, void* f, sd_bus_error*) {
                   *static_cast<bool*>(f) = true;
                   // Zero lets sd-bus offer the same message to the other matches as well.
                   return 0;
               },
               flag) >= 0;
}

// Both matches set the same flag, so a reader cannot tell a closed session from a lost mutter. If
// the second match fails, the first stays registered, and the caller must release it through its
// stop function.
bool mutter_connection::watch_closed(sd_bus_slot** closed_slot, sd_bus_slot** owner_slot, const char* name,
                                     const char* path, const char* interface, bool* flag) {
    const std::string closed_rule = "type='signal',sender='" + std::string(name) + "',path='" + path +
                                    "',interface='" + interface + "',member='Closed'";
    // A mutter that exits (or is replaced) takes its sessions along without
    // a word: its name changing hands says so.
    const std::string owner_rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                                   std::string(name) + "'";
    return watch(closed_slot, closed_rule, flag) && watch(owner_slot, owner_rule, flag);
}

// Takes the slot by reference to leave it null, so a repeated call, or one for a match never made,
// does nothing.
void mutter_connection::unwatch(sd_bus_slot*& slot) {
    if (slot != nullptr) {
        b_->sd_bus_slot_unref(slot);
    }
    slot = nullptr;
}

// The matches go before the flag is reset: a late Closed from the old session then finds no
// callback and cannot mark the next session closed.
void mutter_connection::forget_session() {
    unwatch(closed_slot_);
    unwatch(owner_slot_);
    session_path_.clear();
    stream_paths_.clear();
    targets_.clear();
    closed_ = false;
}

void mutter_connection::stop_session() {
    if (!session_path_.empty() && !closed_) {
        // Stopping the remote-desktop session stops its screen cast too, and
        // releases whatever it holds pressed.
        call(nullptr, remote_desktop_name, session_path_.c_str(), rd_session_iface, "Stop", "");
    }
    forget_session();
}

bool mutter_connection::start_session(const std::vector<stream_target>& targets) {
    stop_session();
    // Once session_path_ is set, every failure goes through here, so a half-built session is
    // stopped in mutter and its matches are released.
    auto fail = [&] {
        stop_session();
        return false;
    };
    {
        sdbus_message_holder reply(*b_);
        const char* path = nullptr;
        if (call(&reply.m, remote_desktop_name, "/org/gnome/Mutter/RemoteDesktop", remote_desktop_name,
                 "CreateSession", "") < 0 ||
            b_->sd_bus_message_read(reply.m, "o", &path) < 0) {
            return false;
        }
        // The string read points into the reply message, so it is copied before the reply goes out
        // of scope.
        session_path_ = path;
    }
    // Closed comes when mutter ends the session: the screen locked, or
    // another program stopped it.
    if (!watch_closed(&closed_slot_, &owner_slot_, remote_desktop_name, session_path_.c_str(), rd_session_iface,
                      &closed_)) {
        return fail();
    }
    const auto id = session_id();
    if (!id) {
        return fail();
    }
    // The path is needed only to record the streams. It is not kept, since the linked cast ends
    // with the remote-desktop session.
    const auto cast_path = create_cast_session(id->c_str());
    if (!cast_path) {
        return fail();
    }
    for (const stream_target& t : targets) {
        const auto stream_path = record(*cast_path, t);
        if (!stream_path) {
            return fail();
        }
        stream_paths_.push_back(*stream_path);
    }
    {
        // The stream is never read: it is there for the absolute moves, which
        // mutter places by a stream of the session. Frames come from sessions
        // of their own (start_capture).
        if (call(nullptr, remote_desktop_name, session_path_.c_str(), rd_session_iface, "Start", "") < 0) {
            return fail();
        }
    }
    targets_ = targets;
    return true;
}

// Get returns a variant, so the read names "v" and then the "s" expected inside it. Another type
// inside makes the read fail.
std::optional<std::string> mutter_connection::session_id() {
    sdbus_message_holder reply(*b_);
    const char* id = nullptr;
    if (call(&reply.m, remote_desktop_name, session_path_.c_str(), properties_iface, "Get", "ss", rd_session_iface,
             "SessionId") < 0 ||
        b_->sd_bus_message_read(reply.m, "v", "s", &id) < 0 || id == nullptr) {
        return std::nullopt;
    }
    return std::string(id);
}

// The number after "a{sv}" is the count of dictionary entries. An id gives one entry: its key, the
// variant's type "s" and the value. Null gives an empty dictionary, and so a cast session that is
// not tied to the input session.
std::optional<std::string> mutter_connection::create_cast_session(const char* remote_desktop_id) {
    sdbus_message_holder reply(*b_);
    const char* path = nullptr;
    const int r = remote_desktop_id != nullptr
                      ? call(&reply.m, screen_cast_name, "/org/gnome/Mutter/ScreenCast", screen_cast_name,
                             "CreateSession", "a{sv}", 1, "remote-desktop-session-id", "s", remote_desktop_id)
                      : call(&reply.m, screen_cast_name, "/org/gnome/Mutter/ScreenCast", screen_cast_name,
                             "CreateSession", "a{sv}", 0);
    if (r < 0 || b_->sd_bus_message_read(reply.m, "o", &path) < 0) {
        return std::nullopt;
    }
    return std::string(path);
}

std::optional<std::string> mutter_connection::record(const std::string& cast_path, const stream_target& target) {
    // Cursor mode 0, hidden: the pointer is not part of the picture. (The
    // metadata mode crashes mutter 43 on area streams.)
    sdbus_message_holder reply(*b_);
    const char* path = nullptr;
    const rect& area = target.area;
    // The variadic arguments must match the type string in number and width, hence 0u for "u". For
    // a monitor only the connector is sent, and the area is left out.
    const int r = target.connector.empty()
                      ? call(&reply.m, screen_cast_name, cast_path.c_str(), sc_session_iface, "RecordArea",
                             "iiiia{sv}", area.left, area.top, area.width, area.height, 1, "cursor-mode", "u", 0u)
                      : call(&reply.m, screen_cast_name, cast_path.c_str(), sc_session_iface, "RecordMonitor",
                             "sa{sv}", target.connector.c_str(), 1, "cursor-mode", "u", 0u);
    if (r < 0 || b_->sd_bus_message_read(reply.m, "o", &path) < 0) {
        return std::nullopt;
    }
    return std::string(path);
}

// Creates the cast session, records each target, subscribes to its node signal, and only then
// starts. An empty optional means failure, while an empty target list that mutter accepts yields
// an engaged, empty vector.
std::optional<std::vector<std::uint32_t>> mutter_connection::start_capture(
    const std::vector<stream_target>& targets) {
    stop_capture();
    using result = std::optional<std::vector<std::uint32_t>>;
    auto fail = [&]() -> result {
        stop_capture();
        return std::nullopt;
    };
    const auto cast_path = create_cast_session(nullptr);
    if (!cast_path) {
        return std::nullopt;
    }
    // From here on, stop_capture sees a live capture, so fail() sends Stop for it.
    capture_path_ = *cast_path;
    capture_closed_ = false;
    if (!watch_closed(&capture_closed_slot_, &capture_owner_slot_, screen_cast_name, capture_path_.c_str(),
                      sc_session_iface, &capture_closed_)) {
        return fail();
    }
    // One stream's pending node id. sd-bus keeps this object's address as callback data, so each
    // is allocated on its own and stays put when the vector grows. The destructor removes the
    // match on every way out, and copying is barred so that a slot is released once.
    struct node_wait {
        const sdbus_library* b = nullptr;
        std::uint32_t node = 0;
        bool arrived = false;
        sd_bus_slot* slot = nullptr;
        node_wait() = default;
        node_wait(const node_wait&) = delete;
        node_wait& operator=(const node_wait&) = delete;
        ~node_wait() {
            if (slot != nullptr) {
                b->sd_bus_slot_unref(slot);
            }
        }
    };
    std::vector<std::unique_ptr<node_wait>> waits;
    for (const stream_target& t : targets) {
        const auto stream_path = record(capture_path_, t);
        if (!stream_path) {
            return fail();
        }
        auto& w = *waits.emplace_back(std::make_unique<node_wait>());
        w.b = b_;
        const std::string rule = "type='signal',sender='" + std::string(screen_cast_name) + "',path='" +
                                 *stream_path +
                                 "',interface='org.gnome.Mutter.ScreenCast.Stream',member='PipeWireStreamAdded'";
        // The match is in place before Start, so a node announced right after starting is not
        // missed.
        if (b_->sd_bus_add_match(
                bus_.get(), &w.slot, rule.c_str(),
                [](sd_bus_message* m, void* data, sd_bus_error*) {
                    auto* wait = static_cast<node_wait*>(data);
                    // A signal that cannot be read leaves arrived false, and the wait goes on
                    // until the deadline.
                    if (wait->b->sd_bus_message_read(m, "u", &wait->node) >= 0) {
                        wait->arrived = true;
                    }
                    return 0;
                },
                &w) < 0) {
            return fail();
        }
    }
    if (call(nullptr, screen_cast_name, capture_path_.c_str(), sc_session_iface, "Start", "") < 0) {
        return fail();
    }
    const auto all_arrived = [&] {
        return std::all_of(waits.begin(), waits.end(), [](const auto& w) { return w->arrived; });
    };
    const auto deadline = std::chrono::steady_clock::now() + node_timeout;
    while (!all_arrived()) {
        // The deadline holds even while other messages keep arriving.
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) {
            // Not a stuck mutter for certain (a stopped PipeWire keeps the
            // nodes back too): fail() asks mutter to stop the session, and
            // that call finds out, within its own timeout.
            return fail();
        }
        // A positive result means something was handled, so the loop checks again without
        // sleeping. This also runs the connection's other callbacks, so closed_ may change during
        // a capture start.
        const int r = b_->sd_bus_process(bus_.get(), nullptr);
        if (r < 0) {
            return fail();
        }
        if (r == 0) {
            // Sleeps no longer than the time left: 1.2 s into the wait that is 3,800,000
            // microseconds. Whatever ends the sleep, the loop rechecks the nodes and the deadline.
            b_->sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(
                                      std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        }
    }
    std::vector<std::uint32_t> nodes;
    // Follows the order of the targets, whatever order the signals arrived in.
    for (const auto& w : waits) {
        nodes.push_back(w->node);
    }
    return nodes;
}

void mutter_connection::stop_capture() {
    if (capture_path_.empty()) {
        return;
    }
    // A session already reported closed gets no Stop, but its matches and path are still cleared
    // below.
    if (!capture_closed_) {
        call(nullptr, screen_cast_name, capture_path_.c_str(), sc_session_iface, "Stop", "");
    }
    unwatch(capture_closed_slot_);
    unwatch(capture_owner_slot_);
    capture_path_.clear();
    capture_closed_ = false;
}

// The arguments pass on into a C variadic call, so strings must come as const char*. Any failed
// call marks the session closed, and later input then returns false without another round trip.
template <class... Args>
bool mutter_connection::notify(const char* member, const char* types, Args... args) {
    if (session_path_.empty() || closed_) {
        return false;
    }
    if (call(nullptr, remote_desktop_name, session_path_.c_str(), rd_session_iface, member, types, args...) < 0) {
        closed_ = true;
        return false;
    }
    return true;
}

bool mutter_connection::pointer_absolute(std::size_t target, double x, double y) {
    // Also covers having no session, since the paths are then empty. With two streams, target 2 is
    // rejected here without marking the session closed.
    if (target >= stream_paths_.size()) {
        return false;
    }
    return notify("NotifyPointerMotionAbsolute", "sdd", stream_paths_[target].c_str(), x, y);
}

bool mutter_connection::pointer_relative(double dx, double dy) {
    return notify("NotifyPointerMotionRelative", "dd", dx, dy);
}

bool mutter_connection::pointer_button(std::int32_t code, bool pressed) {
    // The bool goes out as an int, the type sd-bus takes from the argument list for "b".
    return notify("NotifyPointerButton", "ib", code, static_cast<int>(pressed));
}

bool mutter_connection::keyboard_keycode(std::uint32_t code, bool pressed) {
    return notify("NotifyKeyboardKeycode", "ub", code, static_cast<int>(pressed));
}

bool mutter_connection::keyboard_keysym(std::uint32_t keysym, bool pressed) {
    return notify("NotifyKeyboardKeysym", "ub", keysym, static_cast<int>(pressed));
}

}  // namespace melvora::platform::gnome
