// Capture through ext-image-copy-capture where the compositor offers it
// (with ext-image-capture-source's output sources), through wlr-screencopy
// otherwise: every output the area touches is asked for its next frame at
// once, into one shared-memory pool, and each picture is converted into
// place as it is seen (pixel_convert). Black wherever no output is, and for
// an output whose frame failed or did not come in time: never stale or
// uninitialised bytes. Both protocols give the same picture: the cursor left
// out, the output's pixels in its buffer orientation with its transform, the
// whole buffer written (damage is not used).
//
// The protocols differ only in how a frame is asked for and described: the
// frame records below hold what buffer the compositor wants and whether the
// frame came, filled by either protocol's listeners; the pool, the checks,
// the wait and the conversion are shared.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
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
    wl_proxy* proxy = nullptr;  // a screencopy frame, or an image copy frame
    wl_proxy* source = nullptr;   // image copy: the output's capture source
    wl_proxy* session = nullptr;  // image copy: its session
    wl_proxy* buffer = nullptr;
    const placed_output* where = nullptr;
    std::int32_t transform = 0;
    // The shared-memory buffer the compositor offered, once it has.
    bool offered = false;
    std::uint32_t format = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
    bool offers_done = false;  // version 3 or a session's done: every buffer type listed
    // Image copy: the buffer is attached, so later constraints (a session
    // may send them again) no longer change what was allocated.
    bool attached = false;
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

// The session lists its constraints (size, then formats, ended by done);
// the stride is ours to choose, and a pixel row packed is what the checks
// below allow.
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
        }
    },
    [](void*, wl_proxy*, wl_array*) {},
    [](void*, wl_proxy*, std::uint32_t, wl_array*) {},
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->offers_done = true; },
    // The source went away (the output was unplugged): no frame will come.
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->failed = true; },
};

const protocol::image_copy_frame_listener image_frame_events = {
    [](void* data, wl_proxy*, std::uint32_t transform) {
        static_cast<frame*>(data)->transform = static_cast<std::int32_t>(transform & 7);
    },
    [](void*, wl_proxy*, std::int32_t, std::int32_t, std::int32_t, std::int32_t) {},
    [](void*, wl_proxy*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, wl_proxy*) { static_cast<frame*>(data)->ready = true; },
    [](void* data, wl_proxy*, std::uint32_t) { static_cast<frame*>(data)->failed = true; },
};

// Set to "wlr-screencopy", a testing hook: captures go through
// wlr-screencopy wherever it is offered, even beside ext-image-copy-capture.
bool screencopy_forced() {
    const char* v = std::getenv("MELVORA_CORE_WAYLAND_CAPTURE");
    return v != nullptr && std::string_view(v) == "wlr-screencopy";
}

// Our frames and buffers, destroyed on every path out of a capture.
class frames_guard {
public:
    explicit frames_guard(connection& c) : c_(c) {}
    frames_guard(const frames_guard&) = delete;
    frames_guard& operator=(const frames_guard&) = delete;
    ~frames_guard() {
        const wayland_library& wl = c_.wl();
        if (c_.stalled()) {
            // Nothing more is sent to a compositor that let a wait run out:
            // our side of each object goes, its side with the connection.
            for (frame& f : frames) {
                for (wl_proxy* p : {f.buffer, f.proxy, f.session, f.source}) {
                    if (p != nullptr) wl.wl_proxy_destroy(p);
                }
            }
            if (pool != nullptr) wl.wl_proxy_destroy(pool);
            release_memory();
            return;
        }
        auto destroy = [&](wl_proxy* p, std::uint32_t opcode) {
            if (p != nullptr) {
                wl.wl_proxy_marshal_flags(p, opcode, nullptr, wl.wl_proxy_get_version(p),
                                          marshal_destroy);
            }
        };
        for (frame& f : frames) {
            destroy(f.buffer, protocol::op::buffer_destroy);
            if (image_copy) {
                // The frame before its session, the session before its source.
                destroy(f.proxy, protocol::op::image_copy_frame_destroy);
                destroy(f.session, protocol::op::image_copy_session_destroy);
                destroy(f.source, protocol::op::image_capture_source_destroy);
            } else {
                destroy(f.proxy, protocol::op::screencopy_frame_destroy);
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
    bool image_copy = false;  // which protocol the frames are of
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
    const wayland_library& wl = c.wl();
    std::vector<output_geometry> geometries;
    const layout l = current_layout(c, geometries);
    const std::size_t dst_stride = static_cast<std::size_t>(area.width) * 4;
    // Black first: where no output is, and for frames that do not come.
    std::memset(bgra, 0, dst_stride * static_cast<std::size_t>(area.height));

    frames_guard guard(c);
    guard.image_copy =
        c.image_copy_capture() && !(c.screencopy_manager() != nullptr && screencopy_forced());
    guard.frames.reserve(l.outputs.size());
    for (const placed_output& o : l.outputs) {
        if (intersection(o.screen, area).width == 0) {
            continue;
        }
        frame& f = guard.frames.emplace_back();
        f.where = &o;
        f.transform = geometries[o.source].transform;
        wl_proxy* output = c.outputs()[o.source]->output;
        if (guard.image_copy) {
            f.source = wl.wl_proxy_marshal_flags(
                c.output_source_manager(), protocol::op::output_source_manager_create_source,
                &protocol::image_capture_source, wl.wl_proxy_get_version(c.output_source_manager()), 0,
                nullptr, output);
            if (f.source != nullptr) {
                // Options 0: the cursor is not painted in.
                f.session = wl.wl_proxy_marshal_flags(
                    c.image_copy_manager(), protocol::op::image_copy_manager_create_session,
                    &protocol::image_copy_session, wl.wl_proxy_get_version(c.image_copy_manager()), 0,
                    nullptr, f.source, std::uint32_t{0});
            }
            if (f.session == nullptr) {
                f.failed = true;
                continue;
            }
            protocol::listen(wl, f.session, session_events, &f);
        } else {
            f.proxy = wl.wl_proxy_marshal_flags(
                c.screencopy_manager(), protocol::op::screencopy_capture_output,
                &protocol::screencopy_frame, wl.wl_proxy_get_version(c.screencopy_manager()), 0,
                nullptr, std::int32_t{0}, output);
            if (f.proxy == nullptr) {
                f.failed = true;
                continue;
            }
            protocol::listen(wl, f.proxy, frame_events, &f);
        }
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
        // A session's constraints count only once it said they are complete.
        const bool fits = f.offered && (!guard.image_copy || f.offers_done) && f.width > 0 && f.height > 0 &&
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
        if (!guard.image_copy) {
            wl.wl_proxy_marshal_flags(f.proxy, protocol::op::screencopy_frame_copy, nullptr,
                                      wl.wl_proxy_get_version(f.proxy), 0, f.buffer);
            continue;
        }
        f.attached = true;
        f.proxy = wl.wl_proxy_marshal_flags(f.session, protocol::op::image_copy_session_create_frame,
                                            &protocol::image_copy_frame,
                                            wl.wl_proxy_get_version(f.session), 0, nullptr, nullptr);
        if (f.proxy == nullptr) {
            f.failed = true;
            continue;
        }
        protocol::listen(wl, f.proxy, image_frame_events, &f);
        const std::uint32_t version = wl.wl_proxy_get_version(f.proxy);
        wl.wl_proxy_marshal_flags(f.proxy, protocol::op::image_copy_frame_attach_buffer, nullptr,
                                  version, 0, f.buffer);
        // All of it damaged: a new buffer holds nothing the compositor may
        // leave out.
        wl.wl_proxy_marshal_flags(f.proxy, protocol::op::image_copy_frame_damage_buffer, nullptr,
                                  version, 0, std::int32_t{0}, std::int32_t{0},
                                  static_cast<std::int32_t>(f.width),
                                  static_cast<std::int32_t>(f.height));
        wl.wl_proxy_marshal_flags(f.proxy, protocol::op::image_copy_frame_capture, nullptr, version,
                                  0);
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
