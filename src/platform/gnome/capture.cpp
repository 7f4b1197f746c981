// GNOME's captures: frames of the capture session's PipeWire streams,
// copied monitor by monitor into the caller's buffer.
//
// The capture session records the bounding box where mutter lives through a
// monitor change under a read area stream (48 and 51), and each monitor
// where it does not (43 crashes; display_config.hpp keeps_area_streams()). It is
// made again when the layout's serial or what it records changes. A capture
// takes from each kept stream the first frame mutter started recording after
// the capture began (frame_stream.cpp: a frame of the screen as it is once
// the call began, never one from before). A forked child leaves the parent's
// streams and their threads alone and makes its own.
#include "platform/gnome/gnome_desktop.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace melvora::platform::gnome {
namespace {

// A frame comes 17-63 ms after activation, with rare outliers near 2 s.
constexpr auto frame_timeout = std::chrono::seconds(4);
// Each capture's pause and resume leaves mutter one more monitors-changed
// handler on the stream's source, freed only with the session; a session is
// made anew after this many captures (about 1 ms a capture, amortised), so a
// long-running script does not slow mutter's monitor changes without bound.
constexpr std::uint32_t captures_per_session = 256;
// A capture waiting for frames looks at the bus this often: a session ended
// elsewhere sends no more frames, but its Closed signal.
constexpr auto closed_check = std::chrono::milliseconds(100);
// B, G and R of a pixel read as one word; the fourth byte cleared.
constexpr std::uint32_t colour_bytes = std::endian::native == std::endian::little ? 0x00ffffffu : 0xffffff00u;

}  // namespace

void gnome_desktop::capture(const rect& area, std::uint8_t* bgra) {
    const std::lock_guard lock(mutex_);
    capture_locked(area, bgra);
    last_capture_ = std::chrono::steady_clock::now();
}

void gnome_desktop::capture_locked(const rect& area, std::uint8_t* bgra) {
    const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
    std::memset(bgra, 0, stride * static_cast<std::size_t>(area.height));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto l = ready();
        if (!l || l->empty() || conn_ == nullptr || !conn_->has_session()) {
            return;
        }
        if (!keep_streams(*l)) {
            return;
        }
        const auto& targets = kept_targets_;
        const auto& p = l->monitors[l->primary];
        const std::int64_t ax = std::int64_t{area.left} + p.x;
        const std::int64_t ay = std::int64_t{area.top} + p.y;
        // Every stream renders at once; each frame is copied on its
        // stream's thread, into its own part of the picture.
        const auto copy = [&](const rect& box, const frame_view& f) {
            // Monitor by monitor: whatever the frame holds outside
            // them stays black.
            for (const auto& m : l->monitors) {
                const std::int64_t x0 = std::max({std::int64_t{m.x}, ax, std::int64_t{box.left}});
                const std::int64_t y0 = std::max({std::int64_t{m.y}, ay, std::int64_t{box.top}});
                const std::int64_t x1 = std::min({std::int64_t{m.x} + m.width, ax + area.width,
                                                  std::int64_t{box.left} + box.width,
                                                  std::int64_t{box.left} + f.width});
                const std::int64_t y1 = std::min({std::int64_t{m.y} + m.height, ay + area.height,
                                                  std::int64_t{box.top} + box.height,
                                                  std::int64_t{box.top} + f.height});
                for (std::int64_t y = y0; y < y1; ++y) {
                    const std::uint8_t* src = f.pixels +
                                              static_cast<std::size_t>(y - box.top) * f.stride +
                                              static_cast<std::size_t>(x0 - box.left) * 4;
                    std::uint8_t* dst = bgra + static_cast<std::size_t>(y - ay) * stride +
                                        static_cast<std::size_t>(x0 - ax) * 4;
                    // A pixel at a time as one word, which the
                    // compiler turns into vector moves (measured: half
                    // the time of a byte at a time or less).
                    for (std::int64_t x = x0; x < x1; ++x, src += 4, dst += 4) {
                        std::uint32_t pixel;
                        std::memcpy(&pixel, src, 4);
                        pixel &= colour_bytes;
                        std::memcpy(dst, &pixel, 4);
                    }
                }
            }
        };
        std::vector<std::function<void(const frame_view&)>> sinks;
        for (const auto& t : targets) {
            sinks.emplace_back([&copy, box = t.area](const frame_view& f) { copy(box, f); });
        }
        for (std::size_t t = 0; t < targets.size(); ++t) {
            kept_[t]->begin(sinks[t]);
        }
        const auto deadline = std::chrono::steady_clock::now() + frame_timeout;
        bool closed = false;
        while (!closed) {
            const auto now = std::chrono::steady_clock::now();
            const auto slice = std::min(deadline, now + closed_check);
            bool over = true;
            for (std::size_t t = 0; t < targets.size(); ++t) {
                over = kept_[t]->wait(slice) && over;
            }
            if (over || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            closed = !conn_->dispatch() || conn_->capture_closed();
        }
        bool missing = false;
        bool broken = closed;
        for (std::size_t t = 0; t < targets.size(); ++t) {
            // The waiting is done: what has not come by now does not.
            if (!kept_[t]->finish({})) {
                missing = true;
                broken = broken || kept_[t]->broken();
            }
        }
        if (missing) {
            // No frame: a stream that broke (the session was closed
            // under us, PipeWire restarted) is made again, once; a frame
            // that is merely late leaves black, and the next capture
            // starts on new streams.
            conn_->dispatch();
            broken = broken || conn_->session_closed() || conn_->capture_closed();
            release_capture();
        }
        if (!broken) {
            return;
        }
        std::memset(bgra, 0, stride * static_cast<std::size_t>(area.height));
        if (conn_ != nullptr && conn_->session_closed()) {
            conn_->mark_closed();
        }
    }
}

bool gnome_desktop::keep_streams(const mutter_layout& l) {
    // Where mutter would crash on a monitor change under a read area
    // stream, a stream per monitor. Asked once per connection.
    if (!keeps_area_) {
        const bool keeps = keeps_area_streams(*conn_);
        if (settle()) {
            return false;
        }
        keeps_area_ = keeps;
    }
    auto targets = stream_targets(l, !*keeps_area_);
    if (conn_->capturing() && !conn_->capture_closed() && kept_serial_ == l.serial && kept_targets_ == targets &&
        kept_.size() == targets.size() && kept_captures_ < captures_per_session) {
        ++kept_captures_;
        return true;
    }
    release_capture();
    const auto nodes = conn_->start_capture(targets);
    if (!nodes) {
        settle();
        return false;
    }
    for (const std::uint32_t node : *nodes) {
        auto frames = frame_stream::connect(*pw_, node);
        if (frames == nullptr) {
            release_capture();
            settle();
            return false;
        }
        kept_.push_back(std::move(frames));
    }
    kept_targets_ = std::move(targets);
    kept_serial_ = l.serial;
    kept_captures_ = 1;
    keep_watch();
    return true;
}

}  // namespace melvora::platform::gnome
