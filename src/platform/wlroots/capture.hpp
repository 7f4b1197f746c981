// The two capture protocols of wlroots compositors, as the capture
// (capture.cpp) drives them: one frame of one output is asked for, the
// compositor says what shared-memory buffer it wants, the buffer is handed
// over, and the frame comes or fails. Each protocol is one capture_protocol:
// wlr-screencopy (screencopy.cpp) and ext-image-copy-capture with
// ext-image-capture-source's output sources (image_copy_capture.cpp). Both
// give the same picture: the cursor left out, the output's pixels in its
// buffer orientation with its transform, the whole buffer written (damage is
// not used).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wayland/layout.hpp"
#include "platform/wlroots/connection.hpp"

namespace melvora::platform::wlroots {

// One output's frame, filled by either protocol's listeners.
struct frame {
    wl_proxy* proxy = nullptr;    // a screencopy frame, or an image copy frame
    wl_proxy* source = nullptr;   // image copy: the output's capture source
    wl_proxy* session = nullptr;  // image copy: its session
    wl_proxy* buffer = nullptr;
    const placed_output* where = nullptr;
    std::int32_t transform = 0;
    // The shared-memory buffer the compositor wants, once it has said all of
    // it (described): a format we convert, the size, the row stride.
    bool offered = false;
    bool described = false;
    std::uint32_t format = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
    bool offers_done = false;  // image copy: the session listed every constraint
    // Image copy: the buffer is attached, so later constraints (a session
    // may send them again) no longer change what was allocated.
    bool attached = false;
    std::size_t offset = 0;
    bool y_invert = false;
    bool ready = false;
    bool failed = false;

    bool finished() const { return ready || failed; }
};

struct capture_protocol {
    // Asks for the next frame of `output`; false when the request could not
    // be made. The buffer description comes as events.
    bool (*request)(connection& c, frame& f, wl_proxy* output);
    // Has the frame copied into f.buffer; false when that could not be asked.
    bool (*copy)(connection& c, frame& f);
    // Destroys the frame's protocol objects (not its buffer) on both sides,
    // in the order the protocol wants.
    void (*destroy)(connection& c, frame& f);
};

extern const capture_protocol wlr_screencopy;
extern const capture_protocol ext_image_copy_capture;

}  // namespace melvora::platform::wlroots
