// Capture through wlr-screencopy: capture_output asks for the output's next
// frame, whose buffer events list the shared-memory buffers the compositor
// can fill (its preference first); copy hands it one, and ready or failed
// ends the frame. The flags event says whether the rows come bottom-up.
#include <cstdint>

#include "platform/wayland/pixel_convert.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wlroots/capture.hpp"

namespace melvora::platform::wlroots {
namespace {

const protocol::screencopy_frame_listener frame_events = {
    [](void* data, wl_proxy*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) {
        auto& f = *static_cast<frame*>(data);
        // The first format we read; the compositor lists its preference first.
        if (!f.offered && converts(format)) {
            f.offered = f.described = true;
            f.format = format;
            f.width = width;
            f.height = height;
            f.stride = stride;
        }
    },
    [](void* data, wl_proxy*, std::uint32_t flags) {
        static_cast<frame*>(data)->y_invert = (flags & protocol::frame_y_invert) != 0;
    },
    [](void* data, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<frame*>(data)->ready = true;
    },
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->failed = true; },
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_proxy*) {},
};

bool request(connection& c, frame& f, wl_proxy* output) {
    const wayland_library& wl = c.wl();
    // Overlay cursor 0: the cursor is not painted in.
    f.proxy = wl.wl_proxy_marshal_flags(c.screencopy_manager(), protocol::op::screencopy_capture_output,
                                        &protocol::screencopy_frame, wl.wl_proxy_get_version(c.screencopy_manager()),
                                        0, nullptr, std::int32_t{0}, output);
    if (f.proxy == nullptr) {
        return false;
    }
    protocol::listen(wl, f.proxy, frame_events, &f);
    return true;
}

bool copy(connection& c, frame& f) {
    const wayland_library& wl = c.wl();
    wl.wl_proxy_marshal_flags(f.proxy, protocol::op::screencopy_frame_copy, nullptr, wl.wl_proxy_get_version(f.proxy),
                              0, f.buffer);
    return true;
}

void destroy(connection& c, frame& f) {
    const wayland_library& wl = c.wl();
    if (f.proxy != nullptr) {
        wl.wl_proxy_marshal_flags(f.proxy, protocol::op::screencopy_frame_destroy, nullptr,
                                  wl.wl_proxy_get_version(f.proxy), marshal_destroy);
    }
}

}  // namespace

const capture_protocol wlr_screencopy = {&request, &copy, &destroy};

}  // namespace melvora::platform::wlroots
