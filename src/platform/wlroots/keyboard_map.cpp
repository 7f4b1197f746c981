// The virtual keyboard's keymap and state (keyboard_map.hpp): the user's
// layout read with libxkbcommon, keys added for characters it lacks, and the
// US keymap's own modifier state where there is no user's layout.
#include "platform/wlroots/keyboard_map.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace melvora::platform::wlroots {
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

constexpr std::uint32_t evdev_offset = xkb_evdev_offset;
constexpr std::uint32_t last_x_keycode = xkb_last_x_keycode;

// evdev codes (linux/input-event-codes.h) of the modifiers and locks.
constexpr std::uint16_t key_leftctrl = 29, key_leftshift = 42, key_rightshift = 54,
                        key_leftalt = 56, key_capslock = 58, key_numlock = 69, key_rightctrl = 97,
                        key_rightalt = 100, key_leftmeta = 125, key_rightmeta = 126;

// The modifier masks of the US keymap: xkb's real modifiers, by index.
constexpr std::uint32_t mod_shift = 1u << 0, mod_lock = 1u << 1, mod_control = 1u << 2,
                        mod_alt = 1u << 3, mod_num = 1u << 4, mod_super = 1u << 6;

std::uint32_t us_modifier_of(std::uint16_t key) {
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

// The character keysyms virtual keys stand for, and the evdev codes of the
// others (whose keys must keep their own meaning).
struct virtual_keys {
    std::set<std::uint32_t> characters;
    std::set<std::uint16_t> codes;
};

virtual_keys all_virtual_keys() {
    virtual_keys out;
    for (unsigned vk = 0; vk < 256; ++vk) {
        for (bool extended : {false, true}) {
            const auto m = linux_keys::meaning_of(static_cast<std::uint16_t>(vk), extended);
            if (!m) {
                continue;
            }
            if (is_character(m->keysym)) {
                out.characters.insert(m->keysym);
            } else if (m->evdev != 0) {
                out.codes.insert(m->evdev);
            }
        }
    }
    return out;
}

struct keymap_ptr {
    const xkb_library* xkb;
    xkb_keymap* keymap = nullptr;
    ~keymap_ptr() {
        if (keymap != nullptr) xkb->xkb_keymap_unref(keymap);
    }
};

// `text` with a one-level key for each of `missing`, on key codes below 256
// that the keymap names but leaves without symbols and no virtual key
// presses by its code. Written into the keymap as libxkbcommon prints it:
// the symbols section ends with a line "};". Empty when it cannot be done.
std::string with_keys_for(const xkb_library& xkb, xkb_keymap* keymap, const std::string& text,
                          const std::vector<std::uint32_t>& missing,
                          const std::set<std::uint16_t>& codes_in_use) {
    const std::size_t section = text.find("\nxkb_symbols");
    const std::size_t end = section == std::string::npos ? section : text.find("\n};", section);
    if (end == std::string::npos) {
        return {};
    }
    std::string keys;
    auto next = missing.begin();
    const std::uint32_t last = std::min(xkb.xkb_keymap_max_keycode(keymap), last_x_keycode);
    for (std::uint32_t k = std::max(xkb.xkb_keymap_min_keycode(keymap), evdev_offset + 1);
         k <= last && next != missing.end(); ++k) {
        const char* name = xkb.xkb_keymap_key_get_name(keymap, k);
        if (name == nullptr || xkb.xkb_keymap_num_layouts_for_key(keymap, k) != 0 ||
            codes_in_use.count(static_cast<std::uint16_t>(k - evdev_offset)) != 0) {
            continue;
        }
        char sym[64];
        if (xkb.xkb_keysym_get_name(*next, sym, sizeof(sym)) <= 0) {
            ++next;
            continue;
        }
        keys += std::string("\tkey <") + name + "> { [ " + sym + " ] };\n";
        ++next;
    }
    std::string out = text;
    out.insert(end + 1, keys);
    return out;
}

}  // namespace

bool is_character(std::uint32_t keysym) { return keysym >= 0x20 && keysym <= 0x7e; }

keyboard_map keyboard_map::make(std::string_view seat_keymap) {
    keyboard_map m;
    m.text_ = us_keymap;
    const xkb_library* xkb = loaded_xkb_library();
    if (xkb == nullptr || seat_keymap.empty()) {
        return m;
    }
    std::unique_ptr<xkb_context, void (*)(xkb_context*)> context(nullptr, nullptr);
    {
        xkb_context* c = xkb->xkb_context_new(0);
        if (c == nullptr) {
            return m;
        }
        context = {c, xkb->xkb_context_unref};
    }
    // A keymap that cannot be read means the US one, not a message on the
    // caller's standard error.
    xkb->xkb_context_set_log_level(context.get(), xkb::log_level_critical);
    const std::string given(seat_keymap);
    keymap_ptr user{xkb, xkb->xkb_keymap_new_from_string(context.get(), given.c_str(),
                                                        xkb::keymap_format_text_v1, 0)};
    if (user.keymap == nullptr) {
        return m;
    }
    // Printed afresh, in the form libxkbcommon writes (what wlroots sends).
    std::string text;
    {
        char* printed = xkb->xkb_keymap_get_as_string(user.keymap, xkb::keymap_format_text_v1);
        if (printed == nullptr) {
            return m;
        }
        text = printed;
        std::free(printed);
    }
    const virtual_keys wanted = all_virtual_keys();
    // A key of its own for a character some layout has at no key's first
    // level: such a key has one layout, which every layout wraps to.
    std::vector<std::uint32_t> missing;
    std::vector<std::vector<std::uint32_t>> users_keys;
    for (std::uint32_t layout = 0; layout < xkb->xkb_keymap_num_layouts(user.keymap); ++layout) {
        users_keys.push_back(first_level_keysyms(*xkb, user.keymap, layout));
    }
    for (std::uint32_t keysym : wanted.characters) {
        if (std::any_of(users_keys.begin(), users_keys.end(),
                        [&](const auto& keys) { return key_carrying(keys, keysym) == 0; })) {
            missing.push_back(keysym);
        }
    }
    keymap_ptr final_keymap{xkb, nullptr};
    if (!missing.empty()) {
        std::string extended = with_keys_for(*xkb, user.keymap, text, missing, wanted.codes);
        if (!extended.empty()) {
            final_keymap.keymap = xkb->xkb_keymap_new_from_string(context.get(), extended.c_str(),
                                                                  xkb::keymap_format_text_v1, 0);
            if (final_keymap.keymap != nullptr) {
                text = std::move(extended);
            }
        }
    }
    if (final_keymap.keymap == nullptr) {
        std::swap(final_keymap.keymap, user.keymap);  // the user's, as it is
    }
    xkb_state* state = xkb->xkb_state_new(final_keymap.keymap);
    if (state == nullptr) {
        return m;
    }
    m.text_ = std::move(text);
    m.keymap_ = std::shared_ptr<xkb_keymap>(final_keymap.keymap, unref{xkb});
    final_keymap.keymap = nullptr;
    m.state_ = std::shared_ptr<xkb_state>(state, unref{xkb});
    for (std::uint32_t layout = 0; layout < xkb->xkb_keymap_num_layouts(m.keymap_.get()); ++layout) {
        const std::vector<std::uint32_t> keys = first_level_keysyms(*xkb, m.keymap_.get(), layout);
        auto& by_keysym = m.by_keysym_.emplace_back();
        for (std::uint32_t keysym : wanted.characters) {
            if (const std::uint16_t k = key_carrying(keys, keysym); k != 0) {
                by_keysym[keysym] = k;
            }
        }
        const char* name = xkb->xkb_keymap_layout_get_name(m.keymap_.get(), layout);
        m.layout_names_.emplace_back(name != nullptr ? name : "");
    }
    return m;
}

std::uint16_t keyboard_map::key_for(const linux_keys::key_meaning& meaning) const {
    if (state_ == nullptr || !is_character(meaning.keysym)) {
        return meaning.evdev;
    }
    if (layout_ >= by_keysym_.size()) {
        return 0;
    }
    const auto found = by_keysym_[layout_].find(meaning.keysym);
    return found == by_keysym_[layout_].end() ? 0 : found->second;
}

keyboard_map::modifiers keyboard_map::update(std::uint16_t evdev, bool press) {
    if (state_ != nullptr) {
        const xkb_library& xkb = *loaded_xkb_library();
        xkb.xkb_state_update_key(state_.get(), evdev + evdev_offset, press ? xkb::key_down : xkb::key_up);
        return {xkb.xkb_state_serialize_mods(state_.get(), xkb::mods_depressed),
                xkb.xkb_state_serialize_mods(state_.get(), xkb::mods_latched),
                xkb.xkb_state_serialize_mods(state_.get(), xkb::mods_locked),
                layout_};
    }
    // The US keymap: the compositor derives no modifier from a virtual
    // keyboard's keys, so the state is kept here.
    const auto held = std::find(held_.begin(), held_.end(), evdev);
    if (press && held == held_.end()) {
        held_.push_back(evdev);
        if (evdev == key_capslock) locked_ ^= mod_lock;
        if (evdev == key_numlock) locked_ ^= mod_num;
    } else if (!press && held != held_.end()) {
        held_.erase(held);
    }
    std::uint32_t depressed = 0;
    for (std::uint16_t h : held_) {
        depressed |= us_modifier_of(h);
    }
    return {depressed, 0, locked_, 0};
}

}  // namespace melvora::platform::wlroots
