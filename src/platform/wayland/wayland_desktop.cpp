#include "platform/wayland/wayland_desktop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/linux/backends.hpp"
#include "platform/wayland/wayland_client.hpp"

namespace melvora::platform {
namespace wayland {

bool wayland_desktop::available() {
    connection* c = current();
    return c != nullptr && c->complete();
}

template <class Body>
bool wayland_desktop::on_compositor(Body&& body) {
    bool may_retry = connection_ != nullptr && owner_pid_ == getpid() && connection_->healthy();
    while (connection* c = current()) {
        body(*c);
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

connection* wayland_desktop::current() {
    if (connection_ != nullptr && (owner_pid_ != getpid() || !connection_->healthy())) {
        // A forked child shares its parent's socket: it lets go of it
        // without a word on it, and opens its own.
        drop();
    }
    if (connection_ != nullptr) {
        return connection_.get();
    }
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    const client_library* wl = loaded_client_library();
    if (wl == nullptr) {
        return nullptr;
    }
    // A compositor that could not be reached, or that lacks what the module
    // needs, is asked again at most once a second while $WAYLAND_DISPLAY
    // names the same one: every call would otherwise reconnect.
    const auto now = std::chrono::steady_clock::now();
    if (failed_name_ && *failed_name_ == name && now - failed_at_ < std::chrono::seconds(1)) {
        return nullptr;
    }
    connection_ = connection::open(*wl);
    if (connection_ == nullptr || !connection_->complete()) {
        connection_.reset();
        failed_name_ = name;
        failed_at_ = now;
        return nullptr;
    }
    failed_name_.reset();
    owner_pid_ = getpid();
    return connection_.get();
}

void wayland_desktop::drop() {
    connection_.reset();
    held_keys_.clear();
    locked_mods_ = 0;
}

layout wayland_desktop::current_layout(connection& c, std::vector<output_geometry>& geometries) {
    if (!c.refresh()) {
        geometries.clear();
        return {};
    }
    geometries = c.geometries();
    return place(geometries);
}

rect wayland_desktop::virtual_screen() {
    rect r;
    on_compositor([&](connection& c) {
        std::vector<output_geometry> g;
        r = bounds(current_layout(c, g));
    });
    return r;
}

std::vector<monitor> wayland_desktop::monitors() {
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

void wayland_desktop::capture(const rect& area, std::uint8_t* bgra) {
    if (!on_compositor([&](connection& c) { capture_from(c, area, bgra); })) {
        std::memset(bgra, 0, static_cast<std::size_t>(area.width) * area.height * 4);
    }
}

void wayland_desktop::send_input(std::span<const input_record> records) {
    on_compositor([&](connection& c) {
        if (!ensure_devices(c)) {
            return;
        }
        for (const input_record& r : records) {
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

void wayland_desktop::mouse_button(std::uint32_t flags) {
    on_compositor([&](connection& c) {
        if (ensure_devices(c)) {
            press_buttons(c, flags);
            c.roundtrip();
        }
    });
}

}  // namespace wayland

desktop* wlroots_backend() {
    // Never destroyed: the connection is the process's until it ends, and
    // the kernel closes the socket.
    static wayland::wayland_desktop* const d = new wayland::wayland_desktop;
    return d->available() ? d : nullptr;
}

}  // namespace melvora::platform
