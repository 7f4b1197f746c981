// GNOME's input: Windows-shaped records turned into the remote-desktop
// session's pointer and keyboard calls (absolute moves through a stream of
// the session, around gnome-shell's panel barriers), with what stays held
// noted so that the session is kept while anything is pressed.
#include "platform/gnome/gnome_desktop.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "platform/bounding_box.hpp"
#include "platform/linux/held_codes.hpp"
#include "platform/linux/key_table.hpp"
#include "platform/linux/mouse_records.hpp"

namespace melvora::platform::gnome {
namespace {

// mutter makes its virtual devices on the first events and clients bind
// them a little later: events before that are lost.
constexpr auto priming_pause = std::chrono::milliseconds(100);

// Taller than gnome-shell's top panel at any scale (32 logical pixels).
constexpr std::int64_t panel_strip = 200;
constexpr std::chrono::milliseconds detour_pause{30};

// Keysyms that name a character: those go by their meaning, the rest by the
// key that carries them on a US keyboard.
bool is_character(std::uint32_t keysym) {
    return (keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff);
}

}  // namespace

void gnome_desktop::send_input(std::span<const input_record> records) {
    const std::lock_guard lock(mutex_);
    send_input_locked(records);
}

void gnome_desktop::mouse_button(std::uint32_t flags) {
    const input_record r = input_record::of(mouse_record{0, 0, 0, flags});
    send_input({&r, 1});
}

void gnome_desktop::send_input_locked(std::span<const input_record> records) {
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

void gnome_desktop::prime() {
    if (primed_) {
        return;
    }
    conn_->pointer_relative(0, 0);
    conn_->keyboard_keycode(0, true);
    conn_->keyboard_keycode(0, false);
    std::this_thread::sleep_for(priming_pause);
    primed_ = true;
}

bool gnome_desktop::move_pointer(std::int64_t px, std::int64_t py) {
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

bool gnome_desktop::inject(const input_record& r, const mutter_layout& l) {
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

void gnome_desktop::note_held(held_kind kind, std::uint32_t code, bool pressed) {
    platform::note_held(held_, (std::uint64_t{kind} << 32) | code, pressed);
}

bool gnome_desktop::inject_key(const key_record& k) {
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

}  // namespace melvora::platform::gnome
