// OS calls: none of its own (the socket and the bounded reads are the
// wlroots backend's, wayland/connection.hpp); libwayland-client through the
// loaded table (wayland/wayland_library.hpp). Interfaces: wl_registry, wl_output (4),
// zxdg_output_manager_v1 (3), kde_output_order_v1 (1), all open to every
// client of KWin.
#include "platform/kde/outputs.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/wayland/connection.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wayland/wayland_library.hpp"

namespace melvora::platform::kde {
namespace {

using wayland::wl_proxy;
using wayland::wl_display;
using wayland::wl_interface;
using wayland::wl_message;
namespace protocol = wayland::protocol;

// kde_output_order_v1: the output names, primary first, then done. Written
// from the protocol's published message list.
const wl_interface* no_types[] = {nullptr};
const wl_message order_requests[] = {{"destroy", "", no_types}};
const wl_message order_events[] = {{"output", "s", no_types}, {"done", "", no_types}};
const wl_interface output_order = {"kde_output_order_v1", 1, 1, order_requests, 2, order_events};

struct order_listener {
    void (*output)(void* data, wl_proxy*, const char* name);
    void (*done)(void* data, wl_proxy*);
};

// A round trip that gives up at `deadline`: libwayland's own waits without
// limit, and a stopped KWin would then hold the caller, and the interpreter
// lock with it, for good. The connection is this call's alone and is closed
// after, so one that ran out is simply dropped.
bool roundtrip_until(const wayland::wayland_library& wl, wl_display* display,
                     std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    wl_proxy* sync = wl.wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(display), protocol::op::display_sync,
                                               &protocol::callback, 1, 0, nullptr);
    if (sync == nullptr) {
        return false;
    }
    static const protocol::callback_listener sync_events = {
        [](void* data, wl_proxy*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    protocol::listen(wl, sync, sync_events, &done);
    while (!done && std::chrono::steady_clock::now() < deadline &&
           wayland::read_events_until(wl, display, deadline)) {
    }
    wl.wl_proxy_destroy(sync);
    return done;
}

struct one_output {
    wl_proxy* output = nullptr;
    wl_proxy* xdg = nullptr;
    std::string name;
    wayland::output_geometry geometry;
};

// One short-lived connection and what it learnt; everything is destroyed
// with it, nothing is sent on the way out.
struct session {
    const wayland::wayland_library& wl;
    wl_display* display = nullptr;
    wl_proxy* registry = nullptr;
    wl_proxy* xdg_manager = nullptr;
    wl_proxy* order = nullptr;
    std::vector<std::unique_ptr<one_output>> outputs;
    std::vector<std::string> order_names, order_pending;
    bool out_of_memory = false;

    explicit session(const wayland::wayland_library& w) : wl(w) {}
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session() {
        for (auto& o : outputs) {
            if (o->xdg != nullptr) wl.wl_proxy_destroy(o->xdg);
            if (o->output != nullptr) wl.wl_proxy_destroy(o->output);
        }
        for (wl_proxy* p : {xdg_manager, order, registry}) {
            if (p != nullptr) wl.wl_proxy_destroy(p);
        }
        if (display != nullptr) wl.wl_display_disconnect(display);
    }

    wl_proxy* bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version) {
        return wl.wl_proxy_marshal_flags(registry, protocol::op::registry_bind, &interface, version, 0, name,
                                         interface.name, version, nullptr);
    }
};

const protocol::output_listener output_events = {
    [](void* data, wl_proxy*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t transform) { static_cast<one_output*>(data)->geometry.transform = transform & 7; },
    [](void* data, wl_proxy*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
        if ((flags & protocol::mode_current) != 0) {
            auto& g = static_cast<one_output*>(data)->geometry;
            g.mode_width = width;
            g.mode_height = height;
        }
    },
    [](void*, wl_proxy*) {},
    [](void*, wl_proxy*, std::int32_t) {},
    [](void* data, wl_proxy*, const char* name) { static_cast<one_output*>(data)->name = name; },
    [](void*, wl_proxy*, const char*) {},
};

const protocol::xdg_output_listener xdg_output_events = {
    [](void* data, wl_proxy*, std::int32_t x, std::int32_t y) {
        auto& g = static_cast<one_output*>(data)->geometry;
        g.logical_x = x;
        g.logical_y = y;
    },
    [](void* data, wl_proxy*, std::int32_t width, std::int32_t height) {
        auto& g = static_cast<one_output*>(data)->geometry;
        g.logical_width = width;
        g.logical_height = height;
    },
    [](void*, wl_proxy*) {},
    [](void*, wl_proxy*, const char*) {},
    [](void*, wl_proxy*, const char*) {},
};

const order_listener order_events_listener = {
    [](void* data, wl_proxy*, const char* name) {
        auto& s = *static_cast<session*>(data);
        try {
            s.order_pending.emplace_back(name);
        } catch (const std::bad_alloc&) {
            s.out_of_memory = true;
        }
    },
    [](void* data, wl_proxy*) {
        auto& s = *static_cast<session*>(data);
        s.order_names.swap(s.order_pending);
        s.order_pending.clear();
    },
};

void on_global(void* data, wl_proxy*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto& s = *static_cast<session*>(data);
    const std::string_view what(interface);
    try {
        if (what == protocol::output.name && version >= 4) {
            // Version 4 for the output's name, which is what KWin's other
            // interfaces (screenshots, output order) call it by.
            auto o = std::make_unique<one_output>();
            o->output = s.bind(name, protocol::output, 4);
            if (o->output != nullptr) {
                protocol::listen(s.wl, o->output, output_events, o.get());
                s.outputs.push_back(std::move(o));
            }
        } else if (what == protocol::xdg_output_manager.name && s.xdg_manager == nullptr && version >= 2) {
            s.xdg_manager = s.bind(name, protocol::xdg_output_manager, std::min<std::uint32_t>(version, 3));
        } else if (what == output_order.name && s.order == nullptr) {
            s.order = s.bind(name, output_order, 1);
            if (s.order != nullptr) {
                s.wl.wl_proxy_add_listener(
                    s.order, reinterpret_cast<void (**)(void)>(const_cast<order_listener*>(&order_events_listener)),
                    &s);
            }
        }
    } catch (const std::bad_alloc&) {
        s.out_of_memory = true;
    }
}

}  // namespace

std::optional<kde_outputs> read_outputs() {
    const wayland::wayland_library* wl = wayland::loaded_wayland_library();
    if (wl == nullptr) {
        return std::nullopt;
    }
    // Non-blocking, as the wlroots backend connects: a stopped KWin whose
    // queue of connections is full would hold a blocking connect.
    const int fd = wayland::connect_socket(wayland::wayland_display_path());
    if (fd < 0) {
        return std::nullopt;
    }
    session s(*wl);
    s.display = wl->wl_display_connect_to_fd(fd);
    if (s.display == nullptr) {
        close(fd);
        return std::nullopt;
    }
    s.registry = wl->wl_proxy_marshal_flags(reinterpret_cast<wl_proxy*>(s.display),
                                            protocol::op::display_get_registry, &protocol::registry, 1, 0, nullptr);
    if (s.registry == nullptr) {
        return std::nullopt;
    }
    static const protocol::registry_listener registry_events = {&on_global, [](void*, wl_proxy*, std::uint32_t) {}};
    protocol::listen(*wl, s.registry, registry_events, &s);
    // Three round trips share one deadline, within what a call may cost
    // against a desktop that does not answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (!roundtrip_until(*wl, s.display, deadline)) {
        return std::nullopt;
    }
    if (s.xdg_manager != nullptr) {
        for (auto& o : s.outputs) {
            o->xdg = wl->wl_proxy_marshal_flags(s.xdg_manager, protocol::op::xdg_output_manager_get_xdg_output,
                                                &protocol::xdg_output, wl->wl_proxy_get_version(s.xdg_manager), 0,
                                                nullptr, o->output);
            if (o->xdg != nullptr) {
                protocol::listen(*wl, o->xdg, xdg_output_events, o.get());
            }
        }
    }
    // The outputs' events and the order; then the xdg-outputs' answers.
    if (!roundtrip_until(*wl, s.display, deadline) || !roundtrip_until(*wl, s.display, deadline)) {
        return std::nullopt;
    }
    if (s.out_of_memory) {
        throw std::bad_alloc();
    }

    // Listed in KWin's order; outputs it does not name (none, normally)
    // after those it does, as the compositor listed them.
    std::vector<std::size_t> order;
    for (const std::string& name : s.order_names) {
        for (std::size_t i = 0; i < s.outputs.size(); ++i) {
            if (s.outputs[i]->name == name && std::find(order.begin(), order.end(), i) == order.end()) {
                order.push_back(i);
            }
        }
    }
    for (std::size_t i = 0; i < s.outputs.size(); ++i) {
        if (std::find(order.begin(), order.end(), i) == order.end()) {
            order.push_back(i);
        }
    }
    kde_outputs out;
    for (std::size_t i : order) {
        const one_output& o = *s.outputs[i];
        if (o.geometry.logical_width <= 0 || o.geometry.logical_height <= 0 || o.geometry.mode_width <= 0 ||
            o.geometry.mode_height <= 0) {
            continue;
        }
        out.geometries.push_back(o.geometry);
        out.names.push_back(o.name);
    }
    if (out.geometries.empty()) {
        return out;
    }
    // Without KWin's order (another compositor) the layout's own rule picks
    // the primary; with it, its first output is moved to the logical origin,
    // where that rule finds it.
    if (s.order != nullptr && !s.order_names.empty()) {
        out.logical_origin_x = out.geometries[0].logical_x;
        out.logical_origin_y = out.geometries[0].logical_y;
        for (auto& g : out.geometries) {
            g.logical_x -= out.logical_origin_x;
            g.logical_y -= out.logical_origin_y;
        }
    }
    out.placed = wayland::place(out.geometries);
    return out;
}

std::optional<logical_point> logical_point_of(const kde_outputs& o, std::int64_t x, std::int64_t y) {
    const wayland::layout& l = o.placed;
    if (l.empty()) {
        return std::nullopt;
    }
    std::size_t best = 0;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    std::int64_t px = 0, py = 0;
    for (std::size_t i = 0; i < l.outputs.size(); ++i) {
        const rect& s = l.outputs[i].screen;
        const std::int64_t cx = std::clamp<std::int64_t>(x, s.left, std::int64_t{s.left} + s.width - 1);
        const std::int64_t cy = std::clamp<std::int64_t>(y, s.top, std::int64_t{s.top} + s.height - 1);
        const std::int64_t distance = std::abs(cx - x) + std::abs(cy - y);
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
            px = cx - s.left;
            py = cy - s.top;
        }
    }
    // KWin draws logical point p of the output at physical p * scale; the
    // centre of the physical pixel is the point that no rounding moves off
    // it. KWin keeps the pointer at least one logical pixel inside an
    // output's right and bottom edges: above scale 1 the device pixels past
    // that are out of reach, and a move there goes to the nearest one in
    // reach.
    const wayland::placed_output& p = l.outputs[best];
    const wayland::output_geometry& g = o.geometries[p.source];
    const double lx = std::min((double(px) + 0.5) / p.scale, g.logical_width - 1.0);
    const double ly = std::min((double(py) + 0.5) / p.scale, g.logical_height - 1.0);
    return logical_point{best, o.logical_origin_x + g.logical_x + lx, o.logical_origin_y + g.logical_y + ly};
}

logical_point centre_of(const kde_outputs& o, std::size_t output) {
    const wayland::output_geometry& g = o.geometries[o.placed.outputs[output].source];
    return {output, o.logical_origin_x + g.logical_x + g.logical_width / 2.0,
            o.logical_origin_y + g.logical_y + g.logical_height / 2.0};
}

}  // namespace melvora::platform::kde
