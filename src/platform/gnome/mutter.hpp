// mutter's session-bus interfaces, over one private sd-bus connection:
// DisplayConfig for the monitors, and a RemoteDesktop session with its linked
// ScreenCast session for input and frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/session_bus.hpp"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace melvora::platform {
struct sdbus_library;
}

namespace melvora::platform::gnome {

// A logical monitor, placed: at its position in mutter's layout times the
// layout's scale (below), with its size in device pixels.
struct mutter_monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double scale = 1.0;
    bool primary = false;
    std::string connector;
};

// In mutter's default "physical" layout mode a layout pixel is a device
// pixel at every scale, and the placed monitors are mutter's layout as it
// is (layout_scale 1). In its "logical" mode (fractional scaling) the layout
// is in logical pixels; there every monitor is placed at its logical
// position times the largest scale, with its own device pixels, so nothing
// is resampled: at one scale for all, that is the device-pixel layout; with
// mixed scales a monitor of smaller scale does not fill its share, and the
// rest of the share is black like any place no monitor covers.
struct mutter_layout {
    std::uint32_t serial = 0;
    bool logical = false;
    double layout_scale = 1.0;
    std::vector<mutter_monitor> monitors;
    std::size_t primary = 0;  // index into monitors; the first when none is marked

    bool empty() const { return monitors.empty(); }
};

// Layout coordinates of the bounding box of the monitors.
rect bounds_of(const mutter_layout& l);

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

// Every method call waits at most this long for its answer. A call that
// runs out leaves the connection stuck (timed_out()): it sends nothing more,
// and is dropped.
inline constexpr std::uint64_t call_timeout_usec = 3'000'000;

class mutter_connection {
public:
    // A new private connection to the session bus; null without one.
    static std::unique_ptr<mutter_connection> open(const sdbus_library& bus);

    mutter_connection(const mutter_connection&) = delete;
    mutter_connection& operator=(const mutter_connection&) = delete;
    ~mutter_connection();

    // Whether mutter's RemoteDesktop and ScreenCast names have owners.
    bool mutter_present();

    // Whether this mutter lives through monitor changes while an area stream
    // that was read lives on. mutter 43 crashes then; 48 and 51 do not
    // (measured with swapped, stacked, rescaled and re-primaried layouts).
    // Told by DisplayConfig's Backlight property, which 48 and 51 have and
    // 43 has not (their interface versions are the same).
    bool keeps_area_streams();

    // The monitors as mutter has them now; none when it cannot be asked.
    std::optional<mutter_layout> current_layout();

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

    // Dispatches what arrived since the last call (signals); false when the
    // connection is broken.
    bool dispatch();

    // A call went unanswered in time: mutter is stuck or gone. Every request after that fails at once, and
    // the connection closes without a word.
    bool timed_out() const { return timed_out_; }

    // For a forked child: closes this process's copy of the socket, if the
    // number still is that socket, and forgets the rest, which belongs to the
    // parent.
    void abandon();

private:
    mutter_connection(const sdbus_library& bus, session_bus connection);
    // One method call with the arguments `types`, ...; its reply (when
    // `reply` is not null) for the caller to read. sd-bus's result: < 0 on
    // failure.
    int call(sd_bus_message** reply, const char* destination, const char* path, const char* interface,
             const char* member, const char* types, ...);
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

    const sdbus_library* b_;
    session_bus bus_;
    bool timed_out_ = false;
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
