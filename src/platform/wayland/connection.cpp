/*
 * Keeps one connection to the compositor and, through libwayland listeners, a current record of
 * its globals and outputs. Opening connects the socket, asks for the registry and makes a round
 * trip, during which the announced globals are bound; settling then gives outputs their xdg-output
 * and makes further round trips for the answers. Waits go through read_events_until, which is
 * bounded by a deadline. Handlers run inside dispatch and reach their object through the data
 * pointer given to listen, so that object must outlive or destroy its proxy. A stalled connection
 * still has its sync pending and may yet answer, while a lost one is unhealthy from then on.
 */
#include "platform/wayland/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/wayland/protocol.hpp"

namespace melvora::platform::wayland {
// The path $WAYLAND_DISPLAY names; empty without one.
std::string wayland_display_path() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return {};
    }
    if (name[0] == '/') {
        return name;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return {};
    }
    // With WAYLAND_DISPLAY=wayland-1 and XDG_RUNTIME_DIR=/run/user/1000 this gives
    // /run/user/1000/wayland-1; an absolute name was returned above without looking at the
    // directory.
    return std::string(runtime) + "/" + name;
}

// The socket at `path`, connected; -1 without one. The socket is
// non-blocking from the start: a compositor that has stopped accepting
// leaves connections queued until its queue is full, and a blocking connect
// would then wait for it without end (libwayland reads and writes without
// blocking anyway, and waits with poll).
int connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path as long as the array is refused: with
    // the 108 bytes Linux has, 107 is the longest that fits.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    // A full queue makes this fail at once with EAGAIN, which is treated like any other failure.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// One handler per event, in the protocol's order. The events not used still need a function,
// because libwayland calls through the slot when such an event arrives. The data pointer is the
// output_info the output was added with.
const protocol::output_listener output_events = {
    [](void* data, wl_proxy*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
       const char*, const char*, std::int32_t transform) {
        // The low three bits cover the eight transforms, four rotations each with and without a
        // flip, so the stored value is always 0 to 7.
        static_cast<output_info*>(data)->geometry.transform = transform & 7;
    },
    [](void* data, wl_proxy*, std::uint32_t flags, std::int32_t width, std::int32_t height,
       std::int32_t) {
        // An output may list several modes, and the one not flagged current must not overwrite the
        // size. The size is in hardware pixels, before scale and transform.
        if ((flags & protocol::mode_current) != 0) {
            auto& g = static_cast<output_info*>(data)->geometry;
            g.mode_width = width;
            g.mode_height = height;
        }
    },
    [](void*, wl_proxy*) {},
    [](void*, wl_proxy*, std::int32_t) {},
    [](void*, wl_proxy*, const char*) {},
    [](void*, wl_proxy*, const char*) {},
};

// Position and size in the compositor's own coordinate space, after scale and transform: a
// 3840x2160 mode at scale 2 is 1920x1080 here. Both are kept, since neither can be derived from
// the other alone.
const protocol::xdg_output_listener xdg_output_events = {
    [](void* data, wl_proxy*, std::int32_t x, std::int32_t y) {
        auto& g = static_cast<output_info*>(data)->geometry;
        g.logical_x = x;
        g.logical_y = y;
    },
    [](void* data, wl_proxy*, std::int32_t width, std::int32_t height) {
        auto& g = static_cast<output_info*>(data)->geometry;
        g.logical_width = width;
        g.logical_height = height;
    },
    [](void*, wl_proxy*) {},
    [](void*, wl_proxy*, const char*) {},
    [](void*, wl_proxy*, const char*) {},
};

const protocol::callback_listener sync_events = {&connection::on_sync_done};

const protocol::seat_listener seat_events = {
    [](void* data, wl_proxy*, std::uint32_t capabilities) {
        // Each event carries the full set of capabilities, so it replaces the old value and a
        // keyboard that was unplugged disappears from it.
        static_cast<connection*>(data)->seat_capabilities = capabilities;
    },
    [](void*, wl_proxy*, const char*) {},
};

// The keymap a keyboard of the seat announces: the descriptor and size.
struct announced_keymap {
    // -1 until a keymap arrives. A descriptor stored here is owned by us, and seat_keymap closes
    // it.
    int fd = -1;
    std::uint32_t size = 0;
    bool xkb = false;
};

const protocol::keyboard_listener keyboard_events = {
    [](void* data, wl_proxy*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto& k = *static_cast<announced_keymap*>(data);
        // A second keymap before the first was read replaces it; without this close the earlier
        // descriptor would leak.
        if (k.fd >= 0) {
            close(k.fd);
        }
        k = {fd, size, format == protocol::keymap_format_xkb_v1};
    },
    [](void*, wl_proxy*, std::uint32_t, wl_proxy*, wl_array*) {},
    [](void*, wl_proxy*, std::uint32_t, wl_proxy*) {},
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
};

// No keymap is anywhere near this; a larger size is not believed.
constexpr std::uint32_t max_keymap_size = 16u << 20;

}  // namespace

std::optional<listening_socket> wayland_display_socket() {
    const std::string path = wayland_display_path();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return std::nullopt;
    }
    return listening_socket{{st.st_dev, st.st_ino}, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::unique_ptr<connection> connection::open(const wayland_library& wl,
                                             std::chrono::steady_clock::time_point deadline) {
    // Taken before connecting. If the compositor is replaced in between, the recorded identity is
    // the old file's and will not match the new one; taken afterwards, it could credit the new
    // file to a connection made to the old.
    const std::optional<listening_socket> compositor = wayland_display_socket();
    const int fd = connect_socket(wayland_display_path());
    if (fd < 0) {
        return nullptr;
    }
    wl_display* d = wl.wl_display_connect_to_fd(fd);
    if (d == nullptr) {
        close(fd);
        return nullptr;
    }
    // From here the connection owns the display, so the early returns below disconnect through the
    // destructor.
    std::unique_ptr<connection> c(new connection(wl, d));
    c->socket_ = socket_identity::of_fd(fd);
    c->compositor_ = compositor;
    // Must be set before the first round trip, because wait_deadline reads it.
    c->call_deadline_ = deadline;
    c->registry_ = wl.wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(d),
                                             protocol::op::display_get_registry, &protocol::registry,
                                             1, 0, nullptr);
    if (c->registry_ == nullptr) {
        return nullptr;
    }
    // Static because libwayland keeps the pointer for as long as the registry proxy lives.
    static const protocol::registry_listener listener = {&connection::on_global,
                                                         &connection::on_global_remove};
    protocol::listen(wl, c->registry_, listener, c.get());
    // The globals; then what the outputs say about themselves. A compositor
    // that does not answer gives a stalled connection, kept so that the next
    // call can tell when it answers again without queueing a new one.
    if ((!c->roundtrip() || !c->settle()) && !c->stalled()) {
        return nullptr;
    }
    return c;
}

// Gives up an inherited connection without running the destructor: this process's copy of the
// socket is closed and the object is deliberately leaked, so libwayland's state is left untouched.
void connection::abandon_after_fork(std::unique_ptr<connection> c) {
    if (c == nullptr) {
        return;
    }
    if (c->socket_) {
        // The identity recorded in open is compared first, since the descriptor number may by now
        // belong to something else in this process.
        c->socket_->close_if_same(c->wl_.wl_display_get_fd(c->display_));
    }
    static_cast<void>(c.release());
}

// Proxies belong to the display, so they are all destroyed before it is disconnected. A sync_ left
// over from a round trip that did not finish is among them.
connection::~connection() {
    for (auto& o : outputs_) {
        if (o->xdg != nullptr) wl_.wl_proxy_destroy(o->xdg);
        if (o->output != nullptr) wl_.wl_proxy_destroy(o->output);
    }
    for (wl_proxy* p : {sync_, pointer, keyboard, shm_, seat_, xdg_manager_, screencopy_, image_copy_, output_sources_,
                        pointer_manager_, keyboard_manager_, registry_}) {
        if (p != nullptr) {
            wl_.wl_proxy_destroy(p);
        }
    }
    wl_.wl_display_disconnect(display_);
}

// Either capture protocol will do; the others are each required. Outputs are not looked at, so a
// connection without a single one can be complete.
bool connection::complete() const {
    return shm_ != nullptr && seat_ != nullptr && xdg_manager_ != nullptr &&
           (screencopy_ != nullptr || image_copy_capture()) && pointer_manager_ != nullptr &&
           keyboard_manager_ != nullptr;
}

// lost_ covers failures that libwayland does not record on the display, such as a failed poll.
bool connection::healthy() const { return !lost_ && wl_.wl_display_get_error(display_) == 0; }

// Each round trip gets a fresh reply_timeout, but the several that settle may make can never
// together run past the deadline of the call.
std::chrono::steady_clock::time_point connection::wait_deadline() const {
    return std::min(std::chrono::steady_clock::now() + reply_timeout, call_deadline_);
}

// Clearing sync_ is the signal that roundtrip and answered wait for.
void connection::on_sync_done(void* data, wl_proxy* callback, std::uint32_t) {
    auto& c = *static_cast<connection*>(data);
    c.wl_.wl_proxy_destroy(callback);  // the compositor destroys its side with this event
    c.sync_ = nullptr;
}

bool connection::roundtrip() {
    // A stalled connection still has a sync outstanding in sync_. Sending another would overwrite
    // that pointer and lose the one answer that tells when the compositor is back.
    if (stalled_ || !healthy()) {
        return false;
    }
    // The compositor handles requests in order, so events answering earlier requests arrive before
    // this callback's done event.
    sync_ = wl_.wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(display_), protocol::op::display_sync,
                                       &protocol::callback, 1, 0, nullptr);
    if (sync_ == nullptr) {
        return false;
    }
    protocol::listen(wl_, sync_, sync_events, this);
    const auto deadline = wait_deadline();
    // The result is ignored because the condition also becomes true on an error; the state is
    // examined below instead.
    dispatch_until([&] { return sync_ == nullptr || !healthy(); }, deadline);
    if (sync_ != nullptr && healthy()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // sync_ stays set, so answered can later wait for the same reply.
            stalled_ = true;
        } else {
            lost_ = true;  // the wait failed for another reason than time
        }
    }
    return sync_ == nullptr && healthy();
}

std::string connection::seat_keymap() {
    // Asking for a keyboard on a seat that has none is a protocol error, which would end the whole
    // connection.
    if (seat_ == nullptr || (seat_capabilities & protocol::seat_capability_keyboard) == 0 || stalled_ ||
        !healthy()) {
        return {};
    }
    wl_proxy* keyboard = wl_.wl_proxy_marshal_flags(seat_, protocol::op::seat_get_keyboard,
                                                    &protocol::keyboard, 1, 0, nullptr);
    if (keyboard == nullptr) {
        return {};
    }
    // On the stack, with its address given to the listener: the proxy has to be destroyed before
    // this function returns.
    announced_keymap announced;
    protocol::listen(wl_, keyboard, keyboard_events, &announced);
    // Sent at once to a new keyboard; the answer to the round trip follows it.
    const bool answered = roundtrip();
    // Destroyed on our side only (release needs version 3): later keymaps
    // for it are dropped by libwayland, which closes their descriptors.
    wl_.wl_proxy_destroy(keyboard);
    std::string text;
    struct stat st {};
    // A size of 1 would be just the NUL. The file must be at least as long as announced, since
    // touching mapped pages beyond its end raises SIGBUS.
    if (answered && announced.xkb && announced.fd >= 0 && announced.size > 1 &&
        announced.size <= max_keymap_size && fstat(announced.fd, &st) == 0 &&
        st.st_size >= static_cast<off_t>(announced.size)) {
        void* map = mmap(nullptr, announced.size, PROT_READ, MAP_PRIVATE, announced.fd, 0);
        if (map != MAP_FAILED) {
            const char* chars = static_cast<const char*>(map);
            // Stops at the first NUL, or at the announced size when there is none: the four bytes
            // "abc" and NUL give a text of three.
            text.assign(chars, strnlen(chars, announced.size));
            munmap(map, announced.size);
        }
    }
    // The descriptor is ours even when the keymap was refused or the round trip failed.
    if (announced.fd >= 0) {
        close(announced.fd);
    }
    return text;
}

// Waits for the sync a stalled round trip left behind and sends nothing itself. With none pending
// it returns at once, telling only whether the connection is healthy.
bool connection::answered(std::chrono::steady_clock::time_point deadline) {
    dispatch_until([&] { return sync_ == nullptr || !healthy(); }, deadline);
    return sync_ == nullptr && healthy();
}

void connection::throw_if_out_of_memory() {
    if (out_of_memory_) {
        // Cleared before throwing, so one failed allocation is reported once and later calls can
        // go on.
        out_of_memory_ = false;
        throw std::bad_alloc();
    }
}

// The round trip comes first because it delivers the added and removed globals that settle then
// acts on.
bool connection::refresh() { return roundtrip() && settle(); }

// Binds the xdg-output of outputs that lack one and drops the outputs that
// went away; once more round the compositor when that sent anything.
bool connection::settle() {
    // Outputs may change again during each round trip; four passes keep this finite. A change
    // still open after the last pass leaves the flag set for the next call.
    for (int round = 0; round < 4 && outputs_changed_; ++round) {
        // Reset before the pass, so that a change reported during the round trip below is not
        // wiped out.
        outputs_changed_ = false;
        bool sent = false;
        for (auto it = outputs_.begin(); it != outputs_.end();) {
            output_info& o = **it;
            if (o.removed) {
                if (o.xdg != nullptr) {
                    wl_.wl_proxy_marshal_flags(o.xdg, protocol::op::xdg_output_destroy, nullptr,
                                               wl_.wl_proxy_get_version(o.xdg), marshal_destroy);
                }
                // The release request exists from version 3 on; an older output can only be
                // forgotten on our side.
                if (o.version >= 3) {
                    wl_.wl_proxy_marshal_flags(o.output, protocol::op::output_release, nullptr,
                                               o.version, marshal_destroy);
                } else {
                    wl_.wl_proxy_destroy(o.output);
                }
                // Only after both proxies are gone, because their listeners point at this
                // output_info.
                it = outputs_.erase(it);
                sent = true;
                continue;
            }
            // Without the manager the output is left as it is; when the manager is announced,
            // add_global sets outputs_changed_ and a later pass comes back to it.
            if (o.xdg == nullptr && xdg_manager_ != nullptr) {
                describe(o);
                sent = true;
            }
            ++it;
        }
        // The position and size of a new xdg-output arrive as events, so they are known only after
        // this. With nothing sent there is nothing to wait for.
        if (sent && !roundtrip()) {
            return false;
        }
    }
    return true;
}

void connection::describe(output_info& o) {
    o.xdg = wl_.wl_proxy_marshal_flags(xdg_manager_, protocol::op::xdg_output_manager_get_xdg_output,
                                       &protocol::xdg_output,
                                       wl_.wl_proxy_get_version(xdg_manager_), 0, nullptr, o.output);
    if (o.xdg != nullptr) {
        // The address stays valid when outputs_ grows, since the vector holds pointers and the
        // output_info itself does not move.
        protocol::listen(wl_, o.xdg, xdg_output_events, &o);
    }
}

std::vector<output_geometry> connection::geometries() const {
    std::vector<output_geometry> out;
    out.reserve(outputs_.size());
    for (const auto& o : outputs_) {
        out.push_back(o->geometry);
    }
    return out;
}

wl_proxy* connection::bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version) {
    // The version appears twice: once for the new proxy and once in the request, which also names
    // the interface because a registry bind does not imply a type. The final null stands for the
    // new object's id.
    return wl_.wl_proxy_marshal_flags(registry_, protocol::op::registry_bind, &interface, version, 0,
                                      name, interface.name, version, nullptr);
}

void connection::add_output(std::uint32_t name, std::uint32_t version) {
    auto o = std::make_unique<output_info>();
    o->global_name = name;
    // Capped at the version our interface table describes, so the compositor sends no event the
    // table lacks: 4 offered against a table of 3 binds 3.
    o->version = std::min<std::uint32_t>(version, protocol::output.version);
    o->output = bind(name, protocol::output, o->version);
    if (o->output == nullptr) {
        return;
    }
    protocol::listen(wl_, o->output, output_events, o.get());
    outputs_.push_back(std::move(o));
    // The xdg-output is left to settle, as the manager may be announced after this output.
    outputs_changed_ = true;
}

void connection::on_global(void* data, wl_proxy*, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
    auto& c = *static_cast<connection*>(data);
    try {
        c.add_global(name, interface, version);
    } catch (const std::bad_alloc&) {
        c.out_of_memory_ = true;  // that global is left unbound
    }
}

void connection::add_global(std::uint32_t name, const char* interface, std::uint32_t version) {
    connection& c = *this;
    const std::string_view what(interface);
    // Binds the first matching global and ignores duplicates, since a filled slot is never
    // replaced.
    auto once = [&](wl_proxy*& slot, const wl_interface& i, std::uint32_t at_least) {
        if (slot == nullptr && what == i.name && version >= at_least) {
            slot = c.bind(name, i, std::min<std::uint32_t>(version, static_cast<std::uint32_t>(i.version)));
        }
    };
    if (what == protocol::output.name) {
        c.add_output(name, version);
        return;
    }
    once(c.shm_, protocol::shm, 1);
    // Checking the slot first means the listener is attached only to a seat bound just now; a
    // proxy accepts just one listener.
    if (c.seat_ == nullptr && what == protocol::seat.name) {
        once(c.seat_, protocol::seat, 1);
        if (c.seat_ != nullptr) {
            protocol::listen(wl_, c.seat_, seat_events, this);
        }
    }
    once(c.xdg_manager_, protocol::xdg_output_manager, 1);
    once(c.screencopy_, protocol::screencopy_manager, 1);
    once(c.image_copy_, protocol::image_copy_manager, 1);
    once(c.output_sources_, protocol::output_source_manager, 1);
    once(c.pointer_manager_, protocol::virtual_pointer_manager, 1);
    once(c.keyboard_manager_, protocol::virtual_keyboard_manager, 1);
    if (what == protocol::xdg_output_manager.name) {
        c.outputs_changed_ = true;  // outputs listed before it get their xdg-output now
    }
}

// Only marks the output, because this runs inside dispatch; settle sends the destroy requests. The
// name of any other global matches nothing here, and its proxy stays bound.
void connection::on_global_remove(void* data, wl_proxy*, std::uint32_t name) {
    auto& c = *static_cast<connection*>(data);
    for (auto& o : c.outputs_) {
        if (o->global_name == name) {
            o->removed = true;
            c.outputs_changed_ = true;
        }
    }
}

bool connection::wait_once(std::chrono::steady_clock::time_point deadline) {
    // Thrown only here, once a read begun is finished or cancelled.
    const bool ok = read_once(deadline);
    throw_if_out_of_memory();
    return ok;
}

bool connection::read_once(std::chrono::steady_clock::time_point deadline) {
    return read_events_until(wl_, display_, deadline);
}

// True means that waiting may go on, not that an event came, so callers loop on a condition of
// their own.
bool read_events_until(const wayland_library& wl, wl_display* display,
                       std::chrono::steady_clock::time_point deadline) {
    if (wl.wl_display_dispatch_pending(display) < 0) {
        return false;
    }
    // Preparing fails while events are queued, and polling then could sleep over an answer already
    // here. Once it succeeds, each path must read or cancel, or other threads reading this display
    // would wait for us.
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
    // Less than a whole millisecond counts as none. Queued events have been dispatched and
    // requests flushed even then.
    if (left.count() <= 0) {
        wl.wl_display_cancel_read(display);
        return false;
    }
    pollfd p{wl.wl_display_get_fd(display), POLLIN, 0};
    // The extra millisecond makes up for the truncation: 2.7 ms left becomes 2 and polls for 3.
    // The cap keeps the value within an int; a longer wait returns true after a minute and the
    // caller comes round again.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (ready <= 0) {
        // errno is looked at before the cancel, which may change it.
        const bool interrupted = ready < 0 && errno == EINTR;
        wl.wl_display_cancel_read(display);
        return ready == 0 || interrupted;
    }
    if (wl.wl_display_read_events(display) < 0) {
        return false;
    }
    // Reading only queues the events; the handlers run here.
    return wl.wl_display_dispatch_pending(display) >= 0;
}

}  // namespace melvora::platform::wayland
