// OS calls: none of its own (the socket, the bounded round trip and the
// output reader are the Wayland client's: wayland/display.hpp,
// wayland/outputs.hpp); libwayland-client through the loaded table
// (wayland/wayland_library.hpp). Interfaces: wl_registry, wl_output (4),
// zxdg_output_manager_v1 (3), kde_output_order_v1 (1), all open to every
// client of KWin.
#include "platform/kde/outputs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "platform/wayland/display.hpp"
#include "platform/wayland/outputs.hpp"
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

// One short-lived connection and what it learnt; everything is destroyed
// with it, nothing is sent on the way out.
struct session {
    const wayland::wayland_library& wl;
    wl_display* display = nullptr;
    wl_proxy* registry = nullptr;
    wl_proxy* xdg_manager = nullptr;
    wl_proxy* order = nullptr;
    std::vector<std::unique_ptr<wayland::output_info>> outputs;
    std::vector<std::string> order_names, order_pending;
    bool out_of_memory = false;

    explicit session(const wayland::wayland_library& w) : wl(w) {}
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session() {
        for (auto& o : outputs) {
            wayland::forget_output(wl, *o);
        }
        for (wl_proxy* p : {xdg_manager, order, registry}) {
            if (p != nullptr) wl.wl_proxy_destroy(p);
        }
        if (display != nullptr) wl.wl_display_disconnect(display);
    }

    wl_proxy* bind(std::uint32_t name, const wl_interface& interface, std::uint32_t version) {
        return wayland::bind_global(wl, registry, name, interface, version);
    }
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
            if (auto o = wayland::bind_output(s.wl, s.registry, name, 4)) {
                s.outputs.push_back(std::move(o));
            }
        } else if (what == protocol::xdg_output_manager.name && s.xdg_manager == nullptr && version >= 2) {
            s.xdg_manager = s.bind(name, protocol::xdg_output_manager, std::min<std::uint32_t>(version, 3));
        } else if (what == output_order.name && s.order == nullptr) {
            s.order = s.bind(name, output_order, 1);
            if (s.order != nullptr) {
                protocol::listen(s.wl, s.order, order_events_listener, &s);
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
    // Connected without blocking: a stopped KWin whose queue of connections
    // is full would hold a blocking connect.
    session s(*wl);
    s.display = wayland::connect_display(*wl);
    if (s.display == nullptr) {
        return std::nullopt;
    }
    s.registry = wayland::get_registry(*wl, s.display);
    if (s.registry == nullptr) {
        return std::nullopt;
    }
    static const protocol::registry_listener registry_events = {&on_global, [](void*, wl_proxy*, std::uint32_t) {}};
    protocol::listen(*wl, s.registry, registry_events, &s);
    // Three round trips share one deadline, within what a call may cost
    // against a desktop that does not answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (!wayland::roundtrip_until(*wl, s.display, deadline)) {
        return std::nullopt;
    }
    if (s.xdg_manager != nullptr) {
        for (auto& o : s.outputs) {
            wayland::describe_output(*wl, s.xdg_manager, *o);
        }
    }
    // The outputs' events and the order; then the xdg-outputs' answers.
    if (!wayland::roundtrip_until(*wl, s.display, deadline) || !wayland::roundtrip_until(*wl, s.display, deadline)) {
        return std::nullopt;
    }
    if (s.out_of_memory || std::any_of(s.outputs.begin(), s.outputs.end(),
                                       [](const auto& o) { return o->out_of_memory; })) {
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
        const wayland::output_info& o = *s.outputs[i];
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
