// The capture of wlroots compositors: every output the area touches is
// asked for its next frame at once, through ext-image-copy-capture where the
// compositor offers it (with ext-image-capture-source's output sources),
// through wlr-screencopy otherwise (capture.hpp; one file each), into one
// shared-memory pool, and each picture is converted into place as it is seen
// (pixel_convert). Black wherever no output is, and for an output whose
// frame failed or did not come in time: never stale or uninitialised bytes.
//
// The protocols differ only in how a frame is asked for and described; the
// pool, the checks, the wait and the conversion are here.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/wayland/pixel_convert.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wlroots/capture.hpp"
#include "platform/wlroots/wlroots_desktop.hpp"

namespace melvora::platform::wlroots {
namespace {

// How long a capture waits for the frames: the compositor sends one with
// the output's next repaint, which it schedules at once; an output that is
// switched off may never repaint.
constexpr std::chrono::milliseconds frame_timeout{2000};

// What a buffer's row may hold beyond its pixels: compositors align rows for
// their renderers (to 64 or 256 bytes), never by more than this.
constexpr std::uint64_t max_row_padding = 4096;

// Set to "wlr-screencopy", a testing hook: captures go through
// wlr-screencopy wherever it is offered, even beside ext-image-copy-capture.
bool screencopy_forced() {
    const char* v = std::getenv("MELVORA_CORE_WAYLAND_CAPTURE");
    return v != nullptr && std::string_view(v) == "wlr-screencopy";
}

// Our frames and buffers, destroyed on every path out of a capture.
class frames_guard {
public:
    frames_guard(connection& c, const capture_protocol& method) : method(method), c_(c) {}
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
        for (frame& f : frames) {
            if (f.buffer != nullptr) {
                wl.wl_proxy_marshal_flags(f.buffer, protocol::op::buffer_destroy, nullptr,
                                          wl.wl_proxy_get_version(f.buffer), marshal_destroy);
            }
            method.destroy(c_, f);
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

    const capture_protocol& method;  // the protocol the frames are of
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

// Whether the buffer the compositor asked for is the output's picture: no
// larger than its mode, and rows no longer than a pixel row plus alignment.
// Anything else would have the module map and hand over whatever the
// compositor asked.
bool fits(const frame& f, const output_geometry& g) {
    const std::uint64_t row = std::uint64_t{f.width} * 4;
    return f.described && f.width > 0 && f.height > 0 && f.width <= static_cast<std::uint32_t>(g.mode_width) &&
           f.height <= static_cast<std::uint32_t>(g.mode_height) && f.stride >= row &&
           f.stride <= row + max_row_padding;
}

// One shared-memory pool for every frame that fits, and a buffer in it for
// each, handed to the compositor to copy into: false when there is nothing
// to copy or no pool could be made.
bool hand_over_buffers(connection& c, frames_guard& guard, const std::vector<output_geometry>& geometries) {
    const wayland_library& wl = c.wl();
    std::size_t total = 0;
    for (frame& f : guard.frames) {
        if (f.failed || !fits(f, geometries[f.where->source])) {
            f.failed = true;
            continue;
        }
        f.offset = total;
        total += std::size_t{f.stride} * f.height;
    }
    if (total == 0 || total > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
        return false;
    }
    guard.fd = memfd_create("melvora-capture", MFD_CLOEXEC);
    if (guard.fd < 0 || ftruncate(guard.fd, static_cast<off_t>(total)) != 0) {
        return false;
    }
    guard.memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, guard.fd, 0);
    if (guard.memory == MAP_FAILED) {
        return false;
    }
    guard.size = total;
    guard.pool = wl.wl_proxy_marshal_flags(c.shm(), protocol::op::shm_create_pool, &protocol::shm_pool,
                                           wl.wl_proxy_get_version(c.shm()), 0, nullptr, guard.fd,
                                           static_cast<std::int32_t>(total));
    if (guard.pool == nullptr) {
        return false;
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
        if (f.buffer == nullptr || !guard.method.copy(c, f)) {
            f.failed = true;
        }
    }
    return true;
}

}  // namespace

void wlroots_desktop::capture_from(connection& c, const rect& area, std::uint8_t* bgra) {
    std::vector<output_geometry> geometries;
    const layout l = current_layout(c, geometries);
    const std::size_t dst_stride = static_cast<std::size_t>(area.width) * 4;
    // Black first: where no output is, and for frames that do not come.
    std::memset(bgra, 0, dst_stride * static_cast<std::size_t>(area.height));

    const bool image_copy = c.image_copy_capture() && !(c.screencopy_manager() != nullptr && screencopy_forced());
    frames_guard guard(c, image_copy ? ext_image_copy_capture : wlr_screencopy);
    guard.frames.reserve(l.outputs.size());
    for (const placed_output& o : l.outputs) {
        if (intersection(o.screen, area).width == 0) {
            continue;
        }
        frame& f = guard.frames.emplace_back();
        f.where = &o;
        f.transform = geometries[o.source].transform;
        f.failed = !guard.method.request(c, f, c.outputs()[o.source]->output);
    }
    if (guard.frames.empty()) {
        return;
    }
    // The buffer descriptions come at once, before the reply to a round trip.
    if (!c.roundtrip() || !hand_over_buffers(c, guard, geometries)) {
        return;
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

}  // namespace melvora::platform::wlroots
