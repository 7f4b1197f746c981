/*
 * Turns the function list into symbol lookups, tried on one candidate library after the other, and
 * caches the outcome, failure included.
 */
#include "platform/linux/sdbus_library.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform {

const sdbus* loaded_sdbus() {
    static const std::optional<sdbus> table =
        load_table<sdbus>({"libsystemd.so.0", "libelogind.so.0"}, [](const shared_library& library, sdbus& t) {
            bool ok = true;
// After the first missing name, && skips the remaining lookups.
#define MELVORA_RESOLVE(name) ok = ok && library.resolve(#name, t.name);
            MELVORA_SDBUS_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform
