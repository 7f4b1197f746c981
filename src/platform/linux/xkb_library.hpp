// libxkbcommon as the Linux backends see it: the functions that read a
// keymap and keep a keyboard's state, filled by dlopen on first use
// (xkb_library.cpp). One table for the wlroots and the KDE backends, which
// both read the keymap their compositor hands them.
// No header of the library is needed to build: everything goes through
// opaque pointers, and the few enumerations are its stable ABI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace melvora::platform {

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace xkb {
// xkb_context_flags: no include paths, no RMLVO names from the environment
// (a keymap from a string needs neither).
inline constexpr int context_no_files = (1 << 0) | (1 << 1);
inline constexpr int keymap_format_text_v1 = 1;
inline constexpr int log_level_critical = 10;
inline constexpr int key_up = 0, key_down = 1;
inline constexpr int mods_depressed = 1 << 0, mods_latched = 1 << 1, mods_locked = 1 << 2;
}  // namespace xkb

#define MELVORA_XKB_FUNCTIONS(X)                                                                  \
    X(xkb_context*, xkb_context_new, (int flags))                                                 \
    X(void, xkb_context_unref, (xkb_context * context))                                           \
    X(void, xkb_context_set_log_level, (xkb_context * context, int level))                        \
    X(xkb_keymap*, xkb_keymap_new_from_string,                                                    \
      (xkb_context * context, const char* string, int format, int flags))                         \
    X(void, xkb_keymap_unref, (xkb_keymap * keymap))                                              \
    X(char*, xkb_keymap_get_as_string, (xkb_keymap * keymap, int format))                         \
    X(std::uint32_t, xkb_keymap_min_keycode, (xkb_keymap * keymap))                               \
    X(std::uint32_t, xkb_keymap_max_keycode, (xkb_keymap * keymap))                               \
    X(std::uint32_t, xkb_keymap_num_layouts, (xkb_keymap * keymap))                               \
    X(const char*, xkb_keymap_layout_get_name, (xkb_keymap * keymap, std::uint32_t layout))       \
    X(std::uint32_t, xkb_keymap_num_layouts_for_key, (xkb_keymap * keymap, std::uint32_t key))    \
    X(int, xkb_keymap_key_get_syms_by_level,                                                      \
      (xkb_keymap * keymap, std::uint32_t key, std::uint32_t layout, std::uint32_t level,         \
       const std::uint32_t** syms))                                                               \
    X(const char*, xkb_keymap_key_get_name, (xkb_keymap * keymap, std::uint32_t key))             \
    X(int, xkb_keysym_get_name, (std::uint32_t keysym, char* buffer, std::size_t size))           \
    X(xkb_state*, xkb_state_new, (xkb_keymap * keymap))                                           \
    X(void, xkb_state_unref, (xkb_state * state))                                                 \
    X(int, xkb_state_update_key, (xkb_state * state, std::uint32_t key, int direction))           \
    X(std::uint32_t, xkb_state_serialize_mods, (xkb_state * state, int components))

struct xkb_library {
#define MELVORA_XKB_MEMBER(ret, name, args) ret(*name) args = nullptr;
    MELVORA_XKB_FUNCTIONS(MELVORA_XKB_MEMBER)
#undef MELVORA_XKB_MEMBER
};

// The loaded library, or nullptr when libxkbcommon.so.0 is missing or lacks
// a function above (1.0 has them all). Loaded once per process.
const xkb_library* loaded_xkb_library();

// X key codes are evdev codes + 8; XWayland's clients see only 8 bits.
inline constexpr std::uint32_t xkb_evdev_offset = 8;
inline constexpr std::uint32_t xkb_last_x_keycode = 255;

// The keysym that each key below X key code 256 has alone at the first
// level of `layout`, by evdev code (0: none, or several).
std::vector<std::uint32_t> first_level_keysyms(const xkb_library& xkb, xkb_keymap* keymap, std::uint32_t layout);

// The first key (lowest evdev code above 0) that carries `keysym` alone at
// the first level, in one layout's first levels `level_one` (as above); 0
// for none. Both the wlroots and the KDE keyboard type a character on it.
std::uint16_t key_carrying(const std::vector<std::uint32_t>& level_one, std::uint32_t keysym);

}  // namespace melvora::platform
