/*
 * Resolves libei's functions into one static table that later calls share.
 */
#include "platform/kde/libraries.hpp"

#include "platform/linux/shared_library.hpp"

namespace melvora::platform::kde {

const ei::library* loaded_libei() {
    static const std::optional<ei::library> table =
        load_table<ei::library>({"libei.so.1"}, [](const shared_library& library, ei::library& t) {
            bool ok = true;
// After one failed lookup && skips the rest, and the partly filled table is reported as failed.
#define MELVORA_RESOLVE(ret, name, args) ok = ok && library.resolve(#name, t.name);
            MELVORA_EI_FUNCTIONS(MELVORA_RESOLVE)
#undef MELVORA_RESOLVE
            return ok;
        });
    return table ? &*table : nullptr;
}

}  // namespace melvora::platform::kde
