// A host with no screen and no input: an empty virtual screen, no monitors,
// and input that goes nowhere. Built where neither Windows nor X11 is.
#include "platform/empty_desktop.hpp"

namespace melvora::platform {

desktop& process_desktop() {
    static empty_desktop d;
    return d;
}

void release_held_input() noexcept {}

}  // namespace melvora::platform
