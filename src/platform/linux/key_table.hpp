// What a virtual-key code means on a Linux desktop, for every Linux backend:
// the keysym it names on a US layout (what X11 and GNOME's keysym requests
// take) and the evdev key code of the key that carries it on a US keyboard
// (what a virtual keyboard with our own US keymap takes, and GNOME's key-code
// requests). VK_A is therefore `a` whatever layout the user has chosen.
#pragma once

#include <cstdint>
#include <optional>

namespace melvora::platform::linux_keys {

struct key_meaning {
    std::uint32_t keysym = 0;  // X keysym; never 0 in a meaning returned
    // evdev code (linux/input-event-codes.h), 0 when no key below 248 carries
    // it: X keycodes are evdev codes + 8 and XWayland clients see only 8 bits.
    std::uint16_t evdev = 0;
};

// The meaning of `vk`; `extended` picks the right-hand modifier or the keypad
// Enter, as KEYEVENTF_EXTENDEDKEY does on Windows. Nothing for codes that
// name no key here.
std::optional<key_meaning> meaning_of(std::uint16_t vk, bool extended);

}  // namespace melvora::platform::linux_keys
