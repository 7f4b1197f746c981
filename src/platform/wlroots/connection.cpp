// The kept connection of connection.hpp: the globals bound as they are
// announced, outputs coming and going, the bounded round trip whose missed
// reply stalls the connection, and the seat's keymap.
#include "platform/wlroots/connection.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/wayland/protocol.hpp"

namespace melvora::platform::wlroots {
namespace {

const protocol::callback_listener sync_events = {&connection::on_sync_done};

const protocol::seat_listener seat_events = {
    [](void* data, wl_proxy*, std::uint32_t capabilities) {
        static_cast<connection*>(data)->seat_capabilities = capabilities;
    },
    [](void*, wl_proxy*, const char*) {},
};

// The keymap a keyboard of the seat announces: the descriptor and size.
struct announced_keymap {
    int fd = -1;
    std::uint32_t size = 0;
    bool xkb = false;
};

const protocol::keyboard_listener keyboard_events = {
    [](void* data, wl_proxy*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto& k = *static_cast<announced_keymap*>(data);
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

std::unique_ptr<connection> connection::open(const wayland_library& wl,
                                             std::chrono::steady_clock::time_point deadline) {
    const std::optional<listening_socket> compositor = wayland_display_socket();
    wl_display* d = connect_display(wl);
    if (d == nullptr) {
        return nullptr;
    }
    std::unique_ptr<connection> c(new connection(wl, d));
    c->socket_ = socket_identity::of_fd(wl.wl_display_get_fd(d));
    c->compositor_ = compositor;
    c->call_deadline_ = deadline;
    c->registry_ = get_registry(wl, d);
    if (c->registry_ == nullptr) {
        return nullptr;
    }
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

void connection::abandon_after_fork(std::unique_ptr<connection> c) {
    if (c == nullptr) {
        return;
    }
    if (c->socket_) {
        c->socket_->close_if_same(c->wl_.wl_display_get_fd(c->display_));
    }
    static_cast<void>(c.release());
}

connection::~connection() {
    for (auto& o : outputs_) {
        forget_output(wl_, *o);
    }
    for (wl_proxy* p : {sync_, pointer, keyboard, shm_, seat_, xdg_manager_, screencopy_, image_copy_, output_sources_,
                        pointer_manager_, keyboard_manager_, registry_}) {
        if (p != nullptr) {
            wl_.wl_proxy_destroy(p);
        }
    }
    wl_.wl_display_disconnect(display_);
}

bool connection::complete() const {
    return shm_ != nullptr && seat_ != nullptr && xdg_manager_ != nullptr &&
           (screencopy_ != nullptr || image_copy_capture()) && pointer_manager_ != nullptr &&
           keyboard_manager_ != nullptr;
}

bool connection::healthy() const { return !lost_ && wl_.wl_display_get_error(display_) == 0; }

std::chrono::steady_clock::time_point connection::wait_deadline() const {
    return std::min(std::chrono::steady_clock::now() + reply_timeout, call_deadline_);
}

void connection::on_sync_done(void* data, wl_proxy* callback, std::uint32_t) {
    auto& c = *static_cast<connection*>(data);
    c.wl_.wl_proxy_destroy(callback);  // the compositor destroys its side with this event
    c.sync_ = nullptr;
}

bool connection::roundtrip() {
    if (stalled_ || !healthy()) {
        return false;
    }
    sync_ = send_sync(wl_, display_, sync_events, this);
    if (sync_ == nullptr) {
        return false;
    }
    const auto deadline = wait_deadline();
    dispatch_until([&] { return sync_ == nullptr || !healthy(); }, deadline);
    if (sync_ != nullptr && healthy()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            stalled_ = true;
        } else {
            lost_ = true;  // the wait failed for another reason than time
        }
    }
    return sync_ == nullptr && healthy();
}

std::string connection::seat_keymap() {
    if (seat_ == nullptr || (seat_capabilities & protocol::seat_capability_keyboard) == 0 || stalled_ ||
        !healthy()) {
        return {};
    }
    wl_proxy* keyboard = wl_.wl_proxy_marshal_flags(seat_, protocol::op::seat_get_keyboard,
                                                    &protocol::keyboard, 1, 0, nullptr);
    if (keyboard == nullptr) {
        return {};
    }
    announced_keymap announced;
    protocol::listen(wl_, keyboard, keyboard_events, &announced);
    // Sent at once to a new keyboard; the answer to the round trip follows it.
    const bool answered = roundtrip();
    // Destroyed on our side only (release needs version 3): later keymaps
    // for it are dropped by libwayland, which closes their descriptors.
    wl_.wl_proxy_destroy(keyboard);
    std::string text;
    struct stat st {};
    if (answered && announced.xkb && announced.fd >= 0 && announced.size > 1 &&
        announced.size <= max_keymap_size && fstat(announced.fd, &st) == 0 &&
        st.st_size >= static_cast<off_t>(announced.size)) {
        void* map = mmap(nullptr, announced.size, PROT_READ, MAP_PRIVATE, announced.fd, 0);
        if (map != MAP_FAILED) {
            const char* chars = static_cast<const char*>(map);
            text.assign(chars, strnlen(chars, announced.size));
            munmap(map, announced.size);
        }
    }
    if (announced.fd >= 0) {
        close(announced.fd);
    }
    return text;
}

bool connection::answered(std::chrono::steady_clock::time_point deadline) {
    dispatch_until([&] { return sync_ == nullptr || !healthy(); }, deadline);
    return sync_ == nullptr && healthy();
}

void connection::throw_if_out_of_memory() {
    if (out_of_memory_) {
        out_of_memory_ = false;
        throw std::bad_alloc();
    }
}

bool connection::refresh() { return roundtrip() && settle(); }

// Binds the xdg-output of outputs that lack one and drops the outputs that
// went away; once more round the compositor when that sent anything.
bool connection::settle() {
    for (int round = 0; round < 4 && outputs_changed_; ++round) {
        outputs_changed_ = false;
        bool sent = false;
        for (auto it = outputs_.begin(); it != outputs_.end();) {
            output_info& o = **it;
            if (o.removed) {
                release_output(wl_, o);
                it = outputs_.erase(it);
                sent = true;
                continue;
            }
            if (o.xdg == nullptr && xdg_manager_ != nullptr) {
                describe_output(wl_, xdg_manager_, o);
                sent = true;
            }
            ++it;
        }
        if (sent && !roundtrip()) {
            return false;
        }
    }
    return true;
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
    return bind_global(wl_, registry_, name, interface, version);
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
    auto once = [&](wl_proxy*& slot, const wl_interface& i, std::uint32_t at_least) {
        if (slot == nullptr && what == i.name && version >= at_least) {
            slot = c.bind(name, i, std::min<std::uint32_t>(version, static_cast<std::uint32_t>(i.version)));
        }
    };
    if (what == protocol::output.name) {
        if (auto o = bind_output(wl_, registry_, name, version)) {
            outputs_.push_back(std::move(o));
            outputs_changed_ = true;
        }
        return;
    }
    once(c.shm_, protocol::shm, 1);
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
    const bool ok = read_events_until(wl_, display_, deadline);
    throw_if_out_of_memory();
    return ok;
}

}  // namespace melvora::platform::wlroots
