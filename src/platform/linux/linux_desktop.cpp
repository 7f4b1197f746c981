// Which desktop answers on Linux. Every backend is compiled into the one
// module and loads its libraries on first use, so the choice is made here, at
// run time, from what the session offers, on every call: a compositor that
// starts, stops or restarts is followed.
//
// The rule, in order:
//   1. wlroots: $WAYLAND_DISPLAY connects and the compositor offers every
//      protocol the module's functions use (output layout, screen copy,
//      virtual pointer and keyboard);
//   2. X11 on $DISPLAY: an X server, or the XWayland of a compositor the
//      backends above do not serve (GNOME, KDE); empty without one.
// The connection a backend made is kept, so asking costs nothing once the
// answer is known, and a Wayland compositor that could not serve is asked
// again at most once a second.
//
// MELVORA_CORE_BACKEND names one backend for the whole process instead
// ("wlroots" or "x11"); the desktop is then empty while that one cannot
// answer. An unknown name is treated as unset.
#include <cstdlib>
#include <cstring>

#include "platform/linux/backends.hpp"

namespace melvora::platform {
namespace {

enum class forced { none, wlroots, x11 };

forced forced_backend() {
    const char* name = std::getenv("MELVORA_CORE_BACKEND");
    if (name == nullptr) {
        return forced::none;
    }
    if (std::strcmp(name, "wlroots") == 0 || std::strcmp(name, "wayland") == 0) {
        return forced::wlroots;
    }
    if (std::strcmp(name, "x11") == 0) {
        return forced::x11;
    }
    return forced::none;
}

// No screen: what a forced backend gives while it cannot answer.
class empty_desktop final : public desktop {
public:
    rect virtual_screen() override { return {}; }
    std::vector<monitor> monitors() override { return {}; }
    void capture(const rect& area, std::uint8_t* bgra) override {
        std::memset(bgra, 0, static_cast<std::size_t>(area.width) * area.height * 4);
    }
    void send_input(std::span<const input_record>) override {}
    void mouse_button(std::uint32_t) override {}
};

}  // namespace

desktop& process_desktop() {
    static const forced choice = forced_backend();
    static empty_desktop empty;
    switch (choice) {
        case forced::wlroots: {
            desktop* d = wlroots_backend();
            return d != nullptr ? *d : empty;
        }
        case forced::x11:
            return x11_backend();
        case forced::none:
            break;
    }
    if (desktop* d = wlroots_backend()) {
        return *d;
    }
    return x11_backend();
}

}  // namespace melvora::platform
