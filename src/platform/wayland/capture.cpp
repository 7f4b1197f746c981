// Capture through wlr-screencopy: every output the area touches is asked for
// its next frame at once, into one shared-memory pool, and each picture is
// converted into place as it is seen (pixel_convert). Black wherever no
// output is, and for an output whose frame failed or did not come in time:
// never stale or uninitialised bytes.
//
// The protocol's part is the frame records below: what buffer the
// compositor wants, and whether the frame came. The newer
// ext-image-copy-capture protocol (not offered by the compositors tested
// here) describes its frames the same way (shm format, size, stride, a
// transform, ready or failed), so it can fill the same records from its own
// listener and leave the pool, the wait and the conversion as they are.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/wayland/pixel_convert.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wayland/wayland_desktop.hpp"

namespace melvora::platform::wayland {
namespace {

// How long a capture waits for the frames: the compositor sends one with
// the output's next repaint, which it schedules at once; an output that is
// switched off may never repaint.
constexpr std::chrono::milliseconds frame_timeout{2000};

// What a buffer's row may hold beyond its pixels: compositors align rows for
// their renderers (to 64 or 256 bytes), never by more than this.
constexpr std::uint64_t max_row_padding = 4096;

struct frame {
    wl_proxy* proxy = nullptr;
    wl_proxy* buffer = nullptr;
    const placed_output* where = nullptr;
    std::int32_t transform = 0;
    // The shared-memory buffer the compositor offered, once it has.
    bool offered = false;
    std::uint32_t format = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
    bool offers_done = false;  // version 3: every buffer type listed
    std::size_t offset = 0;
    bool y_invert = false;
    bool ready = false;
    bool failed = false;

    bool finished() const { return ready || failed; }
};

const protocol::screencopy_frame_listener frame_events = {
    [](void* data, wl_proxy*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
       std::uint32_t stride) {
        auto& f = *static_cast<frame*>(data);
        // The first format we read; the compositor lists its preference first.
        if (!f.offered && converts(format)) {
            f.offered = true;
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
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->offers_done = true; },
};

// Our frames and buffers, destroyed on every path out of a capture.
class frames_guard {
public:
    explicit frames_guard(connection& c) : c_(c) {}
    frames_guard(const frames_guard&) = delete;
    frames_guard& operator=(const frames_guard&) = delete;
    ~frames_guard() {
        const client_library& wl = c_.wl();
        if (c_.stalled()) {
            // Nothing more is sent to a compositor that let a wait run out:
            // our side of each object goes, its side with the connection.
            for (frame& f : frames) {
                if (f.buffer != nullptr) wl.wl_proxy_destroy(f.buffer);
                if (f.proxy != nullptr) wl.wl_proxy_destroy(f.proxy);
            }
            if (pool != nullptr) wl.wl_proxy_destroy(pool);
            release_memory();
            return;
        }
        for (frame& f : frames) {
            if (f.buffer != nullptr) {
                wl.wl_proxy_marshal_flags(f.buffer, protocol::op::buffer_destroy, nullptr,
                                          wl.wl_proxy_get_version(f.buffer), marshal_destroy);
            }
            if (f.proxy != nullptr) {
                wl.wl_proxy_marshal_flags(f.proxy, protocol::op::screencopy_frame_destroy, nullptr,
                                          wl.wl_proxy_get_version(f.proxy), marshal_destroy);
            }
        }
        if (pool != nullptr) {
            wl.wl_proxy_marshal_flags(pool, protocol::op::shm_pool_destroy, nullptr,
                                      wl.wl_proxy_get_version(pool), marshal_destroy);
        }
        wl.wl_display_flush(c_.display());
        release_memory();
    }

    void release_memory() {
        if (memory != MAP_FAILED) {
            munmap(memory, size);
        }
        if (fd >= 0) {
            close(fd);
        }
    }

    std::vector<frame> frames;
    wl_proxy* pool = nullptr;
    int fd = -1;
    void* memory = MAP_FAILED;
    std::size_t size = 0;

private:
    connection& c_;
};

// The part of `a` inside `b`; empty (width 0) when they do not meet.
rect intersection(const rect& a, const rect& b) {
    const std::int64_t x0 = std::max<std::int64_t>(a.left, b.left);
    const std::int64_t y0 = std::max<std::int64_t>(a.top, b.top);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{a.left} + a.width, std::int64_t{b.left} + b.width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{a.top} + a.height, std::int64_t{b.top} + b.height);
    if (x0 >= x1 || y0 >= y1) {
        return {};
    }
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
            static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

}  // namespace

void wayland_desktop::capture_from(connection& c, const rect& area, std::uint8_t* bgra) {
    const client_library& wl = c.wl();
    std::vector<output_geometry> geometries;
    const layout l = current_layout(c, geometries);
    const std::size_t dst_stride = static_cast<std::size_t>(area.width) * 4;
    // Black first: where no output is, and for frames that do not come.
    std::memset(bgra, 0, dst_stride * static_cast<std::size_t>(area.height));

    frames_guard guard(c);
    guard.frames.reserve(l.outputs.size());
    for (const placed_output& o : l.outputs) {
        if (intersection(o.screen, area).width == 0) {
            continue;
        }
        frame& f = guard.frames.emplace_back();
        f.where = &o;
        f.transform = geometries[o.source].transform;
        f.proxy = wl.wl_proxy_marshal_flags(
            c.screencopy_manager(), protocol::op::screencopy_capture_output,
            &protocol::screencopy_frame, wl.wl_proxy_get_version(c.screencopy_manager()), 0, nullptr,
            std::int32_t{0}, c.outputs()[o.source]->output);
        if (f.proxy == nullptr) {
            f.failed = true;
            continue;
        }
        protocol::listen(wl, f.proxy, frame_events, &f);
    }
    if (guard.frames.empty()) {
        return;
    }
    // The buffer descriptions come at once, before the reply to a round trip.
    if (!c.roundtrip()) {
        return;
    }

    std::size_t total = 0;
    for (frame& f : guard.frames) {
        // The buffer is the output's picture: no larger than its mode, and
        // rows no longer than a pixel row plus alignment. Anything else would
        // have the module map and hand over whatever the compositor asked.
        const output_geometry& g = geometries[f.where->source];
        const std::uint64_t row = std::uint64_t{f.width} * 4;
        const bool fits = f.offered && f.width > 0 && f.height > 0 &&
                          f.width <= static_cast<std::uint32_t>(g.mode_width) &&
                          f.height <= static_cast<std::uint32_t>(g.mode_height) &&
                          f.stride >= row && f.stride <= row + max_row_padding;
        if (!fits || f.failed) {
            f.failed = true;
            continue;
        }
        f.offset = total;
        total += std::size_t{f.stride} * f.height;
    }
    if (total == 0 || total > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
        return;
    }
    guard.fd = memfd_create("melvora-capture", MFD_CLOEXEC);
    if (guard.fd < 0 || ftruncate(guard.fd, static_cast<off_t>(total)) != 0) {
        return;
    }
    guard.memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, guard.fd, 0);
    if (guard.memory == MAP_FAILED) {
        return;
    }
    guard.size = total;
    guard.pool = wl.wl_proxy_marshal_flags(c.shm(), protocol::op::shm_create_pool, &protocol::shm_pool,
                                           wl.wl_proxy_get_version(c.shm()), 0, nullptr, guard.fd,
                                           static_cast<std::int32_t>(total));
    if (guard.pool == nullptr) {
        return;
    }
    for (frame& f : guard.frames) {
        if (f.failed) {
            continue;
        }
        f.buffer = wl.wl_proxy_marshal_flags(
            guard.pool, protocol::op::shm_pool_create_buffer, &protocol::buffer,
            wl.wl_proxy_get_version(guard.pool), 0, nullptr, static_cast<std::int32_t>(f.offset),
            static_cast<std::int32_t>(f.width), static_cast<std::int32_t>(f.height),
            static_cast<std::int32_t>(f.stride), f.format);
        if (f.buffer == nullptr) {
            f.failed = true;
            continue;
        }
        wl.wl_proxy_marshal_flags(f.proxy, protocol::op::screencopy_frame_copy, nullptr,
                                  wl.wl_proxy_get_version(f.proxy), 0, f.buffer);
    }
    c.dispatch_until(
        [&] {
            return std::all_of(guard.frames.begin(), guard.frames.end(),
                               [](const frame& f) { return f.finished(); });
        },
        std::min(std::chrono::steady_clock::now() + frame_timeout, c.call_deadline()));

    const auto* memory = static_cast<const std::uint8_t*>(guard.memory);
    for (const frame& f : guard.frames) {
        if (!f.ready || f.failed) {
            continue;  // black, as the buffer was cleared
        }
        const rect& o = f.where->screen;
        buffer_view view{memory + f.offset,
                         f.format,
                         static_cast<std::int32_t>(f.width),
                         static_cast<std::int32_t>(f.height),
                         f.stride,
                         f.y_invert,
                         f.transform};
        // The picture may differ from the output's mode when that changed
        // since the layout was read: only what both cover is written.
        const bool turned = (f.transform & 1) != 0;
        const rect seen{o.left, o.top, turned ? view.height : view.width,
                        turned ? view.width : view.height};
        const rect part = intersection(intersection(seen, o), area);
        if (part.width == 0) {
            continue;
        }
        std::uint8_t* dst = bgra + static_cast<std::size_t>(part.top - area.top) * dst_stride +
                            static_cast<std::size_t>(part.left - area.left) * 4;
        convert_buffer(view, part.left - o.left, part.top - o.top, part.width, part.height, dst,
                       dst_stride);
    }
}

}  // namespace melvora::platform::wayland
