// One PipeWire stream of a screen-cast node, read one frame at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace melvora::platform::gnome {

struct pipewire_library;

// A frame as the stream delivers it: B, G, R, X (or A) per pixel, rows
// `stride` bytes apart.
struct frame_view {
    const std::uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    int width = 0;
    int height = 0;
};

class frame_stream {
public:
    // Connects to `node`. Null when PipeWire cannot be reached.
    static std::unique_ptr<frame_stream> connect(const pipewire_library& pw, std::uint32_t node);

    frame_stream(const frame_stream&) = delete;
    frame_stream& operator=(const frame_stream&) = delete;
    ~frame_stream();

    // A grab in two halves, so that several streams render at once:
    // begin() has the first complete frame that mutter started recording
    // after begin() was called handed to `sink` (on the stream's thread;
    // `sink` must live until finish() returns); finish() waits for it until
    // `deadline`. False when no such frame came, the first one did not hold
    // its picture (frame_check.hpp), or the stream or the connection failed
    // (see broken()). Every begin() is followed by a finish(), from the same
    // thread. The stream stays active afterwards (frame_stream.cpp says why).
    void begin(const std::function<void(const frame_view&)>& sink);
    bool finish(std::chrono::steady_clock::time_point deadline);
    // Waits as finish() does, but the grab goes on: true once it is over
    // (a frame, a refused one, or a failure), false at `deadline`.
    bool wait(std::chrono::steady_clock::time_point deadline);

    // The connection or the stream failed: make a new one.
    bool broken() const;

    // For a forked child: leaves the parent's stream as it is, unused, and
    // forgets it (its thread is not in the child).
    void abandon();

    struct impl;

private:
    explicit frame_stream(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace melvora::platform::gnome
