// Input through one virtual pointer (wlr-virtual-pointer) and one virtual
// keyboard (virtual-keyboard) per connection, made on first use. The
// keyboard carries a US keymap of our own, so a virtual-key code types the
// same character whatever layout the user chose; the compositor does not
// derive modifiers from a virtual keyboard's keys, so the state of Shift,
// Control, Alt, Super, Caps Lock and Num Lock is kept here and sent with
// every key.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/linux/key_table.hpp"
#include "platform/wayland/protocol.hpp"
#include "platform/wayland/wayland_desktop.hpp"

namespace melvora::platform::wayland {
namespace {

// The standard US layout on evdev key codes (all below 256, so clients that
// see X key codes, XWayland's among them, get every key), compiled by the
// compositor from the keyboard database every wlroots compositor has.
constexpr char us_keymap[] =
    "xkb_keymap {\n"
    "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
    "  xkb_types { include \"complete\" };\n"
    "  xkb_compat { include \"complete\" };\n"
    "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
    "};\n";
constexpr std::uint32_t keymap_format_xkb_v1 = 1;

// How long clients get, once per connection, to bind the pointer and the
// keyboard the new devices give the seat. Until a client has bound them it
// misses their events, and a seat that had no pointer or keyboard before
// (headless sessions, some VMs and remote desktops) tells clients only now.
constexpr std::chrono::milliseconds bind_time{100};

// evdev codes (linux/input-event-codes.h).
constexpr std::uint32_t btn_left = 0x110, btn_right = 0x111, btn_middle = 0x112;
constexpr std::uint16_t key_leftctrl = 29, key_leftshift = 42, key_rightshift = 54,
                        key_leftalt = 56, key_capslock = 58, key_numlock = 69, key_rightctrl = 97,
                        key_rightalt = 100, key_leftmeta = 125, key_rightmeta = 126;

// The modifier masks of the keymap above: xkb's real modifiers, by index.
constexpr std::uint32_t mod_shift = 1u << 0, mod_lock = 1u << 1, mod_control = 1u << 2,
                        mod_alt = 1u << 3, mod_num = 1u << 4, mod_super = 1u << 6;

std::uint32_t modifier_of(std::uint16_t key) {
    switch (key) {
        case key_leftshift:
        case key_rightshift:
            return mod_shift;
        case key_leftctrl:
        case key_rightctrl:
            return mod_control;
        case key_leftalt:
        case key_rightalt:
            return mod_alt;
        case key_leftmeta:
        case key_rightmeta:
            return mod_super;
        default:
            return 0;
    }
}

std::uint32_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(t.tv_nsec) / 1000000);
}

// The keymap in a sealed-size memory file, as the protocol takes it (with
// its terminating NUL); -1 when one cannot be made.
int keymap_file() {
    const int fd = memfd_create("melvora-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const std::size_t size = sizeof(us_keymap);
    if (write(fd, us_keymap, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool wayland_desktop::ensure_devices(connection& c) {
    if (c.pointer != nullptr && c.keyboard != nullptr) {
        return true;
    }
    const client_library& wl = c.wl();
    if (c.pointer == nullptr) {
        c.pointer = wl.wl_proxy_marshal_flags(
            c.virtual_pointer_manager(), protocol::op::virtual_pointer_manager_create,
            &protocol::virtual_pointer, wl.wl_proxy_get_version(c.virtual_pointer_manager()), 0,
            c.seat(), nullptr);
    }
    if (c.keyboard == nullptr) {
        const int fd = keymap_file();
        if (fd < 0) {
            return false;
        }
        c.keyboard = wl.wl_proxy_marshal_flags(
            c.virtual_keyboard_manager(), protocol::op::virtual_keyboard_manager_create,
            &protocol::virtual_keyboard, wl.wl_proxy_get_version(c.virtual_keyboard_manager()), 0,
            c.seat(), nullptr);
        if (c.keyboard != nullptr) {
            wl.wl_proxy_marshal_flags(c.keyboard, protocol::op::virtual_keyboard_keymap, nullptr,
                                      wl.wl_proxy_get_version(c.keyboard), 0, keymap_format_xkb_v1,
                                      fd, static_cast<std::uint32_t>(sizeof(us_keymap)));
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

void wayland_desktop::move_pointer(connection& c, const mouse_record& m) {
    std::vector<output_geometry> geometries;
    const layout l = current_layout(c, geometries);
    const rect vs = bounds(l);
    if (vs.width <= 0 || vs.height <= 0) {
        return;
    }
    // Every record this module builds is absolute over the virtual screen,
    // and lands where Windows puts it: pixel = floor(n * extent / 65536)
    // from the virtual screen's corner, kept on the virtual screen.
    auto pixel = [](std::int32_t n, std::int32_t origin, std::int32_t extent) {
        std::int64_t v = std::int64_t{n} * extent;
        v = v >= 0 ? v / 65536 : -((-v + 65535) / 65536);
        return std::clamp<std::int64_t>(origin + v, origin, std::int64_t{origin} + extent - 1);
    };
    const auto motion = motion_to(l, geometries, pixel(m.dx, vs.left, vs.width),
                                  pixel(m.dy, vs.top, vs.height));
    if (!motion) {
        return;
    }
    const client_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.pointer);
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_motion_absolute, nullptr,
                              version, 0, now_ms(), motion->x, motion->y, motion->x_extent,
                              motion->y_extent);
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_frame, nullptr, version, 0);
}

// Buttons in the order Windows applies the flags. The module has no wheel or
// extra-button data to send: such flags arrive with a mouseData of 0, which
// does nothing.
void wayland_desktop::press_buttons(connection& c, std::uint32_t flags) {
    namespace mf = mouse_flags;
    const client_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.pointer);
    bool any = false;
    auto button = [&](std::uint32_t code, bool press) {
        wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_button, nullptr, version, 0,
                                  now_ms(), code, press ? 1u : 0u);
        any = true;
    };
    auto track = [&](std::uint32_t code, bool press) {
        const auto held = std::find(held_buttons_.begin(), held_buttons_.end(), code);
        if (press && held == held_buttons_.end()) {
            held_buttons_.push_back(code);
        } else if (!press && held != held_buttons_.end()) {
            held_buttons_.erase(held);
        }
        button(code, press);
    };
    if (flags & mf::left_down) track(btn_left, true);
    if (flags & mf::left_up) track(btn_left, false);
    if (flags & mf::right_down) track(btn_right, true);
    if (flags & mf::right_up) track(btn_right, false);
    if (flags & mf::middle_down) track(btn_middle, true);
    if (flags & mf::middle_up) track(btn_middle, false);
    if (any) {
        wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_frame, nullptr, version, 0);
    }
}

void wayland_desktop::release_buttons(connection& c, const std::vector<std::uint32_t>& buttons) {
    if (buttons.empty()) {
        return;
    }
    const client_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.pointer);
    for (std::uint32_t code : buttons) {
        wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_button, nullptr, version, 0,
                                  now_ms(), code, 0u);
    }
    wl.wl_proxy_marshal_flags(c.pointer, protocol::op::virtual_pointer_frame, nullptr, version, 0);
}

void wayland_desktop::release_orphaned(connection& c) {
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

void wayland_desktop::release_held() {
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

void wayland_desktop::send_key(connection& c, const key_record& k) {
    // These name the key by the scan code or character in wScan, which this
    // module leaves 0: there is nothing to press.
    if ((k.flags & (key_flags::unicode | key_flags::scan_code)) != 0) {
        return;
    }
    const auto meaning = linux_keys::meaning_of(k.virtual_key, (k.flags & key_flags::extended_key) != 0);
    if (!meaning || meaning->evdev == 0) {
        return;
    }
    send_key_code(c, meaning->evdev, (k.flags & key_flags::key_up) == 0);
}

void wayland_desktop::send_key_code(connection& c, std::uint16_t key, bool press) {
    const auto held = std::find(held_keys_.begin(), held_keys_.end(), key);
    if (press) {
        if (held == held_keys_.end()) {
            held_keys_.push_back(key);
            if (key == key_capslock) locked_mods_ ^= mod_lock;
            if (key == key_numlock) locked_mods_ ^= mod_num;
        }
    } else if (held != held_keys_.end()) {
        held_keys_.erase(held);
    }
    std::uint32_t depressed = 0;
    for (std::uint16_t h : held_keys_) {
        depressed |= modifier_of(h);
    }
    const client_library& wl = c.wl();
    const std::uint32_t version = wl.wl_proxy_get_version(c.keyboard);
    wl.wl_proxy_marshal_flags(c.keyboard, protocol::op::virtual_keyboard_key, nullptr, version, 0,
                              now_ms(), std::uint32_t{key}, press ? 1u : 0u);
    wl.wl_proxy_marshal_flags(c.keyboard, protocol::op::virtual_keyboard_modifiers, nullptr, version,
                              0, depressed, 0u, locked_mods_, 0u);
}

}  // namespace melvora::platform::wayland
