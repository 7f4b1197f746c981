/*
 * Looks up the listed libxkbcommon functions by name and caches the table, or its absence, for
 * later calls.
 */
#include "platform/linux/xkb_library.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform {

const xkb_library* loaded_xkb_library() {
    static const std::optional<xkb_library> table =
        load_table<xkb_library>({"libxkbcommon.so.0"}, [](const shared_library& library, xkb_library& t) {
            bool ok = true;
// Only name is used here; ret and args type the table's members.
#define MELVORA_RESOLVE(ret, name, args) ok = ok && library.resolve(#name, t.name);
            MELVORA_XKB_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform
