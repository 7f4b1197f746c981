// The desktop of a GNOME Wayland session, through mutter's own interfaces.
//
// OS calls: those of display_config.cpp and remote_desktop.cpp (sd-bus:
// DisplayConfig, RemoteDesktop, ScreenCast) and frame_stream.cpp (PipeWire),
// getpid, a thread and pthread_atfork. Its life (sessions, the keeper, a
// fork) is gnome_desktop.cpp, frames capture.cpp, the pointer and keys
// input.cpp.
//
// State kept between calls, the least that works: one private D-Bus
// connection; one RemoteDesktop session with its linked ScreenCast session
// recording the monitors' bounding box, or each monitor where the layout is
// scaled (mutter places absolute pointer moves by a stream of the session;
// it is never read); whether the session's input devices were primed; and a
// ScreenCast session of its own for captures, with a PipeWire stream (and
// its thread, frame_stream.cpp) per recorded target, active between captures.
// Keys and buttons held down stay held in mutter's session. Each session is
// kept only while used: a keeper thread of our own (run while anything is
// kept, under the same lock as every call) ends the capture session 3 s
// after the last capture, and the remote-desktop session 3 s after the last
// call once nothing pressed through it is held; it hears mutter close them
// (Closed, or mutter's names changing hands) and lets them go too.
//
// Coordinates: screen = the placed layout (display_config.hpp: mutter's own layout in
// its default "physical" mode, logical positions times the largest scale in
// its "logical" mode) - the primary monitor's corner. mutter's layout never
// goes negative, so the primary need not be at (0, 0).
//
// A session mutter closed (a locked screen ends it, so does gnome-shell's
// sharing indicator, and a mutter that exits), one whose streams no longer
// match the monitors, or a broken connection are replaced within the next
// call, without waiting for a frame of the old session; that releases
// whatever the old session held pressed. So does the end of the process:
// mutter ends the sessions of a connection that closes, releasing what they
// held (measured on mutter 43: a button and keys held at exit are released).
//
// Every wait is bounded: a D-Bus call by mutter_bus.hpp's call timeout (3 s),
// the nodes of a capture session by 5 s, a frame by 4 s. A D-Bus call that runs
// out finds mutter stuck: its connection is dropped unasked (mutter, when it
// runs again, ends its sessions), and the rest of that call of the module
// answers as a desktop with no screen without asking again; the next call
// starts afresh with a new connection. One attempt per call: a stuck mutter
// costs each call of the module one wait, never a second.
//
// When mutter is on the session bus but no session can be had (mutter
// refuses one, as on a locked screen, or libpipewire is missing), this
// backend still answers, as a desktop with no screen: no monitors, captures
// of zeros, input dropped. XWayland, the next backend, would show the X
// clients alone and send input to them only. A new session is tried at most
// once a second, so the first call a second after the screen is unlocked is
// served again. Without mutter on the bus, or without sd-bus to ask it, the
// choice goes on to the next backend.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/gnome/display_config.hpp"
#include "platform/gnome/frame_stream.hpp"
#include "platform/gnome/remote_desktop.hpp"

namespace melvora::platform {
struct sdbus_library;
}

namespace melvora::platform::gnome {

struct pipewire_library;

class gnome_desktop final : public desktop {
public:
    // Whether this desktop answers: a GNOME desktop is there (the session
    // bus has owners for mutter's RemoteDesktop and ScreenCast names), with a
    // session running, or with none to be had (libpipewire missing, a session
    // refused): then it answers as a desktop with no screen rather than let
    // the choice go on to XWayland, which would show X clients alone.
    gnome_desktop();
    bool usable();

    rect virtual_screen() override;
    std::vector<monitor> monitors() override;
    void capture(const rect& area, std::uint8_t* bgra) override;
    void send_input(std::span<const input_record> records) override;
    void mouse_button(std::uint32_t flags) override;

private:
    // capture.cpp
    void capture_locked(const rect& area, std::uint8_t* bgra);
    // The capture session and its PipeWire streams for layout `l`: the kept
    // ones while they were made for the same layout (serial and targets),
    // new ones otherwise. False when mutter or PipeWire would not give them.
    bool keep_streams(const mutter_layout& l);

    // input.cpp
    void send_input_locked(std::span<const input_record> records);
    // One move and one key event of no key, then a pause, once per session:
    // mutter makes its virtual devices on their first events, and clients
    // bind them only once they see them; until then events are lost.
    void prime();
    // One absolute move to (px, py), placed coordinates, through the stream
    // under it or the nearest one (a point no monitor covers goes to the
    // nearest monitor's edge).
    bool move_pointer(std::int64_t px, std::int64_t py);
    // False when the session refused the event.
    bool inject(const input_record& r, const mutter_layout& l);
    bool inject_key(const key_record& k);
    enum held_kind : std::uint64_t { held_button, held_keycode, held_keysym };
    // What the module holds pressed in the session, which keeps it.
    void note_held(held_kind kind, std::uint32_t code, bool pressed);

    // gnome_desktop.cpp
    // Starts the keeper thread, unless it runs: it ends what is kept once
    // idle, and what mutter closed, then ends itself. Without a thread
    // (none to be had) things are kept as long as the process lives.
    void keep_watch();
    void keeper();
    // Ends the capture session once idle or closed, then the remote-desktop
    // session once idle with nothing held, or closed. True while something
    // is still kept.
    bool release_idle();
    // Ends the capture session, then the PipeWire streams that read it:
    // mutter frees the streams' sources while they are still enabled, which
    // removes everything they attached to its stage (frame_stream.cpp).
    void release_capture();
    // A live connection with a session over the current layout, made or
    // remade as needed; the layout, or nothing when there is no GNOME
    // desktop to talk to or no session to be had. After a failure the next
    // attempt waits a second.
    std::optional<mutter_layout> ready();
    // Drops a connection on which a wait ran out, and notes that this call
    // of the module found mutter stuck. True when it did.
    bool settle();
    bool stuck_in_this_call() const;
    std::optional<mutter_layout> note_failure();
    // A new connection when mutter is on the bus and PipeWire can be loaded.
    // present_ says whether mutter is on the bus, whatever else failed.
    bool open();
    void drop();
    // A forked child starts afresh: the connection and the session belong to
    // the parent.
    void forget_after_fork();

    const sdbus_library* bus_ = nullptr;
    const pipewire_library* pw_ = nullptr;
    std::unique_ptr<mutter_connection> conn_;
    std::optional<bool> keeps_area_;
    // The capture session's streams, kept between captures, with what they
    // were made for.
    std::vector<std::unique_ptr<frame_stream>> kept_;
    std::vector<stream_target> kept_targets_;
    std::uint32_t kept_serial_ = 0;
    std::uint32_t kept_captures_ = 0;
    pid_t owner_pid_ = 0;
    bool primed_ = false;
    bool stuck_ = false;
    std::uint64_t stuck_call_ = 0;  // the call of the module that found mutter stuck
    bool failed_ = false;
    bool present_ = false;  // mutter's names had owners when last looked at
    std::chrono::steady_clock::time_point failed_at_{};

    // Every call and the keeper thread take this: one of them at a time uses
    // the connection, the streams and what is noted of them.
    std::mutex mutex_;
    static inline gnome_desktop* instance_ = nullptr;
    bool keeper_running_ = false;
    std::chrono::steady_clock::time_point last_call_{};
    std::chrono::steady_clock::time_point last_capture_{};
    std::vector<std::uint64_t> held_;  // held_kind << 32 | code
};

}  // namespace melvora::platform::gnome
