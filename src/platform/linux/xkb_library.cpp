/*
 * Reads one layout of a keymap into a vector of keysyms indexed by evdev code, through a
 * libxkbcommon table, and searches such a vector for a keysym's key.
 */
#include "platform/linux/xkb_library.hpp"

#include <algorithm>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform {

const xkb_library* loaded_xkb_library() {
    // A failed load is remembered too, so later calls return null without trying again.
    static const std::optional<xkb_library> table =
        load_table<xkb_library>({"libxkbcommon.so.0"}, [](const shared_library& library, xkb_library& t) {
            bool ok = true;
            MELVORA_XKB_FUNCTIONS(MELVORA_RESOLVE_SIGNATURE)
            return ok;
        });
    return table ? &*table : nullptr;
}

std::vector<std::uint32_t> first_level_keysyms(const xkb_library& xkb, xkb_keymap* keymap, std::uint32_t layout) {
    const std::uint32_t last = std::min(xkb.xkb_keymap_max_keycode(keymap), xkb_last_x_keycode);
    // A highest keycode of 255 gives 248 entries; one below 8 gives none, where the unsigned
    // subtraction would wrap.
    std::vector<std::uint32_t> out(last >= xkb_evdev_offset ? last - xkb_evdev_offset + 1 : 0, 0);
    for (std::uint32_t k = std::max(xkb.xkb_keymap_min_keycode(keymap), xkb_evdev_offset); k <= last; ++k) {
        const std::uint32_t* syms = nullptr;
        // A layout the key lacks wraps into the ones it has, as the
        // compositor's state does.
        if (xkb.xkb_keymap_key_get_syms_by_level(keymap, k, layout, 0, &syms) == 1) {
            out[k - xkb_evdev_offset] = syms[0];
        }
    }
    return out;
}

std::uint16_t key_carrying(const std::vector<std::uint32_t>& level_one, std::uint32_t keysym) {
    // Index 0 is skipped because 0 means no key; the empty check keeps the start from passing
    // end().
    const auto it = std::find(level_one.begin() + (level_one.empty() ? 0 : 1), level_one.end(), keysym);
    return it == level_one.end() ? 0 : static_cast<std::uint16_t>(it - level_one.begin());
}

}  // namespace melvora::platform
