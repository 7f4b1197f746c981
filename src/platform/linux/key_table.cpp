/*
 * Translates a Windows virtual-key code, with its extended flag, into an X keysym paired with an
 * evdev key code. Digits, letters, keypad digits and function keys are runs of consecutive codes,
 * so they are computed as an offset from the start of the run; the remaining keys go through a
 * switch. Both paths build their result with key(), which drops evdev codes too large for X. The
 * tables are constant and nothing is remembered between calls, so calls may come in any order.
 */
#include "platform/linux/key_table.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <array>

namespace melvora::platform::linux_keys {
namespace {

// Letter keys in the order of VK_A..VK_Z, as a US keyboard has them.
constexpr std::array<std::uint16_t, 26> letter_keys = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Indexed by the digit itself, so KEY_0 comes first. A table is needed because evdev numbers the
// top row 1 to 9 and then 0, which makes KEY_0 + n wrong.
constexpr std::array<std::uint16_t, 10> digit_keys = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                      KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
// Evdev numbers the keypad by its physical rows, 7-8-9 first, so these codes cannot be computed
// from the digit either.
constexpr std::array<std::uint16_t, 10> keypad_digit_keys = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3,
                                                             KEY_KP4, KEY_KP5, KEY_KP6, KEY_KP7,
                                                             KEY_KP8, KEY_KP9};
// The evdev codes have gaps after F10 and after F12, while the keysyms XK_F1 to XK_F24 are
// consecutive; that is why only the evdev side needs a table.
constexpr std::array<std::uint16_t, 24> function_keys = {
    KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
    KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
    KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};

// Keys an X keycode cannot name (evdev 248 and up) keep their keysym only.
constexpr key_meaning key(std::uint32_t keysym, unsigned evdev) {
    // An X keycode is the evdev code plus 8 and ends at 255, so 247 is the last that fits. A
    // stored 0 means there is no usable key code, and a caller has to fall back on the keysym.
    return {keysym, static_cast<std::uint16_t>(evdev < 248 ? evdev : 0)};
}

}  // namespace

// The extended flag matters only for Enter, Control and Alt; every other code gives the same
// answer with or without it.
std::optional<key_meaning> meaning_of(std::uint16_t vk, bool extended) {
    if (vk >= '0' && vk <= '9') {
        return key(XK_0 + (vk - '0'), digit_keys[vk - '0']);
    }
    if (vk >= 'A' && vk <= 'Z') {
        // For 'C' the offset is 2, giving XK_c and KEY_C. The evdev half needs the table because
        // those codes follow the keyboard's rows, not the alphabet.
        return key(XK_a + (vk - 'A'), letter_keys[vk - 'A']);  // Shift decides the case
    }
    if (vk >= 0x60 && vk <= 0x69) {
        return key(XK_KP_0 + (vk - 0x60), keypad_digit_keys[vk - 0x60]);
    }
    if (vk >= 0x70 && vk <= 0x87) {
        // 0x7B is offset 11, so F12; the upper bound 0x87 is offset 23, the table's last entry.
        return key(XK_F1 + (vk - 0x70), function_keys[vk - 0x70]);
    }
    switch (vk) {
        case 0x03: return key(XK_Cancel, KEY_CANCEL);
        case 0x08: return key(XK_BackSpace, KEY_BACKSPACE);
        case 0x09: return key(XK_Tab, KEY_TAB);
        // KEY_CLEAR is above 247, so key() turns it into 0 and only the keysym remains. KEY_SELECT
        // below goes the same way.
        case 0x0C: return key(XK_Clear, KEY_CLEAR);
        case 0x0D: return extended ? key(XK_KP_Enter, KEY_KPENTER) : key(XK_Return, KEY_ENTER);
        // The generic modifiers: the extended flag names the right-hand key.
        case 0x10: return key(XK_Shift_L, KEY_LEFTSHIFT);
        case 0x11: return extended ? key(XK_Control_R, KEY_RIGHTCTRL) : key(XK_Control_L, KEY_LEFTCTRL);
        case 0x12: return extended ? key(XK_Alt_R, KEY_RIGHTALT) : key(XK_Alt_L, KEY_LEFTALT);
        case 0x13: return key(XK_Pause, KEY_PAUSE);
        case 0x14: return key(XK_Caps_Lock, KEY_CAPSLOCK);
        case 0x1B: return key(XK_Escape, KEY_ESC);
        case 0x20: return key(XK_space, KEY_SPACE);
        // The navigation keys give the dedicated keys' keysyms, not the XK_KP_ ones, even when the
        // flag says the press came from the keypad.
        case 0x21: return key(XK_Prior, KEY_PAGEUP);
        case 0x22: return key(XK_Next, KEY_PAGEDOWN);
        case 0x23: return key(XK_End, KEY_END);
        case 0x24: return key(XK_Home, KEY_HOME);
        case 0x25: return key(XK_Left, KEY_LEFT);
        case 0x26: return key(XK_Up, KEY_UP);
        case 0x27: return key(XK_Right, KEY_RIGHT);
        case 0x28: return key(XK_Down, KEY_DOWN);
        case 0x29: return key(XK_Select, KEY_SELECT);
        // VK_PRINT and VK_SNAPSHOT: a US keyboard's Print Screen key.
        case 0x2A: return key(XK_Print, KEY_SYSRQ);
        // The 0 is passed on purpose: this key has a keysym but no evdev code here.
        case 0x2B: return key(XK_Execute, 0);
        case 0x2C: return key(XK_Print, KEY_SYSRQ);
        case 0x2D: return key(XK_Insert, KEY_INSERT);
        case 0x2E: return key(XK_Delete, KEY_DELETE);
        case 0x2F: return key(XK_Help, KEY_HELP);
        case 0x5B: return key(XK_Super_L, KEY_LEFTMETA);
        case 0x5C: return key(XK_Super_R, KEY_RIGHTMETA);
        case 0x5D: return key(XK_Menu, KEY_COMPOSE);
        case 0x5F: return key(XF86XK_Sleep, KEY_SLEEP);
        case 0x6A: return key(XK_KP_Multiply, KEY_KPASTERISK);
        case 0x6B: return key(XK_KP_Add, KEY_KPPLUS);
        case 0x6C: return key(XK_KP_Separator, KEY_KPCOMMA);
        case 0x6D: return key(XK_KP_Subtract, KEY_KPMINUS);
        case 0x6E: return key(XK_KP_Decimal, KEY_KPDOT);
        case 0x6F: return key(XK_KP_Divide, KEY_KPSLASH);
        case 0x90: return key(XK_Num_Lock, KEY_NUMLOCK);
        case 0x91: return key(XK_Scroll_Lock, KEY_SCROLLLOCK);
        // These codes name their side themselves. 0xA1 is the only one that yields the right
        // Shift, since the generic 0x10 gives the left.
        case 0xA0: return key(XK_Shift_L, KEY_LEFTSHIFT);
        case 0xA1: return key(XK_Shift_R, KEY_RIGHTSHIFT);
        case 0xA2: return key(XK_Control_L, KEY_LEFTCTRL);
        case 0xA3: return key(XK_Control_R, KEY_RIGHTCTRL);
        case 0xA4: return key(XK_Alt_L, KEY_LEFTALT);
        case 0xA5: return key(XK_Alt_R, KEY_RIGHTALT);
        case 0xA6: return key(XF86XK_Back, KEY_BACK);
        case 0xA7: return key(XF86XK_Forward, KEY_FORWARD);
        case 0xA8: return key(XF86XK_Refresh, KEY_REFRESH);
        case 0xA9: return key(XF86XK_Stop, KEY_STOP);
        case 0xAA: return key(XF86XK_Search, KEY_SEARCH);
        case 0xAB: return key(XF86XK_Favorites, KEY_BOOKMARKS);
        case 0xAC: return key(XF86XK_HomePage, KEY_HOMEPAGE);
        case 0xAD: return key(XF86XK_AudioMute, KEY_MUTE);
        case 0xAE: return key(XF86XK_AudioLowerVolume, KEY_VOLUMEDOWN);
        case 0xAF: return key(XF86XK_AudioRaiseVolume, KEY_VOLUMEUP);
        case 0xB0: return key(XF86XK_AudioNext, KEY_NEXTSONG);
        case 0xB1: return key(XF86XK_AudioPrev, KEY_PREVIOUSSONG);
        case 0xB2: return key(XF86XK_AudioStop, KEY_STOPCD);
        case 0xB3: return key(XF86XK_AudioPlay, KEY_PLAYPAUSE);
        case 0xB4: return key(XF86XK_Mail, KEY_MAIL);
        case 0xB5: return key(XF86XK_AudioMedia, KEY_MEDIA);
        case 0xB6: return key(XF86XK_MyComputer, KEY_COMPUTER);
        case 0xB7: return key(XF86XK_Calculator, KEY_CALC);
        // Each keysym here is the character the key types unshifted on a US keyboard, and the
        // evdev code is that key's position.
        case 0xBA: return key(XK_semicolon, KEY_SEMICOLON);        // VK_OEM_1
        case 0xBB: return key(XK_equal, KEY_EQUAL);                // VK_OEM_PLUS
        case 0xBC: return key(XK_comma, KEY_COMMA);                // VK_OEM_COMMA
        case 0xBD: return key(XK_minus, KEY_MINUS);                // VK_OEM_MINUS
        case 0xBE: return key(XK_period, KEY_DOT);                 // VK_OEM_PERIOD
        case 0xBF: return key(XK_slash, KEY_SLASH);                // VK_OEM_2
        case 0xC0: return key(XK_grave, KEY_GRAVE);                // VK_OEM_3
        case 0xDB: return key(XK_bracketleft, KEY_LEFTBRACE);      // VK_OEM_4
        case 0xDC: return key(XK_backslash, KEY_BACKSLASH);        // VK_OEM_5
        case 0xDD: return key(XK_bracketright, KEY_RIGHTBRACE);    // VK_OEM_6
        case 0xDE: return key(XK_apostrophe, KEY_APOSTROPHE);      // VK_OEM_7
        case 0xE2: return key(XK_less, KEY_102ND);  // VK_OEM_102, the extra key of ISO keyboards
        // An unlisted code, such as mouse button 0x01, has no meaning at all, unlike a listed key
        // whose evdev code is 0.
        default: return std::nullopt;
    }
}

}  // namespace melvora::platform::linux_keys
