// What the module's virtual keyboard carries, and which of its keys a virtual
// key presses.
//
// A virtual key means what it means on Windows, X11 and GNOME with the
// user's layout: a key that types a character (letters, digits, space,
// punctuation) is the key whose first level has that character in the US
// meaning of the virtual key (key_table.hpp), so VK_Y types y and VK_Z z on a
// German layout, and Shift+VK_2 types what that key has above 2 there (");
// every other key (modifiers, function, editing and navigation keys, Enter,
// the keypad) is the key of its evdev code.
//
// The user's layout is the keymap the seat announces, as read before the
// module's own keyboard joins the seat; of a keymap with several layouts,
// the one in use (use_layout), the first until told (the compositor tells
// which layout is active only to the client that has the keyboard focus,
// which the module never has; sway says it over its IPC). It is read and the keyboard's state
// kept with libxkbcommon; a character the layout has at no key's first level
// gets a key of its own, on a key code the layout leaves empty (below 256,
// for XWayland's clients). Without that keymap or without libxkbcommon, the
// keyboard carries the module's own US keymap and the evdev codes are sent
// as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/key_table.hpp"
#include "platform/linux/xkb_library.hpp"

namespace melvora::platform::wlroots {

class keyboard_map {
public:
    // From the seat's keymap (xkb text, empty when the seat announced none).
    static keyboard_map make(std::string_view seat_keymap);

    // The keymap to upload, without its terminating NUL.
    const std::string& text() const { return text_; }
    // Whether that is the user's layout (else the module's US keymap).
    bool users_layout() const { return state_ != nullptr; }

    // The layouts of the keymap, by name (empty for the module's US one).
    const std::vector<std::string>& layout_names() const { return layout_names_; }
    // The layout keys are typed on from now (the first until told).
    void use_layout(std::uint32_t layout) {
        if (layout < layout_names_.size()) layout_ = layout;
    }
    std::uint32_t layout() const { return layout_; }

    // The evdev code that `meaning` presses in the layout in use; 0 for none.
    std::uint16_t key_for(const linux_keys::key_meaning& meaning) const;

    // The modifier state to send after `evdev` went down or up.
    struct modifiers {
        std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
        friend bool operator==(const modifiers&, const modifiers&) = default;
    };
    modifiers update(std::uint16_t evdev, bool press);

private:
    struct unref {
        const xkb_library* xkb;
        void operator()(xkb_keymap* k) const { xkb->xkb_keymap_unref(k); }
        void operator()(xkb_state* s) const { xkb->xkb_state_unref(s); }
    };

    std::string text_;
    // The key of each character keysym, by layout.
    std::vector<std::unordered_map<std::uint32_t, std::uint16_t>> by_keysym_;
    std::vector<std::string> layout_names_;
    std::uint32_t layout_ = 0;
    std::shared_ptr<xkb_keymap> keymap_;
    std::shared_ptr<xkb_state> state_;
    // The US keymap's state, kept here: its modifier masks are known.
    std::vector<std::uint16_t> held_;
    std::uint32_t locked_ = 0;
};

// The keysyms that virtual keys type as characters (Latin-1 printable).
bool is_character(std::uint32_t keysym);

}  // namespace melvora::platform::wlroots
