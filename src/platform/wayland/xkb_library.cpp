#include "platform/wayland/xkb_library.hpp"

#include <optional>

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::wayland {
namespace {

std::optional<xkb_library> load() {
    shared_library library = shared_library::open("libxkbcommon.so.0");
    if (!library) {
        return std::nullopt;
    }
    xkb_library table;
#define MELVORA_XKB_RESOLVE(ret, name, args)   \
    if (!library.resolve(#name, table.name)) { \
        return std::nullopt;                   \
    }
    MELVORA_XKB_FUNCTIONS(MELVORA_XKB_RESOLVE)
#undef MELVORA_XKB_RESOLVE
    // Keymaps and states made through it may live as long as the process.
    library.keep_loaded();
    return table;
}

}  // namespace

const xkb_library* loaded_xkb_library() {
    static const std::optional<xkb_library> table = load();
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::wayland
