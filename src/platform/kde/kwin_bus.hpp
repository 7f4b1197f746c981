// KWin's session-bus interfaces, over one private sd-bus connection: whether
// KWin offers its EIS server (org.kde.KWin.EIS.RemoteDesktop), a connection
// to it, and screenshots through org.kde.KWin.ScreenShot2. Every call has a
// deadline of a few seconds: a KWin that hangs costs a call that long, never
// the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kde/screenshot.hpp"
#include "platform/linux/session_bus.hpp"

struct sd_bus;

namespace melvora::platform {
struct sdbus_library;
}

namespace melvora::platform::kde {

class kwin_bus {
public:
    // A new private connection to the session bus; null without one.
    static std::unique_ptr<kwin_bus> open(const sdbus_library& bus);
    kwin_bus(const kwin_bus&) = delete;
    kwin_bus& operator=(const kwin_bus&) = delete;

    // Whether org.kde.KWin has an owner that serves the EIS object.
    bool eis_offered();
    // A connection to KWin's EIS server for these capabilities (keyboard 1,
    // pointer 2): the socket, ours to close; nothing when KWin refuses.
    std::optional<int> connect_to_eis(std::int32_t capabilities);

    // The keyboard layout active now, as an index into KWin's list of
    // layouts (org.kde.keyboard, which KWin serves): its keymap's group.
    // Nothing when KWin does not answer.
    std::optional<std::uint32_t> active_layout();

    // One screenshot: CaptureScreen(output) when `output` is given, else
    // CaptureWorkspace; at the outputs' own resolution, without the cursor.
    shot capture(const std::optional<std::string>& output);

    // False once the connection broke (the bus went away).
    bool healthy() const { return healthy_; }
    // For a forked child: closes this process's copy of the socket, while
    // that number is still the socket, and forgets the rest, which belongs
    // to the parent.
    void abandon();

private:
    template <class Client>
    friend std::unique_ptr<Client> platform::open_bus_client(const sdbus_library& b);
    kwin_bus(const sdbus_library& b, session_bus bus);
    const sdbus_library* b_;
    session_bus bus_;
    bool healthy_ = true;
};

}  // namespace melvora::platform::kde
