// The wlroots desktop of wlroots_desktop.hpp: the connection kept per
// process, replaced when lost or after fork, monitors and capture over it,
// and the backend's entry in the choice of Linux backends.
#include "platform/wlroots/wlroots_desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/backends.hpp"
#include "platform/wayland/wayland_library.hpp"

namespace melvora::platform {
namespace wlroots {

bool wlroots_desktop::available() {
    const auto now = std::chrono::steady_clock::now();
    call_deadline_ = now + call_budget;
    if (connection_ != nullptr && owner_pid_ != getpid()) {
        after_fork();
    }
    if (connection_ != nullptr && connection_->stalled()) {
        connection_->begin_call(call_deadline_);
        if (connection_->answered(std::min(now + reply_timeout, call_deadline_))) {
            drop();  // it answers again: a connection of its own for this call
        } else if (!connection_->healthy()) {
            drop();
        } else {
            // Still not answering: no screen, rather than another backend's
            // answer (the XWayland of a stopped compositor waits on it too).
            return connection_->complete();
        }
    }
    connection* c = current();
    return c != nullptr && c->complete();
}

template <class Body>
bool wlroots_desktop::on_compositor(Body&& body) {
    // One attempt per call on a compositor that does not answer; a connection
    // from an earlier call that turns out lost is replaced once.
    bool may_retry = connection_ != nullptr && owner_pid_ == getpid() && connection_->healthy() &&
                     !connection_->stalled();
    while (connection* c = current()) {
        if (c->stalled()) {
            return false;
        }
        body(*c);
        if (c->stalled()) {
            return false;
        }
        if (c->healthy()) {
            return true;
        }
        drop();
        if (!may_retry) {
            return false;
        }
        may_retry = false;
    }
    return false;
}

connection* wlroots_desktop::current() {
    if (connection_ != nullptr && owner_pid_ != getpid()) {
        after_fork();
    }
    if (connection_ != nullptr && !connection_->healthy()) {
        drop();
    }
    if (connection_ != nullptr) {
        connection_->begin_call(call_deadline_);
        return connection_.get();
    }
    if (std::chrono::steady_clock::now() >= call_deadline_) {
        return nullptr;
    }
    const wayland_library* wl = loaded_wayland_library();
    if (wl == nullptr) {
        return nullptr;
    }
    // A compositor known to lack the protocols is not asked again while its
    // socket is the same file: GNOME's and KDE's calls never wait on it.
    const std::optional<listening_socket> socket = wayland_display_socket();
    if (socket && socket == not_wlroots_) {
        return nullptr;
    }
    std::unique_ptr<connection> c = connection::open(*wl, call_deadline_);
    if (c == nullptr) {
        return nullptr;
    }
    if (!c->stalled() && !c->complete()) {
        not_wlroots_ = c->compositor();
        return nullptr;
    }
    connection_ = std::move(c);
    owner_pid_ = getpid();
    if (!connection_->stalled() && !orphaned_buttons_.empty()) {
        release_orphaned(*connection_);
    }
    return connection_.get();
}

void wlroots_desktop::drop() {
    if (connection_ != nullptr && !held_buttons_.empty()) {
        orphaned_buttons_ = held_buttons_;
        orphaned_on_ = connection_->compositor();
    }
    connection_.reset();
    held_keys_.clear();
    held_buttons_.clear();
    keymap_.reset();
    mods_ = {};
}

void wlroots_desktop::after_fork() {
    // A forked child shares its parent's socket: it lets go of it without a
    // word on it, and opens its own. What the parent holds pressed is the
    // parent's to release.
    connection::abandon_after_fork(std::move(connection_));
    held_keys_.clear();
    held_buttons_.clear();
    orphaned_buttons_.clear();
    orphaned_on_.reset();
    keymap_.reset();
    mods_ = {};
}

layout wlroots_desktop::current_layout(connection& c, std::vector<output_geometry>& geometries) {
    if (!c.refresh()) {
        geometries.clear();
        return {};
    }
    geometries = c.geometries();
    return place(geometries);
}

rect wlroots_desktop::virtual_screen() {
    rect r;
    on_compositor([&](connection& c) {
        std::vector<output_geometry> g;
        r = bounds(current_layout(c, g));
    });
    return r;
}

std::vector<monitor> wlroots_desktop::monitors() {
    std::vector<monitor> out;
    on_compositor([&](connection& c) {
        out.clear();
        std::vector<output_geometry> g;
        const layout l = current_layout(c, g);
        for (std::size_t i = 0; i < l.outputs.size(); ++i) {
            const rect& s = l.outputs[i].screen;
            out.push_back({s.left, s.top, s.width, s.height,
                           static_cast<std::uint8_t>(i == l.primary ? 1 : 0)});
        }
    });
    return out;
}

void wlroots_desktop::capture(const rect& area, std::uint8_t* bgra) {
    if (!on_compositor([&](connection& c) { capture_from(c, area, bgra); })) {
        std::memset(bgra, 0, static_cast<std::size_t>(area.width) * area.height * 4);
    }
}

void wlroots_desktop::send_input(std::span<const input_record> records) {
    on_compositor([&](connection& c) {
        if (!ensure_devices(c)) {
            return;
        }
        if (std::any_of(records.begin(), records.end(),
                        [](const input_record& r) { return r.type == input_record::kind::key; })) {
            follow_layout();
        }
        for (const input_record& r : records) {
            if (c.stalled()) {
                return;
            }
            if (r.type == input_record::kind::mouse) {
                if ((r.mouse.flags & mouse_flags::move) != 0) {
                    move_pointer(c, r.mouse);
                }
                press_buttons(c, r.mouse.flags);
            } else {
                send_key(c, r.key);
            }
        }
        c.roundtrip();
    });
}

void wlroots_desktop::mouse_button(std::uint32_t flags) {
    on_compositor([&](connection& c) {
        if (ensure_devices(c)) {
            press_buttons(c, flags);
            c.roundtrip();
        }
    });
}

}  // namespace wlroots

namespace {

// Never destroyed: the connection is the process's until it ends, and the
// kernel closes the socket.
wlroots::wlroots_desktop* made_wlroots_desktop = nullptr;

}  // namespace

desktop* wlroots_backend() {
    static wlroots::wlroots_desktop* const d = made_wlroots_desktop = new wlroots::wlroots_desktop;
    return d->available() ? d : nullptr;
}

void release_held_wlroots() noexcept { release_held_at_exit(made_wlroots_desktop); }

}  // namespace melvora::platform
