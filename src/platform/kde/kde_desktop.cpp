// The desktop of a KDE Plasma Wayland session, through KWin's own
// interfaces.
//
// OS calls: those of kwin_bus.cpp (sd-bus), eis_sender.cpp (libei,
// libxkbcommon), outputs.cpp (libwayland-client), and getpid.
//
// Monitors: KWin's outputs as Wayland clients see them (outputs.hpp), read
// on every call. Input: KWin's EIS server, which it offers to every client
// of the session bus without asking the user; one connection per process,
// made on first input and kept, so keys and buttons held down stay held
// across calls; released, and the connection ended, when the interpreter
// finalises (release_held_kde, from the module's Py_AtExit). Capture:
// org.kde.KWin.ScreenShot2, which KWin grants only to programs listed in a
// desktop file (see the README): refused, or failing (KWin without OpenGL
// compositing cancels every screenshot), the capture is black at once and
// everything else works as before.
//
// KWin 6.3's edge barriers (kwinrc [EdgeBarrier], on by default) hold a
// pointer that crosses from one output to another, or goes into a corner,
// absolute moves included; a move first to the centre of the target's
// output gets past them (a large push through the edge), and the move from
// there stays on one output. Later KWins let absolute moves through; the
// detour is harmless there.
//
// A forked child lets go of its parent's bus connection and EIS connection
// without a word on them, and makes its own. A KWin that restarts ends the
// EIS connection: the next input makes a new one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/bounding_box.hpp"
#include "platform/desktop.hpp"
#include "platform/kde/eis_sender.hpp"
#include "platform/kde/kwin_bus.hpp"
#include "platform/kde/ei_library.hpp"
#include "platform/kde/outputs.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/key_table.hpp"
#include "platform/linux/mouse_records.hpp"
#include "platform/linux/sdbus_library.hpp"
#include "platform/linux/xkb_library.hpp"

namespace melvora::platform {
namespace {

using kde::eis_sender;
using kde::kde_outputs;
using kde::kwin_bus;

// How often whether KWin is there is asked again.
constexpr auto recheck_interval = std::chrono::seconds(1);
// What connectToEIS takes: keyboard 1, pointer 2.
constexpr std::int32_t eis_keyboard_and_pointer = 3;

// KWin 6.3 adds up how far moves in quick succession push past an edge
// (its barrier is 100 logical pixels, 2000 in a corner) and lets the
// pointer through once the sum exceeds it: a move to the centre of another
// output, repeated this often, pushes at least half that output's width
// each time.
constexpr int barrier_pushes = 12;

class kde_desktop final : public desktop {
public:
    // Whether this desktop answers: $WAYLAND_DISPLAY is set and KWin serves
    // its EIS object on the session bus. Asked at most once a second.
    bool usable() {
        forget_after_fork();
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if (wayland == nullptr || *wayland == '\0') {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (asked_ && now - asked_at_ < recheck_interval) {
            return present_;
        }
        asked_ = true;
        asked_at_ = now;
        kwin_bus* b = bus();
        present_ = b != nullptr && b->eis_offered();
        if (b != nullptr && !b->healthy()) {
            bus_.reset();
        }
        return present_;
    }

    rect virtual_screen() override {
        const auto o = kde::read_outputs();
        return o ? wayland::bounds(o->placed) : rect{};
    }

    std::vector<monitor> monitors() override {
        std::vector<monitor> out;
        const auto o = kde::read_outputs();
        if (!o) {
            return out;
        }
        for (std::size_t i = 0; i < o->placed.outputs.size(); ++i) {
            const rect& s = o->placed.outputs[i].screen;
            out.push_back({s.left, s.top, s.width, s.height, static_cast<std::uint8_t>(i == o->placed.primary)});
        }
        return out;
    }

    void capture(const rect& area, std::uint8_t* bgra) override;
    void send_input(std::span<const input_record> records) override;
    void mouse_button(std::uint32_t flags) override;

    // At the end of the process: lets go of what this process holds down,
    // then ends the connection, in the order KWin 6.7 survives.
    void release_held() {
        if (sender_ == nullptr || owner_pid_ != getpid()) {
            return;
        }
        sender_->release_all();
        sender_.reset();
    }

private:
    void forget_after_fork() {
        if (owner_pid_ == getpid()) {
            return;
        }
        if (owner_pid_ != 0) {
            if (bus_ != nullptr) bus_->abandon();
            if (sender_ != nullptr) sender_->abandon();
            // Their memory is the parent's bookkeeping: left alone.
            static_cast<void>(bus_.release());
            static_cast<void>(sender_.release());
            asked_ = false;
            last_output_.reset();
        }
        owner_pid_ = getpid();
    }

    kwin_bus* bus() {
        forget_after_fork();
        if (bus_ != nullptr && !bus_->healthy()) {
            bus_.reset();
        }
        if (bus_ == nullptr) {
            if (const sdbus_library* b = loaded_sdbus_library()) {
                bus_ = kwin_bus::open(*b);
            }
        }
        return bus_.get();
    }

    eis_sender* sender() {
        forget_after_fork();
        if (sender_ != nullptr && !sender_->healthy()) {
            // KWin went away or restarted: what it held is gone with it.
            sender_.reset();
            last_output_.reset();
        }
        if (sender_ != nullptr) {
            return sender_.get();
        }
        const auto now = std::chrono::steady_clock::now();
        if (sender_failed_ && now - sender_failed_at_ < recheck_interval) {
            return nullptr;
        }
        const kde::ei_library* ei = kde::loaded_ei_library();
        kwin_bus* b = bus();
        std::optional<int> fd;
        if (ei != nullptr && b != nullptr) {
            fd = b->connect_to_eis(eis_keyboard_and_pointer);
        }
        if (fd) {
            sender_ = eis_sender::open(*ei, loaded_xkb_library(), *fd);
        }
        sender_failed_ = sender_ == nullptr;
        sender_failed_at_ = now;
        return sender_.get();
    }

    void move_to(eis_sender& s, const mouse_record& m, std::optional<kde_outputs>& outputs);
    void press_buttons(eis_sender& s, std::uint32_t flags);

    pid_t owner_pid_ = 0;
    std::unique_ptr<kwin_bus> bus_;
    bool asked_ = false;
    bool present_ = false;
    std::chrono::steady_clock::time_point asked_at_{};
    std::unique_ptr<eis_sender> sender_;
    bool sender_failed_ = false;
    std::chrono::steady_clock::time_point sender_failed_at_{};
    // The output our last move put the pointer on, by its KWin name.
    std::optional<std::string> last_output_;
};

// Never destroyed: its connections are the process's until it ends.
kde_desktop* made_kde_desktop = nullptr;

kde_desktop* the_desktop() {
    static kde_desktop* const d = made_kde_desktop = new kde_desktop;
    return d;
}

void kde_desktop::move_to(eis_sender& s, const mouse_record& m, std::optional<kde_outputs>& outputs) {
    if (!outputs) {
        outputs = kde::read_outputs();
        if (!outputs) {
            return;
        }
    }
    const auto at = linux_mouse::record_point(m, wayland::bounds(outputs->placed));
    if (!at) {
        return;
    }
    const auto target = kde::logical_point_of(*outputs, at->x, at->y);
    if (!target) {
        return;
    }
    const std::string& name = outputs->names[outputs->placed.outputs[target->output].source];
    if (!last_output_ || *last_output_ != name) {
        const auto centre = kde::centre_of(*outputs, target->output);
        for (int i = 0; i < barrier_pushes; ++i) {
            s.move(centre.x, centre.y);
        }
    }
    s.move(target->x, target->y);
    last_output_ = name;
}

void kde_desktop::press_buttons(eis_sender& s, std::uint32_t flags) {
    for (const auto& e : linux_mouse::buttons_of(flags)) {
        s.button(linux_mouse::evdev_code(e.which), e.pressed);
    }
}

void kde_desktop::send_input(std::span<const input_record> records) {
    eis_sender* s = sender();
    if (s == nullptr) {
        return;
    }
    std::optional<kde_outputs> outputs;
    bool layout_asked = false;
    for (const input_record& r : records) {
        if (r.type == input_record::kind::mouse) {
            if ((r.mouse.flags & mouse_flags::move) != 0) {
                move_to(*s, r.mouse, outputs);
            }
            press_buttons(*s, r.mouse.flags);
            continue;
        }
        const key_record& k = r.key;
        // These name the key by the scan code or character in wScan, which
        // this module leaves 0: there is nothing to press.
        if ((k.flags & (key_flags::unicode | key_flags::scan_code)) != 0) {
            continue;
        }
        const auto meaning = linux_keys::meaning_of(k.virtual_key, (k.flags & key_flags::extended_key) != 0);
        if (meaning && !layout_asked && s->layouts() > 1) {
            // The user may have switched layouts since the last call.
            layout_asked = true;
            if (kwin_bus* b = bus()) {
                if (const auto layout = b->active_layout()) s->use_layout(*layout);
            }
        }
        if (meaning) {
            s->key(meaning->keysym, meaning->evdev, (k.flags & key_flags::key_up) == 0);
        }
    }
    s->sync();
}

void kde_desktop::mouse_button(std::uint32_t flags) {
    if (eis_sender* s = sender()) {
        press_buttons(*s, flags);
        s->sync();
    }
}

void kde_desktop::capture(const rect& area, std::uint8_t* bgra) {
    const std::size_t stride = static_cast<std::size_t>(area.width) * 4;
    std::memset(bgra, 0, stride * static_cast<std::size_t>(area.height));
    const auto outputs = kde::read_outputs();
    kwin_bus* b = bus();
    if (!outputs || outputs->placed.empty() || b == nullptr) {
        return;
    }
    // Writes the part of `picture`, placed with its top-left at `at`, that
    // the area covers.
    auto place = [&](const kde::shot& picture, std::int64_t at_x, std::int64_t at_y, std::int64_t width,
                     std::int64_t height) {
        const auto& m = picture.metadata;
        // The picture may be smaller than its place (KWin rounded a
        // fractional size): what it lacks stays black.
        const std::int64_t x0 = std::max<std::int64_t>(area.left, at_x);
        const std::int64_t y0 = std::max<std::int64_t>(area.top, at_y);
        const std::int64_t x1 = std::min<std::int64_t>({std::int64_t{area.left} + area.width, at_x + width,
                                                         at_x + std::int64_t{m.width}});
        const std::int64_t y1 = std::min<std::int64_t>({std::int64_t{area.top} + area.height, at_y + height,
                                                         at_y + std::int64_t{m.height}});
        if (x0 >= x1 || y0 >= y1) {
            return;
        }
        kde::convert_shot(m, picture.pixels.data(), static_cast<std::int32_t>(x0 - at_x),
                          static_cast<std::int32_t>(y0 - at_y), static_cast<std::int32_t>(x1 - x0),
                          static_cast<std::int32_t>(y1 - y0),
                          bgra + static_cast<std::size_t>(y0 - area.top) * stride +
                              static_cast<std::size_t>(x0 - area.left) * 4,
                          stride);
    };
    const auto& placed = outputs->placed.outputs;
    const bool one_scale = std::all_of(placed.begin(), placed.end(),
                                       [&](const auto& o) { return o.scale == placed.front().scale; });
    if (one_scale && placed.size() > 1) {
        // One picture of the whole layout: at one scale it is the placed
        // layout pixel for pixel.
        const rect box = wayland::bounds(outputs->placed);
        const kde::shot whole = b->capture(std::nullopt);
        if (whole.status == kde::shot_status::refused) {
            return;
        }
        if (whole.status == kde::shot_status::ok && whole.metadata.width == std::uint32_t(box.width) &&
            whole.metadata.height == std::uint32_t(box.height)) {
            // Places no output covers are not the screen: kept black.
            for (const auto& o : placed) {
                const rect& s = o.screen;
                const std::int64_t ox = std::int64_t{s.left} - box.left, oy = std::int64_t{s.top} - box.top;
                // Each output's share of the picture, placed as the output.
                const std::int64_t x0 = std::max<std::int64_t>(area.left, s.left);
                const std::int64_t y0 = std::max<std::int64_t>(area.top, s.top);
                const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{area.left} + area.width,
                                                               std::int64_t{s.left} + s.width);
                const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{area.top} + area.height,
                                                               std::int64_t{s.top} + s.height);
                if (x0 >= x1 || y0 >= y1) {
                    continue;
                }
                kde::convert_shot(whole.metadata, whole.pixels.data(), static_cast<std::int32_t>(x0 - s.left + ox),
                                  static_cast<std::int32_t>(y0 - s.top + oy), static_cast<std::int32_t>(x1 - x0),
                                  static_cast<std::int32_t>(y1 - y0),
                                  bgra + static_cast<std::size_t>(y0 - area.top) * stride +
                                      static_cast<std::size_t>(x0 - area.left) * 4,
                                  stride);
            }
            return;
        }
    }
    for (const auto& o : placed) {
        const rect& s = o.screen;
        if (std::int64_t{s.left} + s.width <= area.left || std::int64_t{area.left} + area.width <= s.left ||
            std::int64_t{s.top} + s.height <= area.top || std::int64_t{area.top} + area.height <= s.top) {
            continue;
        }
        const kde::shot picture = b->capture(outputs->names[o.source]);
        if (picture.status == kde::shot_status::refused) {
            return;  // every other output would be refused as well
        }
        if (picture.status == kde::shot_status::ok) {
            place(picture, s.left, s.top, s.width, s.height);
        }
    }
}

}  // namespace

desktop* kde_backend() {
    kde_desktop* d = the_desktop();
    return d->usable() ? d : nullptr;
}

void release_held_kde() noexcept { release_held_at_exit(made_kde_desktop); }

}  // namespace melvora::platform
