// The wl_output and xdg-output listeners that fill an output's geometry,
// and the requests that bind, describe and let go of an output (outputs.hpp).
#include "platform/wayland/outputs.hpp"

#include <algorithm>
#include <new>

#include "platform/wayland/display.hpp"
#include "platform/wayland/protocol.hpp"

namespace melvora::platform::wayland {
namespace {

// Slots stand in the order of wl_output's events, because libwayland calls them by event number:
// geometry, mode, done, scale, name, description. Events of no interest still get an empty
// handler, since a null slot would abort the client when its event came.
const protocol::output_listener output_events = {
    [](void* data, wl_proxy*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
       const char*, const char*, std::int32_t transform) {
        // The mask keeps the value in 0..7, the range the geometry promises its readers.
        static_cast<output_info*>(data)->geometry.transform = transform & 7;
    },
    [](void* data, wl_proxy*, std::uint32_t flags, std::int32_t width, std::int32_t height,
       std::int32_t) {
        // A compositor may also announce modes that are not in use; taking one of those would give
        // the output a wrong size.
        if ((flags & protocol::mode_current) != 0) {
            auto& g = static_cast<output_info*>(data)->geometry;
            g.mode_width = width;
            g.mode_height = height;
        }
    },
    [](void*, wl_proxy*) {},
    [](void*, wl_proxy*, std::int32_t) {},
    [](void* data, wl_proxy*, const char* name) {
        auto& o = *static_cast<output_info*>(data);
        // No exception may unwind through libwayland's C frames.
        try {
            o.name = name;
        } catch (const std::bad_alloc&) {
            // The failure is only flagged here, for code outside the callback to act on.
            o.out_of_memory = true;
        }
    },
    [](void*, wl_proxy*, const char*) {},
};

// Same rule as above: logical_position, logical_size, done, name, description, in the protocol's
// order.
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

}  // namespace

std::unique_ptr<output_info> bind_output(const wayland_library& wl, wl_proxy* registry, std::uint32_t name,
                                         std::uint32_t version) {
    auto o = std::make_unique<output_info>();
    o->global_name = name;
    // Capped at the version in our interface table (4), so a compositor offering more never sends
    // an event the listener has no slot for.
    o->version = std::min<std::uint32_t>(version, protocol::output.version);
    o->output = bind_global(wl, registry, name, protocol::output, o->version);
    if (o->output == nullptr) {
        return nullptr;
    }
    // The listener keeps the raw pointer, so the output_info must stay at this address while the
    // proxy lives; moving the unique_ptr does not disturb that.
    protocol::listen(wl, o->output, output_events, o.get());
    return o;
}

void describe_output(const wayland_library& wl, wl_proxy* xdg_manager, output_info& o) {
    // The null argument is the placeholder for the new object's id, which libwayland fills in.
    o.xdg = wl.wl_proxy_marshal_flags(xdg_manager, protocol::op::xdg_output_manager_get_xdg_output,
                                      &protocol::xdg_output, wl.wl_proxy_get_version(xdg_manager), 0, nullptr,
                                      o.output);
    if (o.xdg != nullptr) {
        protocol::listen(wl, o.xdg, xdg_output_events, &o);
    }
}

void forget_output(const wayland_library& wl, output_info& o) {
    if (o.xdg != nullptr) wl.wl_proxy_destroy(o.xdg);
    if (o.output != nullptr) wl.wl_proxy_destroy(o.output);
    // Cleared so that a second call finds nothing to destroy.
    o.xdg = o.output = nullptr;
}

// Unlike forget_output, this uses o.output without a null test, so the output must still be bound.
void release_output(const wayland_library& wl, output_info& o) {
    if (o.xdg != nullptr) {
        wl.wl_proxy_marshal_flags(o.xdg, protocol::op::xdg_output_destroy, nullptr, wl.wl_proxy_get_version(o.xdg),
                                  marshal_destroy);
    }
    // wl_output has a release request only from version 3; an older object can just be dropped on
    // the client's side.
    if (o.version >= 3) {
        wl.wl_proxy_marshal_flags(o.output, protocol::op::output_release, nullptr, o.version, marshal_destroy);
    } else {
        wl.wl_proxy_destroy(o.output);
    }
    o.xdg = o.output = nullptr;
}

}  // namespace melvora::platform::wayland
