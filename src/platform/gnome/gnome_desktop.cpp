// The desktop of a GNOME Wayland session, through mutter's own interfaces.
//
// OS calls: those of mutter.cpp (sd-bus: DisplayConfig, RemoteDesktop,
// ScreenCast) and frame_stream.cpp (PipeWire), getpid, a thread and
// pthread_atfork.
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
// The capture session records the bounding box where mutter lives through a
// monitor change under a read area stream (48 and 51), and each monitor
// where it does not (43 crashes; mutter.hpp keeps_area_streams()). It is
// made again when the layout's serial or what it records changes. A capture
// takes from each kept stream the first frame mutter started recording after
// the capture began (frame_stream.cpp: a frame of the screen as it is once
// the call began, never one from before). A forked child leaves the parent's
// streams and their threads alone and makes its own.
//
// Coordinates: screen = the placed layout (mutter.hpp: mutter's own layout in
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
// Every wait is bounded: a D-Bus call by mutter.hpp's call timeout (3 s),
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
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/bounding_box.hpp"
#include "platform/desktop.hpp"
#include "platform/gnome/frame_stream.hpp"
#include "platform/gnome/pipewire_library.hpp"
#include "platform/gnome/mutter.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/key_table.hpp"
#include "platform/linux/mouse_records.hpp"
#include "platform/linux/sdbus_library.hpp"

namespace melvora::platform {
namespace {

using gnome::frame_stream;
using gnome::frame_view;
using gnome::mutter_connection;
using gnome::mutter_layout;

// A frame comes 17-63 ms after activation, with rare outliers near 2 s.
constexpr auto frame_timeout = std::chrono::seconds(4);
// mutter makes its virtual devices on the first events and clients bind
// them a little later: events before that are lost.
constexpr auto priming_pause = std::chrono::milliseconds(100);

// Each capture's pause and resume leaves mutter one more monitors-changed
// handler on the stream's source, freed only with the session; a session is
// made anew after this many captures (about 1 ms a capture, amortised), so a
// long-running script does not slow mutter's monitor changes without bound.
constexpr std::uint32_t captures_per_session = 256;
// A capture session left alone this long is ended, and the remote-desktop
// session too once no call has come for as long and nothing the module
// pressed is held: while kept, mutter records every moving frame into the
// streams (1.6-2.4 cores more with a 1080p monitor animating, measured on
// 43.8, 48.7 and 51); made again, they cost mutter about one capture's work,
// and the next call no more than a first call. A script that polls every
// second or two keeps them.
constexpr auto idle_release = std::chrono::seconds(3);
// How often the keeper thread looks at the clock and the bus while anything
// is kept.
constexpr auto keeper_tick = std::chrono::milliseconds(250);
// A capture waiting for frames looks at the bus this often: a session ended
// elsewhere sends no more frames, but its Closed signal.
constexpr auto closed_check = std::chrono::milliseconds(100);
// How often a desktop that is not there (no mutter on the bus, a refused
// session) is looked for again.
constexpr auto retry_interval = std::chrono::seconds(1);

// Taller than gnome-shell's top panel at any scale (32 logical pixels).
constexpr std::int64_t panel_strip = 200;
constexpr std::chrono::milliseconds detour_pause{30};

// B, G and R of a pixel read as one word; the fourth byte cleared.
constexpr std::uint32_t colour_bytes = std::endian::native == std::endian::little ? 0x00ffffffu : 0xffffff00u;

// Keysyms that name a character: those go by their meaning, the rest by the
// key that carries them on a US keyboard.
bool is_character(std::uint32_t keysym) {
    return (keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff);
}

class gnome_desktop final : public desktop {
public:
    // Whether this desktop answers: a GNOME desktop is there (the session
    // bus has owners for mutter's RemoteDesktop and ScreenCast names), with a
    // session running, or with none to be had (libpipewire missing, a session
    // refused): then it answers as a desktop with no screen rather than let
    // the choice go on to XWayland, which would show X clients alone.
    gnome_desktop() {
        // A fork while the keeper thread holds the lock would leave the
        // child's copy locked for good; the child has no keeper.
        instance_ = this;
        pthread_atfork([] { instance_->mutex_.lock(); }, [] { instance_->mutex_.unlock(); },
                       [] { instance_->mutex_.unlock(); });
    }

    bool usable() {
        const std::lock_guard lock(mutex_);
        forget_after_fork();
        if (conn_ != nullptr && conn_->has_session() && !conn_->session_closed()) {
            return true;
        }
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland == nullptr || *wayland == '\0') {
            return false;
        }
        ready();
        return present_;
    }

    rect virtual_screen() override {
        const std::lock_guard lock(mutex_);
        const auto l = ready();
        if (!l || l->empty()) {
            return {};
        }
        const rect box = gnome::bounds_of(*l);
        const auto& p = l->monitors[l->primary];
        return {box.left - p.x, box.top - p.y, box.width, box.height};
    }

    std::vector<monitor> monitors() override {
        const std::lock_guard lock(mutex_);
        std::vector<monitor> out;
        const auto l = ready();
        if (!l) {
            return out;
        }
        for (std::size_t i = 0; i < l->monitors.size(); ++i) {
            const auto& m = l->monitors[i];
            const auto& p = l->monitors[l->primary];
            out.push_back(monitor{m.x - p.x, m.y - p.y, m.width, m.height,
                                  static_cast<std::uint8_t>(i == l->primary ? 1 : 0)});
        }
        return out;
    }

    void capture(const rect& area, std::uint8_t* bgra) override {
        const std::lock_guard lock(mutex_);
        capture_locked(area, bgra);
        last_capture_ = std::chrono::steady_clock::now();
    }

    void send_input(std::span<const input_record> records) override {
        const std::lock_guard lock(mutex_);
        send_input_locked(records);
    }

    void mouse_button(std::uint32_t flags) override {
        const input_record r = input_record::of(mouse_record{0, 0, 0, flags});
        send_input({&r, 1});
    }

private:
    void capture_locked(const rect& area, std::uint8_t* bgra) {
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

    void send_input_locked(std::span<const input_record> records) {
        std::size_t done = 0;
        for (int attempt = 0; attempt < 2 && done < records.size(); ++attempt) {
            const auto l = ready();
            if (!l || l->empty() || conn_ == nullptr || !conn_->has_session()) {
                return;
            }
            prime();
            // A session that refuses an event was closed under us: the rest
            // go to a new one (not after a timeout: settle() then has the
            // second attempt's ready() answer nothing).
            while (done < records.size() && inject(records[done], *l)) {
                ++done;
            }
            settle();
        }
    }

    // The capture session and its PipeWire streams for layout `l`: the kept
    // ones while they were made for the same layout (serial and targets),
    // new ones otherwise. False when mutter or PipeWire would not give them.
    bool keep_streams(const mutter_layout& l) {
        // Where mutter would crash on a monitor change under a read area
        // stream, a stream per monitor. Asked once per connection.
        if (!keeps_area_) {
            const bool keeps = conn_->keeps_area_streams();
            if (settle()) {
                return false;
            }
            keeps_area_ = keeps;
        }
        auto targets = gnome::stream_targets(l, !*keeps_area_);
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

    // Starts the keeper thread, unless it runs: it ends what is kept once
    // idle, and what mutter closed, then ends itself. Without a thread
    // (none to be had) things are kept as long as the process lives.
    void keep_watch() {
        if (keeper_running_) {
            return;
        }
        try {
            std::thread([this] { keeper(); }).detach();
            keeper_running_ = true;
        } catch (const std::system_error&) {
        }
    }

    void keeper() {
        for (;;) {
            std::this_thread::sleep_for(keeper_tick);
            const std::lock_guard lock(mutex_);
            if (!release_idle()) {
                keeper_running_ = false;
                return;
            }
        }
    }

    // Ends the capture session once idle or closed, then the remote-desktop
    // session once idle with nothing held, or closed. True while something
    // is still kept.
    bool release_idle() {
        if (conn_ == nullptr) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!conn_->dispatch()) {
            drop();
            return false;
        }
        if (conn_->capturing() && (conn_->capture_closed() || now - last_capture_ >= idle_release)) {
            release_capture();
        }
        if (conn_->has_session() &&
            (conn_->session_closed() || (now - last_call_ >= idle_release && held_.empty()))) {
            // A session mutter closed has released what it held.
            conn_->stop_session();
            held_.clear();
            primed_ = false;
        }
        if (conn_->timed_out()) {
            drop();  // mutter is stuck: the next call starts afresh
            return false;
        }
        return conn_->capturing() || conn_->has_session();
    }

    // Ends the capture session, then the PipeWire streams that read it:
    // mutter frees the streams' sources while they are still enabled, which
    // removes everything they attached to its stage (frame_stream.cpp).
    void release_capture() {
        if (conn_ != nullptr) {
            conn_->stop_capture();
        }
        kept_.clear();
        kept_targets_.clear();
    }

    // A live connection with a session over the current layout, made or
    // remade as needed; the layout, or nothing when there is no GNOME
    // desktop to talk to or no session to be had. After a failure the next
    // attempt waits a second.
    std::optional<mutter_layout> ready() {
        forget_after_fork();
        last_call_ = std::chrono::steady_clock::now();
        settle();
        if (stuck_in_this_call()) {
            return std::nullopt;
        }
        if (failed_ && std::chrono::steady_clock::now() - failed_at_ < retry_interval) {
            return std::nullopt;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (conn_ == nullptr && !open()) {
                if (stuck_in_this_call()) {
                    return std::nullopt;
                }
                return note_failure();
            }
            std::optional<mutter_layout> l;
            if (conn_->dispatch()) {
                l = conn_->current_layout();
            }
            if (settle()) {
                return std::nullopt;
            }
            if (!l) {
                drop();  // the connection broke, or mutter left the bus
                continue;
            }
            if (l->empty()) {
                failed_ = false;
                return l;
            }
            const auto targets = gnome::stream_targets(*l);
            if (!conn_->has_session() || conn_->session_closed() || conn_->targets() != targets) {
                primed_ = false;
                held_.clear();  // the old session, ended, released them
                if (!conn_->start_session(targets)) {
                    if (settle()) {
                        return std::nullopt;
                    }
                    return note_failure();  // refused: a locked screen
                }
                keep_watch();
            }
            failed_ = false;
            return l;
        }
        return note_failure();
    }

    // Drops a connection on which a wait ran out, and notes that this call
    // of the module found mutter stuck. True when it did.
    bool settle() {
        if (conn_ == nullptr || !conn_->timed_out()) {
            return false;
        }
        drop();
        stuck_call_ = current_call();
        stuck_ = true;
        return true;
    }

    bool stuck_in_this_call() const { return stuck_ && stuck_call_ == current_call(); }

    std::optional<mutter_layout> note_failure() {
        failed_ = true;
        failed_at_ = std::chrono::steady_clock::now();
        return std::nullopt;
    }

    // A new connection when mutter is on the bus and PipeWire can be loaded.
    // present_ says whether mutter is on the bus, whatever else failed.
    bool open() {
        present_ = false;
        bus_ = loaded_sdbus_library();
        if (bus_ == nullptr) {
            return false;  // the bus cannot be asked: not known to be GNOME
        }
        conn_ = mutter_connection::open(*bus_);
        if (conn_ == nullptr || !conn_->mutter_present()) {
            settle();  // the bus itself did not answer
            conn_.reset();
            return false;
        }
        present_ = true;
        pw_ = gnome::loaded_pipewire_library();
        if (pw_ == nullptr) {
            // Absolute moves need a screen-cast stream, captures its frames:
            // without PipeWire nothing would work. The connection is made
            // again on the next attempt, to see whether mutter is still there.
            conn_.reset();
            return false;
        }
        owner_pid_ = getpid();
        return true;
    }

    void drop() {
        release_capture();
        conn_.reset();
        keeps_area_.reset();
        primed_ = false;
        held_.clear();
    }

    // A forked child starts afresh: the connection and the session belong to
    // the parent.
    void forget_after_fork() {
        if (owner_pid_ == 0 || owner_pid_ == getpid()) {
            return;
        }
        for (auto& frames : kept_) {
            frames->abandon();
        }
        kept_.clear();
        kept_targets_.clear();
        if (conn_ != nullptr) {
            conn_->abandon();
            conn_.reset();
        }
        keeps_area_.reset();
        primed_ = false;
        held_.clear();
        keeper_running_ = false;  // the parent's thread is not in this process
        failed_ = false;
        owner_pid_ = 0;
    }

    // One move and one key event of no key, then a pause, once per session:
    // mutter makes its virtual devices on their first events, and clients
    // bind them only once they see them; until then events are lost.
    void prime() {
        if (primed_) {
            return;
        }
        conn_->pointer_relative(0, 0);
        conn_->keyboard_keycode(0, true);
        conn_->keyboard_keycode(0, false);
        std::this_thread::sleep_for(priming_pause);
        primed_ = true;
    }

    // One absolute move to (px, py), placed coordinates, through the stream
    // under it or the nearest one (a point no monitor covers goes to the
    // nearest monitor's edge).
    bool move_pointer(std::int64_t px, std::int64_t py) {
        const auto& targets = conn_->targets();
        std::size_t best = 0;
        std::int64_t best_distance = -1;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto& r = targets[i].area;
            const std::int64_t dx = std::max<std::int64_t>({r.left - px, 0, px - (std::int64_t{r.left} + r.width - 1)});
            const std::int64_t dy = std::max<std::int64_t>({r.top - py, 0, py - (std::int64_t{r.top} + r.height - 1)});
            const std::int64_t distance = dx * dx + dy * dy;
            if (best_distance < 0 || distance < best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        const auto& r = targets[best].area;
        double sx = static_cast<double>(std::clamp<std::int64_t>(px - r.left, 0, r.width - 1));
        double sy = static_cast<double>(std::clamp<std::int64_t>(py - r.top, 0, r.height - 1));
        if (!targets[best].connector.empty()) {
            // A monitor's stream is in its device pixels, which mutter
            // divides by the scale: the pixel's centre, so that the division
            // cannot round into the neighbour. (An area stream rounds to
            // whole layout pixels itself.)
            sx += 0.5;
            sy += 0.5;
        }
        return conn_->pointer_absolute(best, sx, sy);
    }

    // False when the session refused the event.
    bool inject(const input_record& r, const mutter_layout& l) {
        if (r.type == input_record::kind::key) {
            return inject_key(r.key);
        }
        const mouse_record& m = r.mouse;
        if ((m.flags & mouse_flags::move) != 0) {
            // Absolute over the virtual screen, which is what the streams
            // cover. Each move is sent twice (the second one after the
            // detour below).
            const auto& targets = conn_->targets();
            if (targets.empty()) {
                return false;
            }
            const auto at =
                linux_mouse::record_point(m, bounding_box(targets, [](const auto& t) { return t.area; }));
            if (!at) {
                return false;
            }
            const std::int64_t px = at->x, py = at->y;
            // gnome-shell's top panel puts pointer barriers on the primary
            // monitor's edges beside it: a move out of the panel's strip
            // into a neighbour stops at the shared edge (on it). From there
            // a move down, out of the barrier's length, releases it, and the
            // move back up to the point then starts beside the barrier
            // rather than across it. So a point on another monitor, level
            // with the panel, is reached by way of the point below it.
            const auto& primary = l.monitors[l.primary];
            const bool on_primary = px >= primary.x && px < std::int64_t{primary.x} + primary.width &&
                                    py >= primary.y && py < std::int64_t{primary.y} + primary.height;
            std::optional<std::pair<std::int64_t, std::int64_t>> below;
            if (!on_primary && py >= primary.y && py < std::int64_t{primary.y} + panel_strip) {
                below.emplace(px, std::int64_t{primary.y} + panel_strip);
            }
            if (!move_pointer(px, py)) {
                return false;
            }
            if (below) {
                // mutter answers a motion call once it has queued the event,
                // and constrains a motion by barriers from the position it
                // last settled on: each step of the detour waits for the one
                // before to take effect, or a busy compositor applies them
                // from the same stopped position and the pointer stays held.
                std::this_thread::sleep_for(detour_pause);
                if (!move_pointer(below->first, below->second)) {
                    return false;
                }
                std::this_thread::sleep_for(detour_pause);
            }
            if (!move_pointer(px, py)) {
                return false;
            }
        }
        for (const auto& e : linux_mouse::buttons_of(m.flags)) {
            const std::uint32_t code = linux_mouse::evdev_code(e.which);
            if (!conn_->pointer_button(static_cast<std::int32_t>(code), e.pressed)) {
                return false;
            }
            note_held(held_button, code, e.pressed);
        }
        return true;
    }

    enum held_kind : std::uint64_t { held_button, held_keycode, held_keysym };

    // What the module holds pressed in the session, which keeps it.
    void note_held(held_kind kind, std::uint32_t code, bool pressed) {
        const std::uint64_t id = (std::uint64_t{kind} << 32) | code;
        const auto at = std::find(held_.begin(), held_.end(), id);
        if (pressed && at == held_.end()) {
            held_.push_back(id);
        } else if (!pressed && at != held_.end()) {
            held_.erase(at);
        }
    }

    bool inject_key(const key_record& k) {
        // These name the key by the scan code or character in wScan, which
        // this module leaves 0: there is nothing to press.
        if ((k.flags & (key_flags::unicode | key_flags::scan_code)) != 0) {
            return true;
        }
        const auto meaning = linux_keys::meaning_of(k.virtual_key, (k.flags & key_flags::extended_key) != 0);
        if (!meaning) {
            return true;
        }
        const bool pressed = (k.flags & key_flags::key_up) == 0;
        // Characters by their US meaning, whatever the user's layout (mutter
        // finds the key, and adds Shift or AltGr itself); the other keys by
        // the key code, which mutter passes through the layout unchanged.
        const bool by_keysym = is_character(meaning->keysym) || meaning->evdev == 0;
        const bool sent = by_keysym ? conn_->keyboard_keysym(meaning->keysym, pressed)
                                    : conn_->keyboard_keycode(meaning->evdev, pressed);
        if (sent) {
            note_held(by_keysym ? held_keysym : held_keycode, by_keysym ? meaning->keysym : meaning->evdev, pressed);
        }
        return sent;
    }

    const sdbus_library* bus_ = nullptr;
    const gnome::pipewire_library* pw_ = nullptr;
    std::unique_ptr<mutter_connection> conn_;
    std::optional<bool> keeps_area_;
    // The capture session's streams, kept between captures, with what they
    // were made for.
    std::vector<std::unique_ptr<frame_stream>> kept_;
    std::vector<gnome::stream_target> kept_targets_;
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

}  // namespace

desktop* gnome_backend() {
    // Never destroyed: stopping a session from an exit handler could meet a
    // bus that is already gone, and mutter ends the session when the
    // connection closes with the process anyway.
    static gnome_desktop* const d = new gnome_desktop;
    return d->usable() ? d : nullptr;
}

}  // namespace melvora::platform
