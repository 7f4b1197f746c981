// The wlroots backend's keyboard on a layout other than US, read as a
// compositor announces it: which key each virtual key presses, the keys
// added for characters the layout has at no key's first level, and the
// modifier state. Needs libxkbcommon and the keyboard database (xkb data) on
// the machine, as a compositor does; skipped without them.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "platform/linux/key_table.hpp"
#include "platform/linux/xkb_library.hpp"
#include "platform/wlroots/keyboard_map.hpp"
#include "platform/wlroots/sway_layout.hpp"

namespace melvora::platform::wlroots {
namespace {

std::string layout_keymap(const char* layout) {
    return std::string("xkb_keymap {\n"
                       "  xkb_keycodes { include \"evdev+aliases(qwertz)\" };\n"
                       "  xkb_types { include \"complete\" };\n"
                       "  xkb_compat { include \"complete\" };\n"
                       "  xkb_symbols { include \"pc+") +
           layout + "+inet(evdev)\" };\n};\n";
}

std::uint16_t key_of(const keyboard_map& m, std::uint16_t vk) {
    const auto meaning = linux_keys::meaning_of(vk, false);
    return meaning ? m.key_for(*meaning) : 0;
}

class GermanLayout : public ::testing::Test {
protected:
    void SetUp() override {
        if (loaded_xkb_library() == nullptr) {
            GTEST_SKIP() << "libxkbcommon.so.0 is not installed";
        }
        map = keyboard_map::make(layout_keymap("de"));
        if (!map.users_layout()) {
            GTEST_SKIP() << "the keyboard database has no German layout";
        }
    }
    keyboard_map map = keyboard_map::make("");
};

TEST_F(GermanLayout, CharacterKeysAreTheKeysThatTypeThem) {
    EXPECT_EQ(key_of(map, 'Y'), KEY_Z);  // y and z swap places on a German keyboard
    EXPECT_EQ(key_of(map, 'Z'), KEY_Y);
    EXPECT_EQ(key_of(map, 'A'), KEY_A);
    EXPECT_EQ(key_of(map, '2'), KEY_2);
    EXPECT_EQ(key_of(map, 0xBD), KEY_SLASH);  // VK_OEM_MINUS: '-' right of '.'
    EXPECT_EQ(key_of(map, 0x20), KEY_SPACE);
    // The other keys go by their code.
    EXPECT_EQ(key_of(map, 0x70), KEY_F1);
    EXPECT_EQ(key_of(map, 0x10), KEY_LEFTSHIFT);
    EXPECT_EQ(key_of(map, 0x0D), KEY_ENTER);
}

TEST_F(GermanLayout, CharactersTheLayoutLacksGetKeysOfTheirOwn) {
    // ';' and '/' are Shift+',' and Shift+'7' there: each gets a key whose
    // first level is that character, on a code no virtual key uses, below
    // the X key code limit; the keymap uploaded holds it.
    const keyboard_map again = keyboard_map::make(map.text());
    for (std::uint16_t vk : {0xBA, 0xBF, 0xDB}) {  // ; / [
        SCOPED_TRACE(vk);
        const std::uint16_t key = key_of(map, vk);
        ASSERT_NE(key, 0);
        EXPECT_LT(key + 8, 256);
        for (unsigned other = 0; other < 256; ++other) {
            const auto m = linux_keys::meaning_of(static_cast<std::uint16_t>(other), false);
            if (m && !is_character(m->keysym)) {
                EXPECT_NE(m->evdev, key) << other;
            }
        }
        // Read back from the keymap as uploaded: the same key.
        EXPECT_EQ(key_of(again, vk), key);
    }
}

TEST_F(GermanLayout, ModifiersAreTheLayoutsOwn) {
    EXPECT_EQ(map.update(KEY_LEFTSHIFT, true).depressed, 1u);  // Shift, the first modifier
    EXPECT_EQ(map.update(KEY_LEFTSHIFT, false).depressed, 0u);
    // Caps Lock locks until pressed again.
    map.update(KEY_CAPSLOCK, true);
    EXPECT_EQ(map.update(KEY_CAPSLOCK, false).locked, 2u);
    map.update(KEY_CAPSLOCK, true);
    EXPECT_EQ(map.update(KEY_CAPSLOCK, false).locked, 0u);
    // Right Alt is AltGr here, not Alt.
    const auto altgr = map.update(KEY_RIGHTALT, true);
    EXPECT_NE(altgr.depressed, 0u);
    EXPECT_EQ(altgr.depressed & (1u << 3), 0u);
}

TEST(KeymapWithTwoLayouts, EachLayoutHasItsOwnFirstLevel) {
    const xkb_library* xkb = loaded_xkb_library();
    if (xkb == nullptr) {
        GTEST_SKIP() << "libxkbcommon.so.0 is not installed";
    }
    std::unique_ptr<xkb_context, void (*)(xkb_context*)> context(xkb->xkb_context_new(0), xkb->xkb_context_unref);
    ASSERT_NE(context, nullptr);
    const std::string text = layout_keymap("us+de:2");
    std::unique_ptr<xkb_keymap, void (*)(xkb_keymap*)> keymap(
        xkb->xkb_keymap_new_from_string(context.get(), text.c_str(), xkb::keymap_format_text_v1, 0),
        xkb->xkb_keymap_unref);
    if (keymap == nullptr || xkb->xkb_keymap_num_layouts(keymap.get()) != 2) {
        GTEST_SKIP() << "the keyboard database has no German layout";
    }
    struct expected {
        std::uint32_t layout;
        std::uint16_t evdev;
        std::uint32_t keysym;
    };
    for (const expected& e : {expected{0, KEY_Y, 'y'}, expected{0, KEY_Z, 'z'}, expected{1, KEY_Y, 'z'},
                              expected{1, KEY_Z, 'y'}, expected{1, KEY_2, '2'},
                              // Keys the second layout leaves to the first.
                              expected{1, KEY_ESC, 0xff1b}, expected{1, KEY_F1, 0xffbe}}) {
        SCOPED_TRACE(testing::Message() << e.layout << " " << e.evdev);
        const auto keys = first_level_keysyms(*xkb, keymap.get(), e.layout);
        ASSERT_GT(keys.size(), e.evdev);
        EXPECT_LE(keys.size(), 256u - 8u);
        EXPECT_EQ(keys[e.evdev], e.keysym);
    }
}

TEST_F(GermanLayout, WithTwoLayoutsEachTypesItsOwnLetters) {
    keyboard_map two = keyboard_map::make(layout_keymap("us+de:2"));
    ASSERT_EQ(two.layout_names().size(), 2u);
    EXPECT_EQ(key_of(two, 'Y'), KEY_Y);  // the first layout until told
    two.use_layout(1);
    EXPECT_EQ(key_of(two, 'Y'), KEY_Z);
    EXPECT_EQ(key_of(two, 'Z'), KEY_Y);
    EXPECT_EQ(two.update(KEY_LEFTSHIFT, true).group, 1u);
    two.use_layout(2);  // no such layout: kept
    EXPECT_EQ(two.layout(), 1u);
    // ';' is on a first level in US, not in German: a key of its own types
    // it on either.
    const std::uint16_t semicolon = key_of(two, 0xBA);
    EXPECT_NE(semicolon, 0);
    EXPECT_NE(semicolon, KEY_SEMICOLON);
}

TEST(SwayInputs, TheUsersKeyboardsLayout) {
    const std::vector<std::string> names = {"English (US)", "Fran\xc3\xa7" "ais"};
    auto keyboard = [](const std::string& names_json, int active, const char* type = "keyboard") {
        return std::string(R"j({"identifier": "1:1:AT_keyboard", "name": "x", "type": ")j") + type +
               R"j(", "libinput": {"send_events": "enabled", "nested": [1, [2.5, true, null]]},)j" +
               R"j( "xkb_layout_names": )j" + names_json + R"j(, "xkb_active_layout_index": )j" + std::to_string(active) +
               "}";
    };
    const std::string ours = R"j(["English (US)", "Fran\u00e7ais"])j";
    auto list = [](std::initializer_list<std::string> items) {
        std::string out = "[";
        for (const std::string& item : items) {
            out += (out.size() > 1 ? ", " : "") + item;
        }
        return out + "]";
    };
    struct reply {
        std::string json;
        std::optional<std::uint32_t> layout;
    };
    for (const reply& r : std::vector<reply>{
             // The user's keyboard switched, the module's not yet.
             {list({keyboard(ours, 1), keyboard(ours, 0), R"j({"type": "pointer"})j"}), 1},
             // Both switched by sway, or nothing switched.
             {list({keyboard(ours, 0), keyboard(ours, 0)}), std::nullopt},
             // Other layouts, another kind of device, an index out of range.
             {list({keyboard(R"j(["English (US)"])j", 1)}), std::nullopt},
             {list({keyboard(ours, 1, "touchpad")}), std::nullopt},
             {list({keyboard(ours, 5)}), std::nullopt},
             // Not sway's reply.
             {list({keyboard(ours, 1)}).substr(0, 60), std::nullopt},
             {R"j({"success": false})j", std::nullopt},
             {"", std::nullopt},
             // Nesting no stack could follow.
             {list({R"j({"type": "keyboard", "x": )j" + std::string(1000000, '[') + std::string(1000000, ']') + "}"}),
              std::nullopt},
         }) {
        SCOPED_TRACE(r.json);
        EXPECT_EQ(active_layout_in(r.json, names, 0), r.layout);
    }
}

TEST(KeyboardMapWithoutTheUsersLayout, IsTheModulesUsKeymap) {
    for (const char* given : {"", "not a keymap"}) {
        SCOPED_TRACE(given);
        keyboard_map m = keyboard_map::make(given);
        EXPECT_FALSE(m.users_layout());
        EXPECT_NE(m.text().find("pc+us+inet(evdev)"), std::string::npos);
        EXPECT_EQ(key_of(m, 'Y'), KEY_Y);
        EXPECT_EQ(key_of(m, 0xBA), KEY_SEMICOLON);
        EXPECT_EQ(m.update(KEY_LEFTSHIFT, true).depressed, 1u);
        EXPECT_EQ(m.update(KEY_RIGHTALT, true).depressed, 1u | 1u << 3);
    }
}

}  // namespace
}  // namespace melvora::platform::wlroots
