// The Linux key table: what each virtual-key code means as an X keysym and as
// an evdev key code, at the ends of every range and for every special case
// (the extended flag, keys without an evdev code, codes that name nothing).
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <cstdint>
#include <optional>

#include "platform/linux/key_table.hpp"

namespace melvora::platform::linux_keys {
namespace {

struct row {
    std::uint16_t vk;
    bool extended;
    std::uint32_t keysym;  // 0: the code means nothing
    std::uint16_t evdev;
};

const row rows[] = {
    // Digits, letters (lower case: Shift decides), keypad digits, F-keys.
    {'0', false, XK_0, KEY_0},
    {'1', false, XK_1, KEY_1},
    {'9', false, XK_9, KEY_9},
    {'A', false, XK_a, KEY_A},
    {'Q', false, XK_q, KEY_Q},
    {'Z', false, XK_z, KEY_Z},
    {0x60, false, XK_KP_0, KEY_KP0},
    {0x69, false, XK_KP_9, KEY_KP9},
    {0x70, false, XK_F1, KEY_F1},
    {0x7B, false, XK_F12, KEY_F12},
    {0x7C, false, XK_F13, KEY_F13},
    {0x87, false, XK_F24, KEY_F24},
    // The extended flag picks the right-hand key or the keypad Enter, and
    // changes nothing else.
    {0x0D, false, XK_Return, KEY_ENTER},
    {0x0D, true, XK_KP_Enter, KEY_KPENTER},
    {0x11, false, XK_Control_L, KEY_LEFTCTRL},
    {0x11, true, XK_Control_R, KEY_RIGHTCTRL},
    {0x12, false, XK_Alt_L, KEY_LEFTALT},
    {0x12, true, XK_Alt_R, KEY_RIGHTALT},
    {0x10, true, XK_Shift_L, KEY_LEFTSHIFT},
    {'A', true, XK_a, KEY_A},
    {0x25, true, XK_Left, KEY_LEFT},
    // The sided modifiers, editing and navigation keys.
    {0xA0, false, XK_Shift_L, KEY_LEFTSHIFT},
    {0xA1, false, XK_Shift_R, KEY_RIGHTSHIFT},
    {0xA3, false, XK_Control_R, KEY_RIGHTCTRL},
    {0xA5, false, XK_Alt_R, KEY_RIGHTALT},
    {0x5B, false, XK_Super_L, KEY_LEFTMETA},
    {0x5C, false, XK_Super_R, KEY_RIGHTMETA},
    {0x5D, false, XK_Menu, KEY_COMPOSE},
    {0x08, false, XK_BackSpace, KEY_BACKSPACE},
    {0x09, false, XK_Tab, KEY_TAB},
    {0x1B, false, XK_Escape, KEY_ESC},
    {0x20, false, XK_space, KEY_SPACE},
    {0x21, false, XK_Prior, KEY_PAGEUP},
    {0x22, false, XK_Next, KEY_PAGEDOWN},
    {0x23, false, XK_End, KEY_END},
    {0x24, false, XK_Home, KEY_HOME},
    {0x26, false, XK_Up, KEY_UP},
    {0x28, false, XK_Down, KEY_DOWN},
    {0x2D, false, XK_Insert, KEY_INSERT},
    {0x2E, false, XK_Delete, KEY_DELETE},
    {0x14, false, XK_Caps_Lock, KEY_CAPSLOCK},
    {0x90, false, XK_Num_Lock, KEY_NUMLOCK},
    {0x91, false, XK_Scroll_Lock, KEY_SCROLLLOCK},
    // VK_PRINT and VK_SNAPSHOT are the same key.
    {0x2A, false, XK_Print, KEY_SYSRQ},
    {0x2C, false, XK_Print, KEY_SYSRQ},
    // Keypad operators.
    {0x6A, false, XK_KP_Multiply, KEY_KPASTERISK},
    {0x6B, false, XK_KP_Add, KEY_KPPLUS},
    {0x6D, false, XK_KP_Subtract, KEY_KPMINUS},
    {0x6E, false, XK_KP_Decimal, KEY_KPDOT},
    {0x6F, false, XK_KP_Divide, KEY_KPSLASH},
    // US-layout punctuation and the ISO keyboard's extra key.
    {0xBA, false, XK_semicolon, KEY_SEMICOLON},
    {0xBB, false, XK_equal, KEY_EQUAL},
    {0xBC, false, XK_comma, KEY_COMMA},
    {0xBD, false, XK_minus, KEY_MINUS},
    {0xBE, false, XK_period, KEY_DOT},
    {0xBF, false, XK_slash, KEY_SLASH},
    {0xC0, false, XK_grave, KEY_GRAVE},
    {0xDB, false, XK_bracketleft, KEY_LEFTBRACE},
    {0xDC, false, XK_backslash, KEY_BACKSLASH},
    {0xDD, false, XK_bracketright, KEY_RIGHTBRACE},
    {0xDE, false, XK_apostrophe, KEY_APOSTROPHE},
    {0xE2, false, XK_less, KEY_102ND},
    // Browser and media keys.
    {0xA6, false, XF86XK_Back, KEY_BACK},
    {0xAD, false, XF86XK_AudioMute, KEY_MUTE},
    {0xB3, false, XF86XK_AudioPlay, KEY_PLAYPAUSE},
    {0xB7, false, XF86XK_Calculator, KEY_CALC},
    // A keysym with no key on a US keyboard: no evdev code.
    {0x2B, false, XK_Execute, 0},
    // Codes that name no key here: mouse buttons, the gaps between the
    // ranges, IME and OEM codes, and what lies past the byte.
    {0x00, false, 0, 0},
    {0x01, false, 0, 0},
    {0x07, false, 0, 0},
    {0x5E, false, 0, 0},
    {'9' + 1, false, 0, 0},
    {'A' - 1, false, 0, 0},
    {0x88, false, 0, 0},
    {0xE5, false, 0, 0},
    {0xFF, false, 0, 0},
    {0x100 + 'A', false, 0, 0},
    {0xFFFF, true, 0, 0},
};

TEST(LinuxKeyTable, EachRowMeansItsKey) {
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "vk 0x" << std::hex << r.vk << (r.extended ? " extended" : ""));
        const std::optional<key_meaning> m = meaning_of(r.vk, r.extended);
        if (r.keysym == 0) {
            EXPECT_FALSE(m.has_value());
            continue;
        }
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->keysym, r.keysym);
        EXPECT_EQ(m->evdev, r.evdev);
    }
}

// X keycodes are evdev codes + 8 in one byte, and XWayland clients see no
// more: a code of 248 or more could not be typed there.
TEST(LinuxKeyTable, EveryEvdevCodeFitsAnXKeycode) {
    int meanings = 0;
    for (std::uint32_t vk = 0; vk <= 0xFFFF; ++vk) {
        for (const bool extended : {false, true}) {
            const auto m = meaning_of(static_cast<std::uint16_t>(vk), extended);
            if (m) {
                ++meanings;
                EXPECT_NE(m->keysym, 0u) << vk;
                EXPECT_LT(m->evdev, 248) << vk;
            }
        }
    }
    EXPECT_GT(meanings, 0);
}

}  // namespace
}  // namespace melvora::platform::linux_keys
