// Input through one virtual pointer (wlr-virtual-pointer) and one virtual
// keyboard (virtual-keyboard) per connection, made on first use. The
// keyboard carries the user's layout where it can (keyboard_map.hpp says
// what a virtual key presses); the compositor does not derive modifiers from
// a virtual keyboard's keys, so the keyboard's state is kept here and sent
// with every key.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/linux/held_codes.hpp"
#include "platform/linux/key_table.hpp"
#include "platform/linux/mouse_records.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wlroots/keyboard_map.hpp"
#include "platform/wlroots/pointer_motion.hpp"
#include "platform/wlroots/sway_layout.hpp"
#include "platform/wlroots/wlroots_desktop.hpp"

namespace melvora::platform::wlroots {
namespace {

// How long clients get, once per connection, to bind the pointer and the
// keyboard the new devices give the seat. Until a client has bound them it
// misses their events, and a seat that had no pointer or keyboard before
// (headless sessions, some VMs and remote desktops) tells clients only now.
constexpr std::chrono::milliseconds bind_time{100};

// What sway gets to say which layout is active.
constexpr std::chrono::milliseconds sway_timeout{250};

std::uint32_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(t.tv_nsec) / 1000000);
}

// The keymap in a memory file, as the protocol takes it (with its
// terminating NUL); -1 when one cannot be made.
int keymap_file(const std::string& text) {
    const int fd = memfd_create("melvora-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const std::size_t size = text.size() + 1;
    if (write(fd, text.c_str(), size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool wlroots_desktop::ensure_devices(connection& c) {
    if (c.pointer != nullptr && c.keyboard != nullptr) {
        return true;
    }
    const wayland_library& wl = c.wl();
    if (c.pointer == nullptr) {
        c.pointer = wl.wl_proxy_marshal_flags(
            c.virtual_pointer_manager(), protocol::op::virtual_pointer_manager_create,
            &protocol::virtual_pointer, wl.wl_proxy_get_version(c.virtual_pointer_manager()), 0,
            c.seat(), nullptr);
    }
    if (c.keyboard == nullptr) {
        // The user's layout, read before our keyboard joins the seat (the
        // seat then announces the keymap of the keyboard used last).
        keymap_ = keyboard_map::make(c.seat_keymap());
        mods_ = {};
        sway_silent_ = false;
        if (c.stalled() || !c.healthy()) {
            return false;
        }
        const int fd = keymap_file(keymap_->text());
        if (fd < 0) {
            return false;
        }
        c.keyboard = wl.wl_proxy_marshal_flags(
            c.virtual_keyboard_manager(), protocol::op::virtual_keyboard_manager_create,
            &protocol::virtual_keyboard, wl.wl_proxy_get_version(c.virtual_keyboard_manager()), 0,
            c.seat(), nullptr);
        if (c.keyboard != nullptr) {
            wl.wl_proxy_marshal_flags(c.keyboard, protocol::op::virtual_keyboard_keymap, nullptr,
                                      wl.wl_proxy_get_version(c.keyboard), 0, protocol::keymap_format_xkb_v1,
                                      fd, static_cast<std::uint32_t>(keymap_->text().size() + 1));
        }
        // The request carries a copy of the descriptor once flushed.
        wl.wl_display_flush(c.display());
        close(fd);
    }
    if (c.pointer == nullptr || c.keyboard == nullptr || !c.roundtrip()) {
        return false;
    }
    std::this_thread::sleep_for(bind_time);
    return true;
}

void wlroots_desktop::move_pointer(connection& c, const mouse_record& m) {
    std::vector<output_geometry> geometries;
    const layout l = current_layout(c, geometries);
    const auto at = linux_mouse::record_point(m, bounds(l));
    if (!at) {
        return;
    }
    const auto motion = motion_to(l, geometries, at->x, at->y);
    if (!motion) {
        return;
    }
    const wayland_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.pointer);
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_motion_absolute, nullptr,
                              version, 0, now_ms(), motion->x, motion->y, motion->x_extent,
                              motion->y_extent);
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_frame, nullptr, version, 0);
}

void wlroots_desktop::press_buttons(connection& c, std::uint32_t flags) {
    const auto events = linux_mouse::buttons_of(flags);
    if (events.empty()) {
        return;
    }
    const wayland_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.pointer);
    for (const auto& e : events) {
        const std::uint32_t code = linux_mouse::evdev_code(e.which);
        note_held(held_buttons_, code, e.pressed);
        wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_button, nullptr, version, 0,
                                  now_ms(), code, e.pressed ? 1u : 0u);
    }
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_frame, nullptr, version, 0);
}

void wlroots_desktop::release_buttons(connection& c, const std::vector<std::uint32_t>& buttons) {
    if (buttons.empty()) {
        return;
    }
    const wayland_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.pointer);
    for (std::uint32_t code : buttons) {
        wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_button, nullptr, version, 0,
                                  now_ms(), code, 0u);
    }
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_frame, nullptr, version, 0);
}

void wlroots_desktop::release_orphaned(connection& c) {
    // Only where the compositor that holds them is still the one listening:
    // a new compositor has nothing pressed, and its clients would see
    // releases of buttons never pressed.
    if (!orphaned_buttons_.empty() && orphaned_on_ && orphaned_on_ == c.compositor() &&
        ensure_devices(c)) {
        release_buttons(c, orphaned_buttons_);
        c.roundtrip();
    }
    orphaned_buttons_.clear();
    orphaned_on_.reset();
}

void wlroots_desktop::release_held() {
    connection* c = connection_.get();
    if (c == nullptr || owner_pid_ != getpid() || !c->healthy() || c->stalled() ||
        c->pointer == nullptr || c->keyboard == nullptr) {
        return;
    }
    c->begin_call(std::chrono::steady_clock::now() + reply_timeout);
    // Keys in the reverse order of their presses, modifiers last as a
    // person lets go of a chord; the modifier state follows each.
    while (!held_keys_.empty()) {
        send_key_code(*c, held_keys_.back(), false);
    }
    std::vector<std::uint32_t> buttons;
    buttons.swap(held_buttons_);
    if (orphaned_on_ && orphaned_on_ == c->compositor()) {
        buttons.insert(buttons.end(), orphaned_buttons_.begin(), orphaned_buttons_.end());
    }
    orphaned_buttons_.clear();
    release_buttons(*c, buttons);
    // Sent before the process ends: a compositor drops what is still unread
    // on a connection that hangs up.
    c->roundtrip();
}

void wlroots_desktop::follow_layout() {
    if (!keymap_ || keymap_->layout_names().size() < 2 || sway_silent_) {
        return;
    }
    const auto inputs = sway_inputs(sway_timeout);
    // No sway (another compositor, or a $SWAYSOCK nobody serves): asked no
    // more on this connection.
    sway_silent_ = !inputs;
    if (const auto layout = inputs ? active_layout_in(*inputs, keymap_->layout_names(), keymap_->layout())
                                   : std::nullopt) {
        keymap_->use_layout(*layout);
        mods_.group = keymap_->layout();
    }
}

void wlroots_desktop::send_key(connection& c, const key_record& k) {
    // These name the key by the scan code or character in wScan, which this
    // module leaves 0: there is nothing to press.
    if ((k.flags & (key_flags::unicode | key_flags::scan_code)) != 0) {
        return;
    }
    const auto meaning = linux_keys::meaning_of(k.virtual_key, (k.flags & key_flags::extended_key) != 0);
    const std::uint16_t key = meaning && keymap_ ? keymap_->key_for(*meaning) : 0;
    if (key == 0) {
        return;
    }
    send_key_code(c, key, (k.flags & key_flags::key_up) == 0);
}

void wlroots_desktop::send_key_code(connection& c, std::uint16_t key, bool press) {
    const wayland_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.keyboard);
    auto send_modifiers = [&] {
        wl.wl_proxy_marshal_flags(c.keyboard, protocol::op::virtual_keyboard_modifiers, nullptr, version,
                                  0, mods_.depressed, mods_.latched, mods_.locked, mods_.group);
    };
    // The state first, then the key: the compositor may have set another
    // layout group on every keyboard since the last key (sway's
    // xkb_switch_layout does, ours included), and the key would be typed
    // on that layout.
    send_modifiers();
    // A key pressed again while held, or released while not, is sent as it
    // is and leaves the state alone.
    if (note_held(held_keys_, key, press)) {
        mods_ = keymap_->update(key, press);
    }
    wl.wl_proxy_marshal_flags(c.keyboard, protocol::op::virtual_keyboard_key, nullptr, version, 0,
                              now_ms(), std::uint32_t{key}, press ? 1u : 0u);
    send_modifiers();
}

}  // namespace melvora::platform::wlroots
