// Capture through ext-image-copy-capture: an output's capture source
// (ext-image-capture-source) opens a session, which lists its buffer
// constraints (size, then formats, ended by done); a frame of the session is
// handed a buffer, told it is all damaged, and captured, and ready or failed
// ends it. The frame says the output's transform itself.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/wayland/pixel_convert.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wlroots/capture.hpp"

namespace melvora::platform::wlroots {
namespace {

// A session's constraints count only once it said they are complete.
void describe(frame& f) { f.described = f.offered && f.offers_done; }

// The stride is ours to choose, and a pixel row packed is what the capture
// allows.
const protocol::image_copy_session_listener session_events = {
    [](void* data, wl_proxy*, std::uint32_t width, std::uint32_t height) {
        auto& f = *static_cast<frame*>(data);
        if (!f.attached) {
            f.width = width;
            f.height = height;
            f.stride = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                std::uint64_t{width} * 4, std::numeric_limits<std::uint32_t>::max()));
        }
    },
    [](void* data, wl_proxy*, std::uint32_t format) {
        auto& f = *static_cast<frame*>(data);
        if (!f.attached && !f.offered && converts(format)) {
            f.offered = true;
            f.format = format;
            describe(f);
        }
    },
    [](void*, wl_proxy*, wl_array*) {},
    [](void*, wl_proxy*, std::uint32_t, wl_array*) {},
    [](void* data, wl_proxy*) {
        auto& f = *static_cast<frame*>(data);
        f.offers_done = true;
        describe(f);
    },
    // The source went away (the output was unplugged): no frame will come.
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->failed = true; },
};

const protocol::image_copy_frame_listener frame_events = {
    [](void* data, wl_proxy*, std::uint32_t transform) {
        static_cast<frame*>(data)->transform = static_cast<std::int32_t>(transform & 7);
    },
    [](void*, wl_proxy*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->ready = true; },
    [](void* data, wl_proxy*, std::uint32_t) { static_cast<frame*>(data)->failed = true; },
};

bool request(connection& c, frame& f, wl_proxy* output) {
    const wayland_library& wl = c.wl();
    f.source = wl.wl_proxy_marshal_flags(c.output_source_manager(), protocol::op::output_source_manager_create_source,
                                         &protocol::image_capture_source,
                                         wl.wl_proxy_get_version(c.output_source_manager()), 0, nullptr, output);
    if (f.source != nullptr) {
        // Options 0: the cursor is not painted in.
        f.session = wl.wl_proxy_marshal_flags(c.image_copy_manager(), protocol::op::image_copy_manager_create_session,
                                              &protocol::image_copy_session,
                                              wl.wl_proxy_get_version(c.image_copy_manager()), 0, nullptr, f.source,
                                              std::uint32_t{0});
    }
    if (f.session == nullptr) {
        return false;
    }
    protocol::listen(wl, f.session, session_events, &f);
    return true;
}

bool copy(connection& c, frame& f) {
    const wayland_library& wl = c.wl();
    f.attached = true;
    f.proxy = wl.wl_proxy_marshal_flags(f.session, protocol::op::image_copy_session_create_frame,
                                        &protocol::image_copy_frame, wl.wl_proxy_get_version(f.session), 0, nullptr,
                                        nullptr);
    if (f.proxy == nullptr) {
        return false;
    }
    protocol::listen(wl, f.proxy, frame_events, &f);
    const std::uint32_t version = wl.wl_proxy_get_version(f.proxy);
    wl.wl_proxy_marshal_flags(f.proxy, protocol::op::image_copy_frame_attach_buffer, nullptr, version, 0, f.buffer);
    // All of it damaged: a new buffer holds nothing the compositor may
    // leave out.
    wl.wl_proxy_marshal_flags(f.proxy, protocol::op::image_copy_frame_damage_buffer, nullptr, version, 0,
                              std::int32_t{0}, std::int32_t{0}, static_cast<std::int32_t>(f.width),
                              static_cast<std::int32_t>(f.height));
    wl.wl_proxy_marshal_flags(f.proxy, protocol::op::image_copy_frame_capture, nullptr, version, 0);
    return true;
}

void destroy(connection& c, frame& f) {
    const wayland_library& wl = c.wl();
    // The frame before its session, the session before its source.
    for (auto [p, opcode] : {std::pair{f.proxy, protocol::op::image_copy_frame_destroy},
                             std::pair{f.session, protocol::op::image_copy_session_destroy},
                             std::pair{f.source, protocol::op::image_capture_source_destroy}}) {
        if (p != nullptr) {
            wl.wl_proxy_marshal_flags(p, opcode, nullptr, wl.wl_proxy_get_version(p), marshal_destroy);
        }
    }
}

}  // namespace

const capture_protocol ext_image_copy_capture = {&request, &copy, &destroy};

}  // namespace melvora::platform::wlroots
