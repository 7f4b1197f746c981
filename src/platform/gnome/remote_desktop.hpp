// GNOME's input and the sessions behind its frames: mutter's
// org.gnome.Mutter.RemoteDesktop session with its linked ScreenCast session
// (the pointer and keyboard calls, and the stream that places absolute
// moves), and a ScreenCast session of its own whose PipeWire nodes the
// captures read (frame_stream.hpp); each watched for mutter closing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/gnome/display_config.hpp"
#include "platform/gnome/mutter_bus.hpp"

struct sd_bus_slot;

namespace melvora::platform {
struct sdbus_library;
}

namespace melvora::platform::gnome {

// What one screen-cast stream records: `area` of the layout, or the
// monitor `connector` (covering `area`, placed). Area streams serve where
// placed coordinates are mutter's layout coordinates (layout_scale 1); in the
// logical mode at other scales mutter would resample an area to the largest
// scale, while a monitor's own stream is its device pixels.
struct stream_target {
    std::string connector;  // empty for an area
    rect area;
    friend bool operator==(const stream_target&, const stream_target&) = default;
};
// `per_monitor`: a stream per monitor at every layout scale.
std::vector<stream_target> stream_targets(const mutter_layout& l, bool per_monitor = false);

class mutter_connection final : public mutter_bus {
public:
    // A new private connection to the session bus; null without one.
    static std::unique_ptr<mutter_connection> open(const sdbus_library& bus);

    mutter_connection(const mutter_connection&) = delete;
    mutter_connection& operator=(const mutter_connection&) = delete;
    ~mutter_connection();

    // Whether mutter's RemoteDesktop and ScreenCast names have owners.
    bool mutter_present();

    // Creates and starts a RemoteDesktop session whose linked ScreenCast
    // session records `targets`, for the absolute moves. Any earlier session
    // of this connection is stopped first. False when mutter refuses (a
    // locked screen) or does not answer.
    bool start_session(const std::vector<stream_target>& targets);
    void stop_session();
    bool has_session() const { return !session_path_.empty(); }
    // mutter announced that it closed the session (or the connection broke).
    bool session_closed();
    // The session is of no more use (its stream broke): make a new one.
    void mark_closed() { closed_ = true; }
    // A ScreenCast session of its own recording `targets` with the cursor
    // hidden, started; their PipeWire nodes, in order, or nothing. It lives
    // until stop_capture() (or the next start_capture()).
    std::optional<std::vector<std::uint32_t>> start_capture(const std::vector<stream_target>& targets);
    void stop_capture();
    bool capturing() const { return !capture_path_.empty(); }
    // mutter announced that it closed the capture session (gnome-shell's
    // sharing indicator stops every session), or ScreenCast changed hands.
    bool capture_closed() const { return capturing() && capture_closed_; }
    const std::vector<stream_target>& targets() const { return targets_; }

    // Input through the session; false when mutter refused (the session is
    // then marked closed). Each waits for mutter's reply.
    // (x, y) in the stream of targets()[target]'s own coordinates.
    bool pointer_absolute(std::size_t target, double x, double y);
    bool pointer_relative(double dx, double dy);
    bool pointer_button(std::int32_t code, bool pressed);
    bool keyboard_keycode(std::uint32_t code, bool pressed);
    bool keyboard_keysym(std::uint32_t keysym, bool pressed);

    // For a forked child: closes this process's copy of the socket, if the
    // number still is that socket, and forgets the rest, which belongs to the
    // parent.
    void abandon();

private:
    template <class Client>
    friend std::unique_ptr<Client> platform::open_bus_client(const sdbus_library& b);
    mutter_connection(const sdbus_library& bus, session_bus connection);
    std::optional<std::string> session_id();
    template <class... Args>
    bool notify(const char* member, const char* types, Args... args);
    void forget_session();
    // A match for `rule` that sets `*flag` when its signal comes.
    bool watch(sd_bus_slot** slot, const std::string& rule, bool* flag);
    bool watch_closed(sd_bus_slot** closed_slot, sd_bus_slot** owner_slot, const char* name, const char* path,
                      const char* interface, bool* flag);
    void unwatch(sd_bus_slot*& slot);
    std::optional<std::string> create_cast_session(const char* remote_desktop_id);
    std::optional<std::string> record(const std::string& cast_path, const stream_target& target);

    std::string session_path_;
    std::vector<std::string> stream_paths_;
    std::vector<stream_target> targets_;
    std::string capture_path_;
    bool capture_closed_ = false;
    sd_bus_slot* capture_closed_slot_ = nullptr;
    sd_bus_slot* capture_owner_slot_ = nullptr;
    bool closed_ = false;
    sd_bus_slot* closed_slot_ = nullptr;
    sd_bus_slot* owner_slot_ = nullptr;
};

}  // namespace melvora::platform::gnome
